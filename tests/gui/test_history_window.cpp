// SPDX-License-Identifier: GPL-3.0-or-later
// Run history in the window: a row for every way a run from the window ends,
// the Reports page's list and saving an older run, "Save Last Report" after
// a restart, the Dashboard's status lines against a fake lsblk, and the
// free-space question before copying on a small tmpfs.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <sys/mount.h>

#include "common/json_text.h"
#include "core/operations/run_status.h"
#include "database/manager.h"
#include "database/run_history.h"
#include "database/sqlite.h"
#include "gui/main_window.h"
#include "gui/workers.h"
#include "support/fake_lsblk.h"
#include "support/files.h"
#include "support/window_fixture.h"

namespace {

using qm::test::bytes;
using qm::test::write_file;

std::string read_file(const QString &path) { return qm::test::read_file(bytes(path)); }

// now_iso's form in UTC, `seconds_ago` before now.
std::string iso_ago(std::int64_t seconds_ago) {
    const std::time_t t = std::time(nullptr) - seconds_ago;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

using qm::test::WriteLock;

}  // namespace

class TestHistoryWindow : public QObject, qm::test::OperationWindow {
    Q_OBJECT

    QString lsblk_dir;
    bool mounted = false;

    void make_catalogue() {
        write_file(source_dir + "/a.txt", "alpha");
        write_file(source_dir + "/b.txt", "bravo");
        make_set();
    }

    void open_window() {
        OperationWindow::open_window();
        w->destination_edit->setText(destination);
    }

    void run(const QString &kind, std::optional<std::int64_t> source) {
        w->start_operation(kind, set_id, destination, source);
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker, 30000);
    }

    std::vector<qm::RunSummary> history() { return qm::run_history(*db, set_id, 100); }

    void mount_small_destination() {
        QVERIFY(QDir().mkpath(destination));
        QVERIFY2(::mount("tmpfs", bytes(destination).c_str(), "tmpfs", 0, "size=1m") == 0, std::strerror(errno));
        mounted = true;
    }

private slots:
    void init() {
        enter_test();
        lsblk_dir = root + "/bin";
        QDir().mkpath(lsblk_dir);
        qm::test::write_fake_lsblk(bytes(lsblk_dir), R"({"blockdevices": []})");
    }

    void cleanup() {
        leave_test();
        if (mounted) ::umount2(bytes(destination).c_str(), MNT_DETACH);
        mounted = false;
    }

