// SPDX-License-Identifier: GPL-3.0-or-later
// Settings page: the About box, and schedule definitions stored one per set
// and shown again in the form for the selected set.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <string>
#include <vector>

#include "database/manager.h"
#include "database/sqlite.h"
#include "gui/main_window.h"
#include "support/fake_lsblk.h"
#include "support/window_fixture.h"

namespace {

using qm::test::bytes;

struct Fixture : qm::test::WindowFixture {
    std::vector<qm::Record> schedules() {
        return qm::sql::query(qm::sql::connection(*db), "SELECT * FROM schedules ORDER BY id");
    }
    void fill(bool enabled, const char *frequency, const QString &time, const char *mode) {
        window->schedule_enabled->setChecked(enabled);
        window->schedule_frequency->setCurrentText(frequency);
        window->schedule_time->setText(time);
        window->schedule_mode->setCurrentText(mode);
    }
};

}  // namespace

class SettingsPageTest : public QObject {
    Q_OBJECT

private slots:
    void about_box_names_and_texts() {
        Fixture f;
        MainWindow &w = f.open();
        auto *about = w.findChild<QGroupBox *>("AboutBox");
        QVERIFY(about);
        QCOMPARE(about->title(), QString("About QuillMere"));
        QCOMPARE(w.findChild<QGroupBox *>("ScheduleBox")->title(), QString("Backup Scheduling"));
        const std::pair<const char *, const char *> singles[] = {
            {"AboutAppName", "QuillMere"},
            {"AboutVersion", "Version 1.0.0"},
            {"AboutTagline", "Data Backup Utility."},
            {"AboutDescription",
             "QuillMere is a multi-set backup workstation built around incremental filesystem backups, ZIP archives, "
             "SQLite manifests, JSON transport, live comparison, device-aware destinations, and monitored background "
             "processing."},
            {"AboutLatestNote",
             "Latest-version checking and release information will be connected here in a future update."},
        };
        for (const auto &[name, text] : singles) {
            auto *label = about->findChild<QLabel *>(name);
            QVERIFY2(label, name);
            QCOMPARE(label->text(), QString(text));
        }
        // The catalogue in use, as the connection opened it
        auto *catalogue = about->findChild<QLabel *>("AboutCatalogue");
        QVERIFY(catalogue);
        QCOMPARE(catalogue->text(), "Catalogue: " + f.tmp.path() + "/app/data/quillmere.db");
        auto *icon = about->findChild<QLabel *>("AboutIcon");
        QVERIFY(icon);
        QCOMPARE(icon->size(), QSize(64, 64));
        QStringList fields, values;
        for (auto *l : about->findChildren<QLabel *>("AboutFieldLabel")) fields << l->text();
        for (auto *l : about->findChildren<QLabel *>("AboutFieldValue")) values << l->text();
        QCOMPARE(fields, (QStringList{"Current Version", "Latest Version", "Backup Engine", "Manifest / Transport"}));
        QCOMPARE(values, (QStringList{"1.0.0", "Coming soon", "Incremental filesystem + ZIP", "SQLite / JSON"}));
        QCOMPARE(w.latest_version_label->text(), QString("Coming soon"));
        QCOMPARE(w.latest_version_label->objectName(), QString("AboutFieldValue"));
    }

    void one_row_per_set_after_two_saves() {
        // GIVEN two sets, A current
        Fixture f;
        auto a = f.db->create_backup_set("A");
        auto b = f.db->create_backup_set("B");
        MainWindow &w = f.open();
        // WHEN A is saved twice and B once with the values left in the form
        f.fill(true, "weekly", "03:00", "zip");
        w.save_schedule();
        f.fill(false, "daily", "  ", "incremental");
        w.save_schedule();
        w.set_combo->setCurrentIndex(1);
        QCOMPARE(w.schedule_frequency->currentText(), QString("hourly"));  // B has none stored: initial values
        w.save_schedule();
        // THEN one row each; a blank time is stored as 02:00
        auto rows = f.schedules();
        QCOMPARE(rows.size(), std::size_t(2));
        const qm::Record expected_a = {{"id", 2},         {"backup_set_id", a}, {"scope", "set"},
                                       {"mode", "incremental"}, {"frequency", "daily"}, {"time_of_day", "02:00"},
                                       {"enabled", 0}};
        QCOMPARE(QString::fromStdString(rows[0].dump()), QString::fromStdString(expected_a.dump()));
        QCOMPARE(rows[1]["backup_set_id"].get<std::int64_t>(), b);
        QCOMPARE(f.console(), (QStringList{"Schedule definition saved", "Schedule definition saved",
                                           "Schedule definition saved"}));
    }

