// SPDX-License-Identifier: GPL-3.0-or-later
// The Settings page below the designed form: "Apply Schedules To This
// Computer" with its state line, and the plug-in checkbox, offscreen with a
// fake systemctl and a fake lsblk first on PATH.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <memory>
#include <string>

#include "database/manager.h"
#include "gui/main_window.h"
#include "support/fake_dialogs.h"
#include "support/fake_lsblk.h"
#include "support/fake_systemctl.h"
#include "support/process.h"
#include "support/window_fixture.h"

namespace {

using qm::test::bytes;

// Set "A" (id 1) with a source and a destination on the drive AAAA-1111,
// set "B" (id 2) with a source and a destination on no drive; the program
// beside the window's root is the real quillmere-cli.
struct Fixture {
    QTemporaryDir tmp;
    QByteArray old_path = qgetenv("PATH");
    std::unique_ptr<qm::DatabaseManager> db;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::unique_ptr<MainWindow> window;
    QString units;

    explicit Fixture(bool manager = true) {
        const QString bin = tmp.path() + "/bin";
        QDir().mkpath(bin);
        QDir().mkpath(tmp.path() + "/app");
        QDir().mkpath(tmp.path() + "/src");
        QDir().mkpath(tmp.path() + "/mnt/Backups");
        QFile::link(QString::fromStdString(qm::test::cli_path()), tmp.path() + "/app/quillmere-cli");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp.path() + "/cfg"));
        units = tmp.path() + "/cfg/systemd/user";
        qm::test::write_fake_systemctl(bytes(bin), manager);
        qm::test::write_fake_lsblk(bytes(bin), R"({"blockdevices": [{"name": "sdb1", "uuid": "AAAA-1111",
            "label": "USB", "mountpoints": [")" + bytes(tmp.path() + "/mnt") + R"("], "rm": true}]})");
        db = std::make_unique<qm::DatabaseManager>(bytes(tmp.path() + "/app/data/quillmere.db"));
        for (const char *name : {"A", "B"}) {
            const auto id = db->create_backup_set(name);
            db->add_source(id, bytes(tmp.path() + "/src"));
        }
        db->set_destination(1, bytes(tmp.path() + "/mnt/Backups"), "AAAA-1111", "USB", bytes(tmp.path() + "/mnt"));
        db->set_destination(2, bytes(tmp.path() + "/elsewhere"));
        window = std::make_unique<MainWindow>(tmp.path() + "/app", *db, dialogs);
        window->stack->setCurrentWidget(window->settings_page_);
    }
    ~Fixture() {
        window.reset();
        qputenv("PATH", old_path);
        qunsetenv("XDG_CONFIG_HOME");
    }
    void save(const char *frequency, const QString &time) {
        window->schedule_enabled->setChecked(true);
        window->schedule_frequency->setCurrentText(frequency);
        window->schedule_time->setText(time);
        window->save_schedule();
    }
    QStringList console() const { return window->console->toPlainText().split('\n', Qt::SkipEmptyParts); }
};

}  // namespace

class ScheduleWindowTest : public QObject {
    Q_OBJECT

private slots:
    void widgets_sit_under_the_designed_form() {
        Fixture f;
        MainWindow &w = *f.window;
        QCOMPARE(w.schedule_apply_button->text(), QString("Apply Schedules To This Computer"));
        QCOMPARE(w.schedule_plug->text(), QString("Also back up when the destination drive is plugged in"));
        // Set A selected, nothing installed yet
        QCOMPARE(w.schedule_state_label->text(), QString("Not installed on this computer."));
    }

