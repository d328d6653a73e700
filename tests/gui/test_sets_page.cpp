// SPDX-License-Identifier: GPL-3.0-or-later
// Backup Sets page: the refresh rules, set, source and exclusion handlers, the
// destination saved with its device and found again, and a locked catalogue.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <sqlite3.h>

#include <memory>
#include <string>

#include "database/manager.h"
#include "database/sqlite.h"
#include "gui/main_window.h"
#include "gui/workers.h"
#include "support/fake_lsblk.h"
#include "support/window_fixture.h"

namespace {

using qm::test::bytes;

const char *const NOT_FOUND = "BACKUP DEVICE NOT FOUND for saved configuration";

// A temporary application root and catalogue with a fake lsblk first on PATH.
// The window is built on demand so a test can prepare the catalogue first.
struct Fixture : qm::test::WindowFixture {
    // One removable device with the given uuid mounted at `mount`.
    void lsblk_device(const std::string &uuid, const std::string &label, const QString &mount) {
        lsblk(R"({"blockdevices": [{"name": "sdz1", "uuid": ")" + uuid + R"(", "label": ")" + label +
              R"(", "mountpoints": [")" + bytes(mount) + R"("], "rm": true, "type": "part"}]})");
    }
    QString dir(const QString &relative) const {
        QString path = tmp.path() + "/" + relative;
        QDir().mkpath(path);
        return path;
    }
    QStringList items(const QListWidget *list) const {
        QStringList out;
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
        return out;
    }
    QString current_set() const { return window->set_combo->currentText(); }
    std::int64_t set_id(const char *name) {
        for (const auto &row : db->backup_sets())
            if (row["name"] == name) return row["id"].get<std::int64_t>();
        return -1;
    }
    void select_set(const char *name) { window->set_combo->setCurrentIndex(window->set_combo->findText(name)); }
};

}  // namespace

class SetsPageTest : public QObject {
    Q_OBJECT

private slots:
    void without_sets_only_add_source_speaks() {
        // GIVEN an empty catalogue
        Fixture f;
        MainWindow &w = f.open();
        w.exclusion_edit->setText("*.tmp");
        // WHEN
        w.delete_set();
        w.choose_destination();
        w.add_exclusion();
        w.add_source();
        // THEN
        QCOMPARE(f.dialogs->calls.size(), std::size_t(1));
        QCOMPARE(f.dialogs->calls[0].kind, QString("information"));
        QCOMPARE(f.dialogs->calls[0].title, QString("Backup Set"));
        QCOMPARE(f.dialogs->calls[0].text, QString("Create a backup set first."));
        QCOMPARE(w.exclusion_edit->text(), QString("*.tmp"));
        QCOMPARE(w.sources->count(), 0);
        QVERIFY(!w.current_set_id());
        QVERIFY(w.cancel_button && !w.cancel_button->isEnabled());
    }

    void active_source_follows_the_refresh_rules() {
        // GIVEN set A with one source and set B with two
        Fixture f;
        auto a = f.db->create_backup_set("A");
        auto b = f.db->create_backup_set("B");
        f.db->add_source(a, "/data/only");
        f.db->add_source(b, "/data/one");
        f.db->add_source(b, "/data/two");
        // WHEN the window starts on A
        MainWindow &w = f.open();
        // THEN A's only source is active without a click
        QCOMPARE(f.current_set(), QString("A"));
        QCOMPARE(w.current_source_path(), QString("/data/only"));
        QVERIFY(w.current_source_id());
        // WHEN switching to B: two sources leave none active
        f.select_set("B");
        QCOMPARE(f.items(w.sources), (QStringList{"/data/one", "/data/two"}));
        QVERIFY(!w.current_source_id());
        QCOMPARE(w.current_source_path(), QString());
        // WHEN a source is clicked, then an exclusion is added: the choice stays
        w.sources->setCurrentRow(1);
        QCOMPARE(w.current_source_path(), QString("/data/two"));
        w.exclusion_edit->setText("  *.tmp  ");
        w.add_exclusion();
        QCOMPARE(w.current_source_path(), QString("/data/two"));
        QCOMPARE(w.exclusion_edit->text(), QString());
        QCOMPARE(f.items(w.exclusions), QStringList{"*.tmp"});
        // WHEN the active source is removed, one source remains and becomes active
        w.remove_source();
        QCOMPARE(f.items(w.sources), QStringList{"/data/one"});
        QCOMPARE(w.current_source_path(), QString("/data/one"));
    }

