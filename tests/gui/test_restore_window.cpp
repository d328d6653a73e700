// SPDX-License-Identifier: GPL-3.0-or-later
// The window's Verify Backup button (with its repair offer) and the Live
// Browser's Restore To… action on copies and on a ZIP archive, offscreen with
// scripted dialogs.
#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QtTest>

#include <memory>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/manager.h"
#include "gui/main_window.h"
#include "gui/workers.h"
#include "support/window_fixture.h"

namespace {

using qm::test::bytes;
using qm::test::write_file;

QByteArray read_file(const QString &path) { return qm::test::read_bytes(path, "<missing>"); }

}  // namespace

class TestRestoreWindow : public QObject, qm::test::OperationWindow {
    Q_OBJECT

    // A set with one source of three files, backed up from the window.
    void backed_up_window() {
        write_file(source_dir + "/a.txt", "alpha");
        write_file(source_dir + "/d/b.txt", "beta");
        write_file(source_dir + "/d/c.txt", "gamma");
        make_set();
        open_window();
        w->destination_edit->setText(destination);
        w->run_incremental();
        wait_for_end();
        QVERIFY(QFile::exists(destination + "/Documents/d/c.txt"));
    }

    void select_in_tree(const QString &path) { select_in_tree(QFile::encodeName(path)); }
    // By the path's bytes, which the tree keeps beside its text.
    void select_in_tree(const QByteArray &path) {
        w->refresh_browser();
        for (QTreeWidgetItemIterator it(w->tree); *it; ++it) {
            if ((*it)->data(0, Qt::UserRole + 1).toByteArray() == path) {
                w->tree->setCurrentItem(*it);
                return;
            }
        }
        QFAIL(qPrintable("not in the tree: " + path));
    }

private slots:
    void init() { enter_test(); }
    void cleanup() { leave_test(); }