    void apply_installs_the_selected_set_and_the_line_shows_it() {
        // GIVEN A's definition saved through the designed form
        Fixture f;
        MainWindow &w = *f.window;
        f.save("weekly", "03:00");

        // WHEN the button is pressed
        QTest::mouseClick(w.schedule_apply_button, Qt::LeftButton);

        // THEN A's units are written and enabled, the line says so, no box
        QVERIFY(QFile::exists(f.units + "/quillmere-set-1.timer"));
        QVERIFY(!QFile::exists(f.units + "/quillmere-set-2.timer"));
        QVERIFY(f.console().contains("Written: " + f.units + "/quillmere-set-1.timer"));
        QCOMPARE(w.schedule_state_label->text(),
                 QString("Timer installed and enabled; next run Wed 2030-01-02 02:00:00 UTC."));
        QVERIFY(f.dialogs->calls.empty());
        // The catalogue and the program the unit runs: the window's own
        QFile service(f.units + "/quillmere-set-1.service");
        QVERIFY(service.open(QIODevice::ReadOnly));
        const QByteArray text = service.readAll();
        QVERIFY2(text.contains("ExecStart=\"" + QFile::encodeName(f.tmp.path()) + "/app/quillmere-cli\" \"--db\" \"" +
                               QFile::encodeName(f.tmp.path()) + "/app/data/quillmere.db\" \"backup\" \"1\" \"1\""),
                 text.constData());

        // Selecting B shows B's state
        w.set_combo->setCurrentIndex(1);
        QCOMPARE(w.schedule_state_label->text(), QString("Not installed on this computer."));
    }

    void invalid_time_fails_in_a_critical_box_naming_the_set() {
        // A definition stored before the form checked the time
        Fixture f;
        qm::sql::exec(qm::sql::connection(*f.db), "INSERT INTO schedules (backup_set_id, mode, frequency, time_of_day, enabled) "
                                  "VALUES (1, 'incremental', 'daily', '25:99', 1)");
        f.window->schedule_apply_button->click();
        QCOMPARE(f.dialogs->calls.size(), std::size_t(1));
        QCOMPARE(f.dialogs->calls[0].kind, QString("critical"));
        QCOMPARE(f.dialogs->calls[0].title, QString("Apply Schedules"));
        QVERIFY2(f.dialogs->calls[0].text.contains("backup set 'A' (1): time '25:99' is not a valid time of day"),
                 qPrintable(f.dialogs->calls[0].text));
        QVERIFY(!QFile::exists(f.units + "/quillmere-set-1.timer"));
        QCOMPARE(f.window->schedule_state_label->text(), QString("Not installed on this computer."));
    }

    void without_a_manager_the_commands_are_shown() {
        Fixture f(false);
        f.save("daily", "04:30");
        f.window->schedule_apply_button->click();
        QVERIFY(QFile::exists(f.units + "/quillmere-set-1.timer"));
        QCOMPARE(f.dialogs->calls.size(), std::size_t(1));
        QCOMPARE(f.dialogs->calls[0].kind, QString("information"));
        QVERIFY2(f.dialogs->calls[0].text.contains("systemctl --user enable --now quillmere-set-1.timer"),
                 qPrintable(f.dialogs->calls[0].text));
        QVERIFY2(f.window->schedule_state_label->text().startsWith("Timer installed, not enabled"),
                 qPrintable(f.window->schedule_state_label->text()));
    }

    void plug_checkbox_stores_the_setting_of_the_selected_set() {
        Fixture f;
        MainWindow &w = *f.window;
        // A's destination is on a drive: the setting is stored, and applied
        w.schedule_plug->setChecked(true);
        QCOMPARE(f.db->setting("schedule_plug.set_1"), std::optional<std::string>("on"));
        w.schedule_apply_button->click();
        QVERIFY(QFile::exists(f.units + "/quillmere-set-1-plug.path"));
        QVERIFY2(w.schedule_state_label->text().contains("runs when the drive is plugged in"),
                 qPrintable(w.schedule_state_label->text()));

        // B's is not: refused with the reason, the box stays unticked
        w.set_combo->setCurrentIndex(1);
        QVERIFY(!w.schedule_plug->isChecked());
        w.schedule_plug->setChecked(true);
        QVERIFY(!w.schedule_plug->isChecked());
        QCOMPARE(f.db->setting("schedule_plug.set_2"), std::nullopt);
        QCOMPARE(f.dialogs->calls.size(), std::size_t(1));
        QVERIFY(f.dialogs->calls[0].text.contains("not on a drive with a UUID"));

        // Back on A the box shows A's setting
        w.set_combo->setCurrentIndex(0);
        QVERIFY(w.schedule_plug->isChecked());
    }
};

QTEST_MAIN(ScheduleWindowTest)
#include "test_schedule_window.moc"