    void clicking_a_source_shows_it_in_the_monitor() {
        Fixture f;
        auto b = f.db->create_backup_set("B");
        f.db->add_source(b, "/data/<b>one</b>");
        f.db->add_source(b, "/data/two");
        MainWindow &w = f.open();
        if (!w.monitor_current) QSKIP("the monitor card is not built");
        w.sources->setCurrentRow(0);
        QCOMPARE(w.monitor_current->text(), QString("/data/<b>one</b>"));
        QCOMPARE(w.monitor_current->textFormat(), Qt::PlainText);
        w.sources->setCurrentRow(-1);
        QCOMPARE(w.monitor_current->text(), QString("Select a source backup from the list"));
    }

    void new_set_becomes_current_and_takes_the_next_source() {
        // GIVEN A, B and C, with B current, a source and B's saved device not mounted
        Fixture f;
        for (const char *name : {"A", "B", "C"}) f.db->create_backup_set(name);
        f.db->add_source(f.set_id("B"), "/data/b");
        f.db->set_destination(f.set_id("B"), "/media/u/B/backups", "uuid-b", "B", "/media/u/B");
        MainWindow &w = f.open();
        f.select_set("B");
        QCOMPARE(f.console(), QStringList{NOT_FOUND});
        w.console->clear();
        // WHEN D is created
        f.dialogs->text_answers.push_back(QString("  D  "));
        w.new_set();
        // THEN D is current with empty lists and no destination, and the console names it
        QCOMPARE(f.current_set(), QString("D"));
        QCOMPARE(w.current_set_id(), std::optional<std::int64_t>(f.set_id("D")));
        QCOMPARE(w.set_combo->count(), 4);
        QCOMPARE(w.sources->count(), 0);
        QVERIFY(!w.current_source_id());
        QCOMPARE(w.destination_edit->text(), QString());
        QCOMPARE(f.console(), QStringList{"Created backup set: D"});
        auto ask = f.dialogs->of_kind("ask_text");
        QCOMPARE(ask[0].title, QString("New Backup Set"));
        QCOMPARE(ask[0].text, QString("Name"));
        // AND the next source lands in D, not in B
        f.dialogs->directory_answers.push_back("/data/d");
        w.add_source();
        QCOMPARE(f.items(w.sources), QStringList{"/data/d"});
        QCOMPARE(f.db->sources(f.set_id("D")).size(), std::size_t(1));
        QCOMPARE(f.db->sources(f.set_id("B")).size(), std::size_t(1));
    }

    void new_set_failures_and_blanks() {
        // GIVEN
        Fixture f;
        f.db->create_backup_set("Home");
        MainWindow &w = f.open();
        // WHEN a blank name, a cancelled dialog, then an existing name
        f.dialogs->text_answers = {QString("   "), std::nullopt, QString("Home")};
        w.new_set();
        w.new_set();
        w.new_set();
        // THEN one "Error" box with the database's message and no console line
        auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Error"));
        QCOMPARE(boxes[0].text, QString("UNIQUE constraint failed: backup_sets.name"));
        QCOMPARE(f.console(), QStringList());
        QCOMPARE(w.set_combo->count(), 1);
    }

    void first_set_becomes_current_when_none_existed() {
        Fixture f;
        MainWindow &w = f.open();
        f.dialogs->text_answers.push_back(QString("First"));
        w.new_set();
        QCOMPARE(f.current_set(), QString("First"));
        QVERIFY(w.current_set_id());
    }