    void retention_stored_per_set_and_shown_again() {
        // GIVEN two sets, A current, with nothing stored
        Fixture f;
        auto a = f.db->create_backup_set("A");
        auto b = f.db->create_backup_set("B");
        MainWindow &w = f.open();
        QVERIFY(w.retention_box->isEnabled());
        QVERIFY(!w.versions_keep->isChecked());
        QVERIFY(!w.zips_keep->isChecked());
        // WHEN A keeps versions 14 days and the newest 3 snapshots
        w.versions_keep->setChecked(true);
        w.versions_days_box->setValue(14);
        w.zips_keep->setChecked(true);
        w.zips_count_box->setValue(3);
        w.save_retention();
        // THEN they are settings rows of A only, with a console line
        QCOMPARE(f.db->setting("versions.set_" + std::to_string(a)), std::optional<std::string>("14"));
        QCOMPARE(f.db->setting("zips.set_" + std::to_string(a)), std::optional<std::string>("3"));
        QVERIFY(!f.db->setting("versions.set_" + std::to_string(b)));
        QCOMPARE(f.console().last(),
                 QString("Versions and retention saved for A (Versions: kept 14 days, ZIP snapshots: newest 3 kept)"));
        // ... B shows its own (none), A its own again, also after a restart
        w.set_combo->setCurrentIndex(1);
        QVERIFY(!w.versions_keep->isChecked());
        QVERIFY(!w.zips_keep->isChecked());
        MainWindow &again = f.open();
        again.set_combo->setCurrentIndex(0);
        QVERIFY(again.versions_keep->isChecked());
        QCOMPARE(again.versions_days_box->value(), 14);
        QVERIFY(again.zips_keep->isChecked());
        QCOMPARE(again.zips_count_box->value(), 3);
        // ... and turning versions off removes its row
        again.versions_keep->setChecked(false);
        again.save_retention();
        QVERIFY(!f.db->setting("versions.set_" + std::to_string(a)));
        QCOMPARE(f.db->setting("zips.set_" + std::to_string(a)), std::optional<std::string>("3"));
    }

    void retention_box_disabled_without_a_set() {
        Fixture f;
        MainWindow &w = f.open();
        QVERIFY(!w.retention_box->isEnabled());
        w.save_retention();
        QVERIFY(f.console().isEmpty());
    }

