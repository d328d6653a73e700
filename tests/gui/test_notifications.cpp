// SPDX-License-Identifier: GPL-3.0-or-later
// The word at the end of a run: a freedesktop notification from the window
// and from `quillmere-cli --notify`, received by a small listener on a
// private session bus that the test starts itself; and silence without a bus.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <string>

#include "database/manager.h"
#include "gui/main_window.h"
#include "gui/workers.h"
#include "support/fake_lsblk.h"
#include "support/window_fixture.h"

namespace {

using qm::test::bytes;

// Answers Notify like a notification server and keeps the arguments.
class Listener : public QDBusVirtualObject {
public:
    QList<QVariantList> calls;

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.interface() != "org.freedesktop.Notifications" || message.member() != "Notify") return false;
        calls << message.arguments();
        connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(calls.size()))));
        return true;
    }
};

QString cli() { return qEnvironmentVariable("QM_BIN_DIR") + "/quillmere-cli"; }

}  // namespace

class TestNotifications : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    QProcess bus_daemon;
    QString address;
    Listener listener;
    std::unique_ptr<QDBusConnection> listener_bus;

    QString root, source_dir, destination;
    std::int64_t set_id = 0, source_id = 0;

    void make_catalogue(qm::DatabaseManager &db) {
        QDir().mkpath(source_dir);
        QFile file(source_dir + "/a.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("alpha");
        file.close();
        set_id = db.create_backup_set("Home");
        db.add_source(set_id, bytes(source_dir));
        source_id = db.sources(set_id).at(0)["id"].get<std::int64_t>();
    }

    // Summary and body of each notification received, "summary|body".
    QStringList received() const {
        QStringList out;
        for (const auto &args : listener.calls)
            out << args.value(3).toString() + "|" + args.value(4).toString();
        return out;
    }

private slots:
    void initTestCase() {
        QVERIFY(tmp.isValid());
        bus_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        QVERIFY2(bus_daemon.waitForStarted(5000), "dbus-daemon is needed (package dbus-daemon)");
        QTRY_VERIFY_WITH_TIMEOUT(bus_daemon.canReadLine(), 5000);
        address = QString::fromUtf8(bus_daemon.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
        // Before anything in this process asks for the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        listener_bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "listener"));
        QVERIFY(listener_bus->isConnected());
        QVERIFY(listener_bus->registerService("org.freedesktop.Notifications"));
        QVERIFY(listener_bus->registerVirtualObject("/org/freedesktop/Notifications", &listener));
        QVERIFY(QDir().mkpath(tmp.path() + "/bin"));
        qm::test::write_fake_lsblk(bytes(tmp.path() + "/bin"), R"({"blockdevices": []})");
    }

    void cleanupTestCase() {
        listener_bus.reset();
        QDBusConnection::disconnectFromBus("listener");
        bus_daemon.terminate();
        bus_daemon.waitForFinished(5000);
    }

    void init() {
        listener.calls.clear();
        root = tmp.path() + "/" + QTest::currentTestFunction() + "_" + QTest::currentDataTag();
        source_dir = root + "/src/Documents";
        destination = root + "/backup";
    }

    void window_announces_the_end_of_a_run_data() {
        QTest::addColumn<bool>("foreign_source");
        QTest::addColumn<QString>("expected");
        QTest::newRow("complete") << false << "Backup complete|Home";
        QTest::newRow("failed") << true << "Backup failed|Home";
    }

    void window_announces_the_end_of_a_run() {
        QFETCH(bool, foreign_source);
        QFETCH(QString, expected);
        // GIVEN a window that is not the active one (offscreen, never activated)
        qm::DatabaseManager db(bytes(root + "/data/quillmere.db"));
        make_catalogue(db);
        auto dialogs = std::make_shared<FakeDialogs>();
        MainWindow w(root, db, dialogs);
        QVERIFY(!w.isActiveWindow());
        // WHEN a backup ends
        w.start_operation("incremental", set_id, destination,
                          foreign_source ? std::optional<std::int64_t>(9999) : source_id);
        QTRY_VERIFY_WITH_TIMEOUT(!w.worker, 30000);
        // THEN one notification says how, with the set's name
        QTRY_COMPARE_WITH_TIMEOUT(received(), QStringList{expected}, 5000);
        QCOMPARE(listener.calls[0].value(0).toString(), QString("QuillMere"));
        // A comparison is no backup: nothing more arrives.
        w.start_operation("compare", set_id, std::nullopt, source_id);
        QTRY_VERIFY_WITH_TIMEOUT(!w.worker, 30000);
        QTest::qWait(200);
        QCOMPARE(received().size(), 1);
    }

    void cli_notify_option() {
        // GIVEN a catalogue whose backup ends with one error
        {
            qm::DatabaseManager db(bytes(root + "/data/quillmere.db"));
            make_catalogue(db);
        }
        QVERIFY(QDir().mkpath(destination + "/Documents/a.txt/inside"));
        const QStringList args{"--db", root + "/data/quillmere.db", "backup", "Home", source_dir, destination};
        // WHEN the command line runs it with --notify
        QProcess run;
        run.start(cli(), args + QStringList{"--notify"});
        QTRY_VERIFY_WITH_TIMEOUT(run.state() == QProcess::NotRunning, 30000);
        // THEN it exits as always and the listener heard the outcome
        QCOMPARE(run.exitCode(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(received(), QStringList{"Backup finished with 1 error|Home"}, 5000);
        // Without --notify, or without any session bus, nothing is sent
        run.start(cli(), args);
        QTRY_VERIFY_WITH_TIMEOUT(run.state() == QProcess::NotRunning, 30000);
        QCOMPARE(run.exitCode(), 1);
        QProcessEnvironment no_bus = QProcessEnvironment::systemEnvironment();
        no_bus.remove("DBUS_SESSION_BUS_ADDRESS");
        no_bus.remove("XDG_RUNTIME_DIR");
        run.setProcessEnvironment(no_bus);
        run.start(cli(), args + QStringList{"--notify"});
        QTRY_VERIFY_WITH_TIMEOUT(run.state() == QProcess::NotRunning, 30000);
        QCOMPARE(run.exitCode(), 1);
        QTest::qWait(200);
        QCOMPARE(received().size(), 1);
    }
};

QTEST_MAIN(TestNotifications)
#include "test_notifications.moc"