    void deleting_the_current_set() {
        // GIVEN A and B with saved destinations, B current
        Fixture f;
        QString dest_a = f.dir("dest-a");
        QString dest_b = f.dir("dest-b");
        auto a = f.db->create_backup_set("A");
        auto b = f.db->create_backup_set("B");
        f.db->add_source(a, "/data/a");
        f.db->set_destination(a, bytes(dest_a));
        f.db->set_destination(b, bytes(dest_b));
        MainWindow &w = f.open();
        f.select_set("B");
        QCOMPARE(w.destination_edit->text(), dest_b);
        // WHEN the question is answered No, then Yes
        f.dialogs->confirm_answers = {false, true};
        w.delete_set();
        QCOMPARE(w.set_combo->count(), 2);
        w.delete_set();
        // THEN the question named the set and had No as its default (a
        // confirm box); the first set is current with its sources and destination
        auto asks = f.dialogs->of_kind("confirm");
        QCOMPARE(asks.size(), std::size_t(2));
        QCOMPARE(asks[0].title, QString("Delete backup set"));
        QCOMPARE(asks[0].text, QString("Delete the backup set \"B\" with its configuration and manifest data? "
                                       "Backup files on disk will NOT be deleted."));
        QVERIFY(f.dialogs->of_kind("question").empty());
        QCOMPARE(f.current_set(), QString("A"));
        QCOMPARE(f.items(w.sources), QStringList{"/data/a"});
        QCOMPARE(w.current_source_path(), QString("/data/a"));
        QCOMPARE(w.destination_edit->text(), dest_a);
        QVERIFY(QFileInfo(dest_b).isDir());
        QCOMPARE(f.console(), QStringList());
        // WHEN the last set goes: empty selector and lists, the fields keep its path
        f.dialogs->confirm_answers = {true};
        w.delete_set();
        QCOMPARE(w.set_combo->count(), 0);
        QCOMPARE(w.sources->count(), 0);
        QCOMPARE(w.exclusions->count(), 0);
        QVERIFY(!w.current_source_id());
        QCOMPARE(w.destination_edit->text(), dest_a);
        QCOMPARE(w.browser_root->text(), dest_a);
    }

    void sources_and_patterns_are_kept_as_typed() {
        // GIVEN
        Fixture f;
        f.db->create_backup_set("S");
        MainWindow &w = f.open();
        // WHEN the same folder is added twice, a cancelled chooser, and blank patterns
        f.dialogs->directory_answers = {"/data/x", "/data/x", ""};
        w.add_source();
        w.add_source();
        w.add_source();
        w.exclusion_edit->setText("    ");
        w.add_exclusion();
        // THEN
        QCOMPARE(f.items(w.sources), QStringList{"/data/x"});
        QCOMPARE(f.dialogs->of_kind("choose_directory")[0].title, QString("Select Source Directory"));
        QCOMPARE(w.exclusions->count(), 0);
        QCOMPARE(w.exclusion_edit->text(), QString("    "));
        // WHEN a pattern that looks like markup is added twice, then one removed
        w.exclusion_edit->setText("<b>x</b>");
        w.add_exclusion();
        w.exclusion_edit->setText("<b>x</b>");
        w.add_exclusion();
        QCOMPARE(f.items(w.exclusions), (QStringList{"<b>x</b>", "<b>x</b>"}));
        w.remove_exclusion();  // no current item: nothing
        QCOMPARE(w.exclusions->count(), 2);
        w.exclusions->setCurrentRow(0);
        w.remove_exclusion();
        QCOMPARE(w.exclusions->count(), 1);
        QCOMPARE(f.console(), QStringList());
    }

    void second_folder_with_the_same_name_is_refused_with_the_reason() {
        // GIVEN a set with one source
        Fixture f;
        f.db->create_backup_set("S");
        const QString first = f.dir("home1/docs");
        const QString second = f.dir("home2/docs");
        f.dialogs->directory_answers = {first, second};
        MainWindow &w = f.open();
        w.add_source();
        // WHEN another folder of the same name is chosen
        w.add_source();
        // THEN an information box says why, and the list keeps one source
        const auto boxes = f.dialogs->of_kind("information");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Backup Set"));
        QVERIFY2(boxes[0].text.startsWith("Cannot add " + second + ": the source " + first +
                                          " of this backup set has the same folder name 'docs'"),
                 qPrintable(boxes[0].text));
        QCOMPARE(f.items(w.sources), QStringList{first});
    }

    void choosing_a_destination_data() {
        QTest::addColumn<bool>("device");
        QTest::addColumn<QString>("line");  // {path} stands for the chosen folder
        QTest::newRow("on a device") << true << "Saved destination: {path}  [device BACKUP]";
        QTest::newRow("no device") << false << "Saved destination: {path}";
    }