    void time_is_checked_and_stored_trimmed_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");  // empty: refused
        QTest::newRow("blanks around") << "  07:05  " << "07:05";
        QTest::newRow("one-digit hour") << "7:05" << "7:05";
        QTest::newRow("last minute") << "23:59" << "23:59";
        QTest::newRow("hour 24") << "24:00" << "";
        QTest::newRow("minute 60") << "12:60" << "";
        QTest::newRow("no time") << "25:99" << "";
        QTest::newRow("a word") << "noon" << "";
        QTest::newRow("seconds") << "12:00:00" << "";
    }

    void time_is_checked_and_stored_trimmed() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        // GIVEN a set with a stored definition
        Fixture f;
        f.db->create_backup_set("A");
        MainWindow &w = f.open();
        w.save_schedule();
        w.console->clear();
        // WHEN a time is typed and saved
        f.fill(true, "weekly", typed, "zip");
        w.save_schedule();
        auto rows = f.schedules();
        QCOMPARE(rows.size(), std::size_t(1));
        if (!stored.isEmpty()) {
            // THEN a time of day is stored trimmed
            QCOMPARE(QString::fromStdString(rows[0]["time_of_day"].get<std::string>()), stored);
            QCOMPARE(rows[0]["enabled"].get<int>(), 1);
            QCOMPARE(QString::fromStdString(rows[0]["frequency"].get<std::string>()), QString("weekly"));
            QVERIFY(f.dialogs->calls.empty());
            return;
        }
        // THEN anything else is refused with the reason, and the stored definition stays
        QCOMPARE(QString::fromStdString(rows[0]["time_of_day"].get<std::string>()), QString("02:00"));
        QCOMPARE(QString::fromStdString(rows[0]["frequency"].get<std::string>()), QString("hourly"));
        const auto boxes = f.dialogs->of_kind("information");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Schedule not saved"));
        QCOMPARE(boxes[0].text,
                 "\"" + typed.trimmed() + "\" is not a time of day. Enter the time as HH:MM, from 00:00 to 23:59.");
        QCOMPARE(f.console(), QStringList());
    }

    void form_shows_the_stored_schedule_of_the_selected_set() {
        // GIVEN A with a stored definition unlike the form's initial values, B without one
        Fixture f;
        auto a = f.db->create_backup_set("A");
        f.db->create_backup_set("B");
        qm::sql::Statement(qm::sql::connection(*f.db), "INSERT INTO schedules (backup_set_id, mode, frequency, time_of_day, enabled) "
                                       "VALUES (?, 'zip', 'weekly', '23:15', 1)")
            .bind(1, a)
            .run();
        const auto form = [&f] {
            return QStringList{f.window->schedule_enabled->isChecked() ? "on" : "off",
                               f.window->schedule_frequency->currentText(), f.window->schedule_time->text(),
                               f.window->schedule_mode->currentText()};
        };
        const QStringList stored_a{"on", "weekly", "23:15", "zip"};
        const QStringList initial{"off", "hourly", "02:00", "incremental"};
        // WHEN the window starts: A's definition
        MainWindow &w = f.open();
        QCOMPARE(form(), stored_a);
        // WHEN B is selected: the initial values; back to A: A's again
        w.set_combo->setCurrentIndex(1);
        QCOMPARE(form(), initial);
        w.set_combo->setCurrentIndex(0);
        QCOMPARE(form(), stored_a);
        // WHEN Save is pressed without a change: A's definition stays as it was
        w.save_schedule();
        auto rows = f.schedules();
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(rows[0]["frequency"].get<std::string>()), QString("weekly"));
        QCOMPARE(QString::fromStdString(rows[0]["time_of_day"].get<std::string>()), QString("23:15"));
        QCOMPARE(QString::fromStdString(rows[0]["mode"].get<std::string>()), QString("zip"));
        QCOMPARE(rows[0]["enabled"].get<int>(), 1);
        // AND after a restart the form shows it again
        f.open();
        QCOMPARE(form(), stored_a);
    }

    void without_a_set_nothing_is_saved() {
        Fixture f;
        MainWindow &w = f.open();
        w.save_schedule();
        QVERIFY(f.schedules().empty());
        QVERIFY(f.dialogs->calls.empty());
        QCOMPARE(f.console(), QStringList());
    }

    void failed_save_keeps_the_old_row() {
        // GIVEN a stored row and a catalogue that refuses new ones
        Fixture f;
        f.db->create_backup_set("A");
        MainWindow &w = f.open();
        w.save_schedule();
        w.console->clear();
        qm::sql::exec(qm::sql::connection(*f.db), "CREATE TRIGGER refuse BEFORE INSERT ON schedules "
                                  "BEGIN SELECT RAISE(ABORT, 'schedules are read-only'); END;");
        // WHEN
        f.fill(true, "weekly", "04:00", "zip");
        w.save_schedule();
        // THEN a critical box, no line, and the delete was rolled back
        auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].text, QString("schedules are read-only"));
        QCOMPARE(f.console(), QStringList());
        auto rows = f.schedules();
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(rows[0]["frequency"].get<std::string>()), QString("hourly"));
        // AND the window goes on working
        qm::sql::exec(qm::sql::connection(*f.db), "DROP TRIGGER refuse;");
        w.save_schedule();
        QCOMPARE(f.console(), QStringList{"Schedule definition saved"});
        QCOMPARE(QString::fromStdString(f.schedules()[0]["frequency"].get<std::string>()), QString("weekly"));
    }
};

QTEST_MAIN(SettingsPageTest)
#include "test_settings_page.moc"