    void row_per_ending_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("critical");
        QTest::newRow("complete") << "incremental" << "" << "incremental" << "complete" << false;
        QTest::newRow("with errors") << "incremental" << "blocked" << "incremental" << "1 error" << false;
        QTest::newRow("missing source") << "incremental" << "missing" << "incremental" << "1 error" << false;
        QTest::newRow("cancelled") << "incremental" << "cancel" << "incremental" << "cancelled" << false;
        QTest::newRow("failed") << "incremental" << "foreign source" << "incremental" << "failed" << true;
        // The repair the window offers after a verify is a verify in the history.
        QTest::newRow("failed repair") << "repair" << "foreign source" << "verify" << "failed" << true;
    }

    void row_per_ending() {
        QFETCH(QString, kind);
        QFETCH(QString, setup);
        QFETCH(QString, mode);
        QFETCH(QString, outcome);
        QFETCH(bool, critical);
        // GIVEN a set and the window, arranged for one kind of ending
        make_catalogue();
        open_window();
        std::optional<std::int64_t> source = source_id;
        if (setup == "blocked") QVERIFY(QDir().mkpath(destination + "/Documents/b.txt/inside"));
        if (setup == "missing") QVERIFY(QDir(source_dir).removeRecursively());
        if (setup == "foreign source") source = 9999;
        // WHEN a backup runs from the window
        if (setup == "cancel") {
            {
                WriteLock lock(qm::sql::connection(*db));
                w->start_operation("incremental", set_id, destination, source);
                w->cancel_operation();
            }
            QTRY_VERIFY_WITH_TIMEOUT(!w->worker, 30000);
        } else {
            run(kind, source);
        }
        // THEN the history holds one row with that outcome
        const auto runs = history();
        QCOMPARE(runs.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(runs[0].mode), mode);
        QCOMPARE(QString::fromStdString(runs[0].outcome), outcome);
        QCOMPARE(!dialogs->of_kind("critical").empty(), critical);
        if (critical) {
            const auto stored = qm::stored_report(*db, runs[0].id);
            QCOMPARE(QString::fromStdString((*stored)["error"].get<std::string>()),
                     QString("Selected source does not belong to the active backup set"));
        }
    }

    void reports_list_and_saving_an_older_run() {
        // GIVEN two backups, the second after a change
        make_catalogue();
        open_window();
        run("incremental", source_id);
        const qm::Record first = *w->last_report;
        write_file(source_dir + "/c.txt", "charlie");
        run("zip", source_id);
        // WHEN the Reports page comes into view
        w->stack->setCurrentIndex(4);
        // THEN it lists both runs, newest first
        QTableWidget *list = w->run_list;
        QCOMPARE(list->rowCount(), 2);
        QCOMPARE(list->item(0, 1)->text(), QString("zip"));
        QCOMPARE(list->item(1, 1)->text(), QString("incremental"));
        QCOMPARE(list->item(1, 2)->text(), QString("complete"));
        QCOMPARE(list->item(1, 3)->text(), QString("2"));
        QCOMPARE(list->item(1, 4)->text(), MainWindow::human_size(std::int64_t(10)));
        // WHEN the older run is saved as JSON and as HTML
        list->setCurrentCell(1, 0);
        const QString json = root + "/older.json", html = root + "/older.html";
        dialogs->save_file_answers = {json, html};
        w->save_run_report("json");
        w->save_run_report("html");
        // THEN the files hold that run's report, byte for byte as it was made
        QCOMPARE(read_file(json), qm::to_json_text(first));
        QVERIFY(read_file(html).find("<td>incremental</td>") != std::string::npos);
        const auto asked = dialogs->of_kind("choose_save_file");
        QCOMPARE(asked.size(), std::size_t(2));
        QCOMPARE(asked[0].text, QString("run_%1_report.json").arg(history()[1].id));
        // Nothing selected: a word, no dialog
        list->setCurrentCell(-1, -1);
        w->save_run_report("pdf");
        QCOMPARE(dialogs->of_kind("information").back().text, QString("Select a run in the history first."));
    }

    void save_last_report_after_restart() {
        // GIVEN a backup made in an earlier window, then a compare
        make_catalogue();
        open_window();
        run("incremental", source_id);
        const qm::Record report = *w->last_report;
        run("compare", source_id);
        w.reset();
        // WHEN a new window saves the last report
        open_window();
        QVERIFY(!w->last_report);
        const QString path = root + "/last.json";
        dialogs->save_file_answers = {path};
        w->save_report("json");
        // THEN the newest stored backup is written, not "Run a backup first."
        QVERIFY(dialogs->of_kind("information").empty());
        QCOMPARE(read_file(path), qm::to_json_text(report));
    }

    void dashboard_status_lines() {
        // GIVEN three sets: drive in place and backed up an hour ago; drive
        // mounted elsewhere and last backed up eight days ago; drive gone and
        // last run failed
        db = std::make_unique<qm::DatabaseManager>(bytes(root + "/data/quillmere.db"));
        const QString p = root + "/media/P", m_old = root + "/media/M", m_new = root + "/media/M2";
        for (const QString &dir : {p, m_new}) QVERIFY(QDir().mkpath(dir));
        qm::test::write_fake_lsblk(
            bytes(lsblk_dir),
            R"({"blockdevices": [{"name": "sdb1", "uuid": "PPPP", "label": "P", "mountpoints": [")" + bytes(p) +
                R"("], "rm": true, "type": "part"}, {"name": "sdc1", "uuid": "MMMM", "label": "M", "mountpoints": [")" +
                bytes(m_new) + R"("], "rm": true, "type": "part"}]})");
        struct Set {
            const char *name, *uuid;
            QString mount;
            std::int64_t age;
            bool failed;
        } sets[] = {{"Present", "PPPP", p, 3600, false},
                    {"Moved", "MMMM", m_old, 8 * 86400, false},
                    {"Absent", "AAAA", root + "/media/A", 60, true}};
        for (const auto &s : sets) {
            const auto id = db->create_backup_set(s.name);
            db->add_source(id, bytes(root + "/src/" + s.name));
            db->set_destination(id, bytes(s.mount + "/backups"), s.uuid, s.name, bytes(s.mount));
            qm::record_run(*db, id, "incremental", iso_ago(s.age),
                           qm::Record{{"schema", "quillmere.report/1"}, {"cancelled", false}, {"files_copied", 1},
                                      {"errors", qm::Record::array()}});
            qm::sql::Statement st(qm::sql::connection(*db), "UPDATE backup_runs SET ended_at = ? WHERE backup_set_id = ?");
            st.bind(1, iso_ago(s.age)).bind(2, id);
            st.run();
            if (s.failed) qm::record_failed_run(*db, id, "zip", iso_ago(30), "drive gone");
        }
        // WHEN the window opens on the Dashboard
        open_window();
        QList<QLabel *> labels;
        QTRY_VERIFY_WITH_TIMEOUT(
            (labels = w->stack->widget(0)->findChildren<QLabel *>("StatusLine")).size() == 3, 10000);
        // THEN one line per set and source, by set name, warning where due
        const QString dot = QStringLiteral(" \u2022 ");
        struct Expect {
            QString start, drive;
            bool warning;
        } expect[] = {
            {"Absent" + dot + root + "/src/Absent" + dot + "last success 1 minute ago" + dot + "last run failed",
             "drive absent", true},
            {"Moved" + dot + root + "/src/Moved" + dot + "last success 8 days ago" + dot + "last run complete",
             "drive moved, ", true},
            {"Present" + dot + root + "/src/Present" + dot + "last success 1 hour ago" + dot + "last run complete",
             "drive present, ", false},
        };
        for (int i = 0; i < 3; ++i) {
            const QString text = labels[i]->text();
            QVERIFY2(text.startsWith(expect[i].start), qPrintable(text));
            QVERIFY2(text.contains(dot + expect[i].drive), qPrintable(text));
            QCOMPARE(labels[i]->property("warning").toBool(), expect[i].warning);
        }
        QVERIFY(labels[2]->text().endsWith(" free"));
    }

    void free_space_question_data() {
        QTest::addColumn<bool>("go_on");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("stop") << false << "cancelled";
        QTest::newRow("copy anyway") << true << "1 error";
    }

    void free_space_question() {
        QFETCH(bool, go_on);
        QFETCH(QString, outcome);
        // GIVEN a 3 MiB file and a destination of 1 MiB
        make_catalogue();
        write_file(source_dir + "/big.bin", QByteArray(3 << 20, 'b'));
        mount_small_destination();
        open_window();
        dialogs->question_answers = {go_on};
        // WHEN the backup runs
        run("incremental", source_id);
        // THEN the question came first, and the answer decided the run
        const auto asked = dialogs->of_kind("question");
        QCOMPARE(asked.size(), std::size_t(1));
        QCOMPARE(asked[0].title, QString("Backup"));
        QCOMPARE(asked[0].text, QString("The destination has 1.0 MB free; this run needs 3.0 MB. Files that do not "
                                        "fit will fail.\n\nCopy anyway?"));
        QCOMPARE(QString::fromStdString(history().at(0).outcome), outcome);
        // The copy folder is locked before the plan; it stays empty when stopped.
        QCOMPARE(QDir(destination + "/Documents").isEmpty(), !go_on);
        QVERIFY(w->console->toPlainText().contains("The destination has 1.0 MB free; this run needs 3.0 MB."));
    }
};

QTEST_MAIN(TestHistoryWindow)
#include "test_history_window.moc"