    void choosing_a_destination() {
        QFETCH(bool, device);
        QFETCH(QString, line);
        // GIVEN
        Fixture f;
        QString mount = f.dir("media/BACKUP");
        QString chosen = f.dir("media/BACKUP/pc");
        if (device) f.lsblk_device("uuid-1", "BACKUP", mount);
        auto id = f.db->create_backup_set("S");
        MainWindow &w = f.open();
        f.dialogs->directory_answers.push_back(chosen);
        // WHEN
        w.choose_destination();
        // THEN
        QCOMPARE(f.dialogs->of_kind("choose_directory")[0].title, QString("Select Exact Backup Destination"));
        QCOMPARE(f.console(), QStringList{line.replace("{path}", chosen)});
        QCOMPARE(w.destination_edit->text(), chosen);
        QCOMPARE(w.browser_root->text(), chosen);
        QCOMPARE(w.tree->topLevelItemCount(), 0);  // not browsed until refreshed
        qm::Record row = *f.db->backup_set(id);
        QCOMPARE(QString::fromStdString(row["destination_path"].get<std::string>()), chosen);
        QCOMPARE(row["device_uuid"].is_null(), !device);
        if (device) QCOMPARE(QString::fromStdString(row["device_mount"].get<std::string>()), mount);
    }

    void saved_destination_on_a_moved_device_is_rewritten_quietly() {
        // GIVEN a destination saved under OLD, its device now mounted at OLD1
        Fixture f;
        QString old_mount = f.tmp.path() + "/media/OLD";
        QString new_mount = f.dir("media/OLD1");
        QString moved = f.dir("media/OLD1/Backups/PC");
        auto id = f.db->create_backup_set("S");
        f.db->set_destination(id, bytes(old_mount + "/Backups/PC"), "uuid-9", "OLD", bytes(old_mount));
        f.lsblk_device("uuid-9", "OLD", new_mount);
        // WHEN the window loads the set
        MainWindow &w = f.open();
        // THEN
        QCOMPARE(w.destination_edit->text(), moved);
        QCOMPARE(w.browser_root->text(), moved);
        QCOMPARE(w.tree->topLevelItemCount(), 1);
        QCOMPARE(w.tree->topLevelItem(0)->text(3), moved);
        QCOMPARE(f.console(), QStringList());
        qm::Record row = *f.db->backup_set(id);
        QCOMPARE(QString::fromStdString(row["destination_path"].get<std::string>()), moved);
        QCOMPARE(QString::fromStdString(row["device_mount"].get<std::string>()), new_mount);
    }

    void saved_destination_without_its_device() {
        // GIVEN a set without destination and a set whose device is gone
        Fixture f;
        QString stored = f.dir("media/GONE/pc");
        f.db->create_backup_set("A");
        auto gone = f.db->create_backup_set("B");
        f.db->set_destination(gone, bytes(stored), "uuid-gone", "GONE", bytes(f.tmp.path() + "/media/GONE"));
        MainWindow &w = f.open();
        // WHEN the set is selected
        f.select_set("B");
        // THEN the stored path is shown, not browsed, and the line is written
        QCOMPARE(w.destination_edit->text(), stored);
        QCOMPARE(w.browser_root->text(), stored);
        QCOMPARE(w.tree->topLevelItemCount(), 0);
        QCOMPARE(f.console(), QStringList{NOT_FOUND});
        // WHEN switching to the set without destination: both fields are cleared
        f.select_set("A");
        QCOMPARE(w.destination_edit->text(), QString());
        QCOMPARE(w.browser_root->text(), QString());
        QCOMPARE(f.console(), QStringList{NOT_FOUND});
    }