    void verify_button_reports_problems_and_offers_a_repair() {
        backed_up_window();
        QFile::remove(destination + "/Documents/d/b.txt");
        write_file(destination + "/Documents/a.txt", "alphX");
        const QString summary = QStringLiteral("VERIFIED \u2022 1 ok \u2022 1 missing \u2022 1 damaged \u2022 0 not checkable");

        // WHEN Verify Backup is pressed and the repair offer is declined
        dialogs->confirm_answers.push_back(false);
        w->verify_button->click();
        QVERIFY(!w->verify_button->isEnabled());
        wait_for_end();

        // THEN the summary and each problem are in the console once, a box
        // offers the repair, and declining it writes nothing
        QCOMPARE(console_lines().filter("VERIFIED"), QStringList{summary});
        QCOMPARE(console_lines().filter("MISSING " + destination + "/Documents/d/b.txt").size(), 1);
        QCOMPARE(console_lines().filter("DAMAGED " + destination + "/Documents/a.txt").size(), 1);
        const auto boxes = dialogs->of_kind("confirm");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].title, QString("Verify Backup"));
        QVERIFY(boxes[0].text.startsWith("1 missing and 1 damaged copies"));
        QVERIFY(!QFile::exists(destination + "/Documents/d/b.txt"));
        QCOMPARE(read_file(destination + "/Documents/a.txt"), QByteArray("alphX"));
        QVERIFY(w->verify_button->isEnabled());
        QCOMPARE(w->monitor_phase->text(), QString("PROBLEMS FOUND"));

        // WHEN it is pressed again, another source is selected while it
        // runs, and the offer is accepted
        db->add_source(db->backup_sets().front().at("id").get<std::int64_t>(), bytes(root + "/src/Other"));
        w->refresh_sources();
        dialogs->confirm_answers.push_back(true);
        w->verify_button->click();
        w->sources->setCurrentRow(1);
        QCOMPARE(w->current_source_path(), root + "/src/Other");
        // THEN the repair of the verified source starts once the verify's
        // end is handled and puts both copies back
        QTRY_VERIFY_WITH_TIMEOUT(console_lines().contains("REPAIR: 2 files copied again, 0 not repairable"), 30000);
        wait_for_end();
        QCOMPARE(dialogs->of_kind("confirm").size(), std::size_t(2));
        QCOMPARE(read_file(destination + "/Documents/d/b.txt"), QByteArray("beta"));
        QCOMPARE(read_file(destination + "/Documents/a.txt"), QByteArray("alpha"));
        QVERIFY(w->verify_button->isEnabled());

        // AND a third verify is clean and asks nothing
        w->sources->setCurrentRow(0);
        w->run_verify();
        wait_for_end();
        QCOMPARE(console_lines().filter("VERIFIED").last(),
                 QStringLiteral("VERIFIED \u2022 3 ok \u2022 0 missing \u2022 0 damaged \u2022 0 not checkable"));
        QCOMPARE(dialogs->of_kind("confirm").size(), std::size_t(2));
        QCOMPARE(w->monitor_phase->text(), QString("COMPLETE"));
    }

    void repair_answered_after_the_verify_ended_still_runs() {
        // GIVEN a damaged copy, and a repair question that stays open until
        // the verify's end has been handled, as a modal box lets it be
        backed_up_window();
        write_file(destination + "/Documents/a.txt", "alphX");
        bool ended_while_asking = false;
        dialogs->while_asking = [&] {
            QTRY_VERIFY_WITH_TIMEOUT(!w->worker, 30000);
            ended_while_asking = true;
        };
        dialogs->confirm_answers.push_back(true);
        // WHEN Verify Backup runs and the question is answered Yes
        w->run_verify();
        QTRY_VERIFY_WITH_TIMEOUT(ended_while_asking, 30000);
        dialogs->while_asking = nullptr;
        // THEN the repair runs and its result shows
        QTRY_VERIFY_WITH_TIMEOUT(console_lines().contains("REPAIR: 1 files copied again, 0 not repairable"), 30000);
        wait_for_end();
        QCOMPARE(read_file(destination + "/Documents/a.txt"), QByteArray("alpha"));
        QCOMPARE(dialogs->of_kind("confirm").size(), std::size_t(1));
        QVERIFY(w->verify_button->isEnabled());
    }

    void restore_to_brings_back_a_folder_and_asks_before_overwriting() {
        backed_up_window();
        const QString target = root + "/restored";
        QDir().mkpath(target + "/d");
        write_file(target + "/d/b.txt", "mine");

        // WHEN Restore To… runs on the copies' folder d/ into the target, and
        // the preview's overwrite question is answered No
        select_in_tree(destination + "/Documents/d");
        dialogs->directory_answers.push_back(target);
        dialogs->question_answers.push_back(false);
        w->restore_action->trigger();
        wait_for_end();

        // THEN the preview counted the folder's two files and the one in the way,
        // the new file is restored and the existing one kept
        const auto questions = dialogs->of_kind("question");
        QCOMPARE(questions.size(), std::size_t(1));
        QCOMPARE(questions[0].text, QStringLiteral("2 files, 9 B; 1 would overwrite files that exist \u2014 overwrite them?"));
        QCOMPARE(read_file(target + "/d/c.txt"), QByteArray("gamma"));
        QCOMPARE(read_file(target + "/d/b.txt"), QByteArray("mine"));
        QVERIFY(!QFile::exists(target + "/a.txt"));
        QCOMPARE(dialogs->of_kind("information").size(), std::size_t(1));

        // AND answering Yes overwrites it, while a copy that has gone is an
        // error of that file, which the window does not call complete
        QVERIFY(QFile::remove(destination + "/Documents/d/c.txt"));
        select_in_tree(destination + "/Documents/d");
        dialogs->directory_answers.push_back(target);
        dialogs->question_answers.push_back(true);
        w->restore_action->trigger();
        wait_for_end();
        QCOMPARE(read_file(target + "/d/b.txt"), QByteArray("beta"));
        QCOMPARE(dialogs->of_kind("critical").size(), std::size_t(1));
        QVERIFY(dialogs->of_kind("critical")[0].text.startsWith("1 files could not be restored"));
        QCOMPARE(w->monitor_phase->text(), QString("COMPLETED WITH ERRORS"));
    }

    void restore_to_on_a_zip_archive_restores_its_entries() {
        backed_up_window();
        w->run_zip();
        wait_for_end();
        const QStringList zips = QDir(destination).entryList({"*.zip"}, QDir::Files);
        QCOMPARE(zips.size(), 1);
        // a name that is not UTF-8 reaches the worker byte for byte
        const QByteArray archive = QFile::encodeName(destination) + "/snap\xff.zip";
        QCOMPARE(::rename(QFile::encodeName(destination + "/" + zips[0]).constData(), archive.constData()), 0);
        const QString target = root + "/from-zip";
        select_in_tree(archive);
        dialogs->directory_answers.push_back(target);
        dialogs->question_answers.push_back(true);
        w->restore_action->trigger();
        wait_for_end();
        const auto questions = dialogs->of_kind("question");
        QCOMPARE(questions.size(), std::size_t(1));
        QCOMPARE(questions[0].text.left(12), QString("3 files, 14 "));
        QCOMPARE(read_file(target + "/Documents/d/b.txt"), QByteArray("beta"));
        QCOMPARE(read_file(target + "/Documents/a.txt"), QByteArray("alpha"));
        QVERIFY(dialogs->of_kind("critical").empty());
        ::unlink(archive.constData());  // QTemporaryDir cannot name it
    }

    void restore_to_offers_a_date_when_the_set_keeps_versions() {
        backed_up_window();
        // GIVEN versions on, and a.txt changed and backed up again
        db->set_setting("versions.set_1", "30");
        const struct timespec old_times[2] = {{1600000000, 0}, {1600000000, 0}};  // the copy's content is old
        QCOMPARE(::utimensat(AT_FDCWD, bytes(destination + "/Documents/a.txt").c_str(), old_times, 0), 0);
        write_file(source_dir + "/a.txt", "alpha, changed");
        w->run_incremental();
        wait_for_end();
        const QStringList stamps = QDir(destination + "/.quillmere-versions/Documents").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(stamps.size(), 1);
        const QString target = root + "/as-of";
        struct Case {
            QString answer;
            QByteArray content;
            QString question_start;
        };
        // A minute before the second run's start: its kept version; empty: the copy.
        const QString minute =
            [&] {
                // The run's folder is named by its start in UTC
                const QDateTime fields = QDateTime::fromString(stamps[0].left(15), "yyyyMMdd_HHmmss");
                return QDateTime(fields.date(), fields.time(), QTimeZone::utc()).addSecs(-60).toLocalTime();
            }().toString("yyyy-MM-dd HH:mm");
        const Case cases[] = {{"", "alpha, changed", "1 files, 14 B to "},
                              {minute, "alpha", "1 files, 5 B as of " + minute}};
        for (const Case &c : cases) {
            QDir(target).removeRecursively();
            dialogs->calls.clear();
            select_in_tree(destination + "/Documents/a.txt");
            dialogs->directory_answers.push_back(target);
            dialogs->text_answers.push_back(c.answer);
            dialogs->question_answers.push_back(true);
            w->restore_action->trigger();
            wait_for_end();
            QCOMPARE(dialogs->of_kind("ask_text").size(), std::size_t(1));
            QCOMPARE(dialogs->of_kind("question").size(), std::size_t(1));
            QVERIFY2(dialogs->of_kind("question")[0].text.startsWith(c.question_start),
                     qPrintable(dialogs->of_kind("question")[0].text));
            QCOMPARE(read_file(target + "/a.txt"), c.content);
        }
        // ... and a text that is no time stops before the preview
        select_in_tree(destination + "/Documents/a.txt");
        dialogs->directory_answers.push_back(target);
        dialogs->text_answers.push_back(QString("yesterday"));
        w->restore_action->trigger();
        QCOMPARE(dialogs->of_kind("information").size(), std::size_t(1));
        QVERIFY(!w->worker);
    }

    void restore_to_outside_any_source_or_cancelled_does_nothing() {
        backed_up_window();
        select_in_tree(destination);  // the root, above every source's copies
        w->restore_action->trigger();
        QCOMPARE(dialogs->of_kind("information").size(), std::size_t(1));
        QVERIFY(dialogs->of_kind("choose_directory").empty());
        select_in_tree(destination + "/Documents/a.txt");
        w->restore_action->trigger();  // the folder dialog is cancelled
        QCOMPARE(dialogs->of_kind("choose_directory").size(), std::size_t(1));
        QVERIFY(dialogs->of_kind("question").empty());
        QVERIFY(!w->worker);
    }
};

QTEST_MAIN(TestRestoreWindow)
#include "test_restore_window.moc"