    void locked_catalogue_leaves_the_window_usable() {
        // GIVEN another connection holding the write lock
        Fixture f;
        f.db->create_backup_set("S");
        MainWindow &w = f.open();
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(f.db->db_path.c_str(), &other), SQLITE_OK);
        qm::sql::exec(other, "BEGIN IMMEDIATE; INSERT INTO settings(key, value) VALUES('lock', 'held');");
        // WHEN a page write waits for the lock and fails
        w.exclusion_edit->setText("*.iso");
        w.add_exclusion();
        // THEN it says so and changes nothing
        QCOMPARE(f.console(), QStringList{"Could not save: database is locked"});
        QCOMPARE(w.exclusion_edit->text(), QString("*.iso"));
        QCOMPARE(w.exclusions->count(), 0);
        // WHEN the lock is released, the same action works
        qm::sql::exec(other, "ROLLBACK;");
        sqlite3_close(other);
        w.add_exclusion();
        QCOMPARE(f.items(w.exclusions), QStringList{"*.iso"});
        QCOMPARE(w.exclusion_edit->text(), QString());
    }

    void set_editing_is_off_during_a_run_and_enter_adds_after() {
        // GIVEN a set with a source and a catalogue whose write lock is taken,
        // as a running baseline or backup takes it for its whole run
        Fixture f;
        const auto set = f.db->create_backup_set("S");
        f.db->add_source(set, bytes(f.dir("src")));
        MainWindow &w = f.open();
        const auto button = [&w](const char *text) {
            for (auto *b : w.findChildren<QPushButton *>())
                if (b->text() == text) return b;
            return static_cast<QPushButton *>(nullptr);
        };
        const char *const editing[] = {"New Set", "Delete Set", "Add Source Directory", "Remove Source",
                                       "Add Exclusion", "Remove", "Browse"};
        const auto editable = [&] {
            QStringList on;
            for (const char *text : editing)
                if (button(text)->isEnabled()) on << text;
            if (w.exclusion_edit->isEnabled()) on << "pattern field";
            if (w.destination_edit->isEnabled()) on << "destination field";
            return on;
        };
        const QStringList all{"New Set", "Delete Set", "Add Source Directory", "Remove Source", "Add Exclusion",
                              "Remove", "Browse", "pattern field", "destination field"};
        QCOMPARE(editable(), all);
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(f.db->db_path.c_str(), &other), SQLITE_OK);
        qm::sql::exec(other, "BEGIN IMMEDIATE; INSERT INTO settings(key, value) VALUES('lock', 'held');");
        w.baseline();
        QVERIFY(w.operation_running());
        // THEN every control that changes the set is off; choosing and running stay on
        QCOMPARE(editable(), QStringList());
        QVERIFY(w.set_combo->isEnabled());
        QVERIFY(w.sources->isEnabled());
        QVERIFY(button("Generate Baseline")->isEnabled());
        // WHEN the handlers are reached anyway (a shortcut, Enter in the field)
        w.exclusion_edit->setText("*.iso");
        w.sources->setCurrentRow(0);
        w.add_exclusion();
        w.remove_source();
        f.dialogs->text_answers.push_back(QString("T"));
        w.new_set();
        // THEN nothing waits for the catalogue and nothing changes
        QVERIFY(f.dialogs->calls.empty());
        QVERIFY(f.console().filter("Could not save").isEmpty());
        QCOMPARE(w.sources->count(), 1);
        QCOMPARE(w.set_combo->count(), 1);
        QCOMPARE(w.exclusion_edit->text(), QString("*.iso"));
        qm::sql::exec(other, "ROLLBACK;");
        sqlite3_close(other);
        QTRY_VERIFY_WITH_TIMEOUT(!w.worker, 20000);
        // WHEN the run has ended: editing is back, and Enter adds the pattern, as the button does
        QCOMPARE(editable(), all);
        QTest::keyClick(w.exclusion_edit, Qt::Key_Return);
        QCOMPARE(f.items(w.exclusions), QStringList{"*.iso"});
        QCOMPARE(w.exclusion_edit->text(), QString());
    }

    void delete_question_box_defaults_to_no() {
        // GIVEN the real dialogs, and a set
        Fixture f;
        f.db->create_backup_set("Keep me");
        MainWindow w(f.tmp.path() + "/app", *f.db);
        QString text, default_button;
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box) return;
            text = box->text();
            default_button = box->defaultButton() ? box->defaultButton()->text() : QString("none");
            // WHEN Enter is pressed
            QTest::keyClick(box, Qt::Key_Return);
        });
        w.delete_set();
        // THEN the box named the set, No was its default, and the set is kept
        QVERIFY2(text.contains("\"Keep me\""), qPrintable(text));
        QCOMPARE(default_button.remove('&'), QString("No"));
        QCOMPARE(f.db->backup_sets().size(), std::size_t(1));
    }
};

QTEST_MAIN(SetsPageTest)
#include "test_sets_page.moc"
