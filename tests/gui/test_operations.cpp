// SPDX-License-Identifier: GPL-3.0-or-later
// Operation control driven through the real window on temporary trees:
// baseline with its manifest, comparisons, backups, ZIP snapshots,
// cancellation, refusals, run checks and failures.
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

#include <sys/mount.h>

#include "common/json_text.h"
#include "core/engine/backup_engine.h"
#include "database/manager.h"
#include "database/sqlite.h"
#include "gui/main_window.h"
#include "gui/workers.h"
#include "support/files.h"
#include "support/window_fixture.h"

namespace {

using qm::test::bytes;
using qm::test::compare_cell;
using qm::test::compare_row_count;
using qm::test::fill_compare_table;
using qm::test::write_file;

using qm::test::WriteLock;

// Reads the monitor's file count when a high-priority event reaches it: posted
// by the worker thread as it ends, it overtakes whatever the window has not
// handled yet, so it shows how far behind the window is at that moment.
class MonitorProbe : public QObject {
public:
    explicit MonitorProbe(QLabel *stats) : stats_(stats) {}
    std::atomic<int> shown{-2};  // -2 not asked yet, -1 no count on the label

protected:
    bool event(QEvent *e) override {
        if (e->type() != QEvent::User) return QObject::event(e);
        static const QRegularExpression files(R"(^Files: ([\d,]+) / )");
        const auto match = files.match(stats_->text());
        shown = match.hasMatch() ? match.captured(1).remove(',').toInt() : -1;
        return true;
    }

private:
    QLabel *stats_;
};

}  // namespace

class TestOperations : public QObject, qm::test::OperationWindow {
    Q_OBJECT

    QSemaphore clicked;

    // A catalogue with set "Home" holding one source of `files` small files.
    void make_catalogue(int files = 3) {
        for (int i = 0; i < files; ++i)
            write_file(source_dir + QString("/d%1/f%2.txt").arg(i % 7).arg(i), QByteArray("content ") + QByteArray::number(i));
        make_set();
    }

    void open_window() {
        OperationWindow::open_window();
        if (w->destination_edit) w->destination_edit->setText("  " + destination + "  ");
    }

    // Lines from the one that starts with `first` on.
    QStringList lines_from(const QString &first) const {
        const QStringList all = console_lines();
        for (int i = 0; i < all.size(); ++i)
            if (all[i].startsWith(first)) return all.mid(i);
        return {};
    }

    void verify_idle() {
        QCOMPARE(w->status_label->text(), QString("READY"));
        QVERIFY(w->incremental_button->isEnabled());
        QVERIFY(w->zip_button->isEnabled());
        QVERIFY(!w->cancel_button->isEnabled());
        QCOMPARE(w->file_progress->value(), 0);
        QVERIFY(!w->fs_timer->isActive());
    }

    QString manifest_path(std::int64_t id) const { return root + QString("/data/manifests/set_%1.json").arg(id); }

private slots:
    void init() { enter_test(); }
    void cleanup() { leave_test(); }

    void baseline_writes_manifest_after_engine_line() {
        // GIVEN a set with one source of three files
        make_catalogue();
        open_window();
        QCOMPARE(w->current_source_id(), std::optional<std::int64_t>(source_id));
        // WHEN the baseline runs
        w->baseline();
        QCOMPARE(w->status_label->text(), QString("BASELINE RUNNING"));
        QVERIFY(!w->incremental_button->isEnabled());
        QVERIFY(w->cancel_button->isEnabled());
        QVERIFY(!w->fs_timer->isActive());  // no destination, no sampler
        wait_for_end();
        // THEN the manifest is written and the lines come in order
        QVERIFY(QFile::exists(manifest_path(set_id)));
        QCOMPARE(lines_from("BASELINE started"),
                 QStringList({"BASELINE started: " + source_dir, "BASELINE complete: 3 files indexed",
                              "Manifest exported: " + manifest_path(set_id)}));
        QCOMPARE(w->monitor_phase->text(), QString("COMPLETE"));
        QCOMPARE(w->monitor_current->text(), QString("Scanning\u2026"));
        verify_idle();
        QVERIFY(dialogs->calls.empty());
    }

    void baseline_manifest_follows_the_set_selected_now() {
        // GIVEN two sets, the baseline started on "Home"
        make_catalogue();
        const auto other = db->create_backup_set("Work");
        open_window();
        QCOMPARE(w->current_set_id(), std::optional<std::int64_t>(set_id));
        w->baseline();
        // WHEN the user switches to "Work" before the result arrives
        w->set_combo->setCurrentIndex(w->set_combo->findData(QVariant::fromValue<qlonglong>(other)));
        QCOMPARE(w->current_set_id(), std::optional<std::int64_t>(other));
        wait_for_end();
        // THEN the manifest is the selected set's
        QVERIFY(QFile::exists(manifest_path(other)));
        QVERIFY(!QFile::exists(manifest_path(set_id)));
    }

    void cancelled_baseline_still_writes_manifest() {
        make_catalogue();
        open_window();
        // WHEN the baseline is cancelled at once
        {
            WriteLock lock(qm::sql::connection(*db));
            w->baseline();
            w->cancel_operation();
            QCOMPARE(w->status_label->text(), QString("CANCELLING..."));
            QCOMPARE(w->monitor_phase->text(), QString("CANCELLING SAFELY"));
            QVERIFY(!w->cancel_button->isEnabled());
        }
        wait_for_end();
        // THEN the manifest and the cancelled line; the phase ends CANCELLED
        QVERIFY(QFile::exists(manifest_path(set_id)));
        QCOMPARE(lines_from("Cancellation requested"),
                 QStringList({"Cancellation requested; current partial file will be removed.",
                              "BASELINE cancelled: 0 files indexed", "Manifest exported: " + manifest_path(set_id)}));
        QCOMPARE(w->monitor_phase->text(), QString("CANCELLED"));
        verify_idle();
    }

    void failed_manifest_shows_critical_box() {
        // GIVEN a manifests "folder" that is a regular file
        make_catalogue();
        write_file(root + "/data/manifests", "not a folder");
        open_window();
        // WHEN the baseline ends
        w->baseline();
        wait_for_end();
        // THEN a critical box, and no success line of the window
        QCOMPARE(dialogs->of_kind("critical").size(), std::size_t(1));
        QCOMPARE(dialogs->of_kind("critical")[0].title, QString("Baseline"));
        QVERIFY(!dialogs->of_kind("critical")[0].text.isEmpty());
        QVERIFY(!w->console->toPlainText().contains("Manifest exported"));
        QCOMPARE(console_lines().filter("BASELINE complete: 3 files indexed").size(), 1);  // the engine's own
        verify_idle();
    }

    void compare_outcomes_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("change");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("statuses");
        QTest::newRow("differences") << 3 << true << false
                                     << "DIFFERENCES FOUND \u2022 1 new \u2022 1 modified \u2022 1 missing \u2022 1 unchanged"
                                     << "Compare: 1 new, 1 modified, 1 missing, 1 unchanged"
                                     << QStringList({"NEW", "MODIFIED", "MISSING", "UNCHANGED"});
        QTest::newRow("current, with thousands")
            << 1200 << false << false << "CURRENT \u2022 1,200 files unchanged \u2022 no differences found"
            << "Compare: 0 new, 0 modified, 0 missing, 1200 unchanged" << QStringList();
        QTest::newRow("cancelled") << 3 << false << true
                                   << "COMPARE CANCELLED \u2022 0 records examined \u2022 0 new \u2022 0 modified \u2022 0 "
                                      "missing \u2022 0 unchanged"
                                   << "Compare: 0 new, 0 modified, 0 missing, 0 unchanged" << QStringList();
    }

    void compare_outcomes() {
        QFETCH(int, files);
        QFETCH(bool, change);
        QFETCH(bool, cancel);
        QFETCH(QString, summary);
        QFETCH(QString, line);
        QFETCH(QStringList, statuses);
        // GIVEN a baselined source, changed or not
        make_catalogue(files);
        qm::BackupEngine(*db).generate_baseline(set_id, source_id);
        if (change) {
            write_file(source_dir + "/new.txt", "n");
            write_file(source_dir + "/d0/f0.txt", "grown content");
            QVERIFY(QFile::remove(source_dir + "/d1/f1.txt"));
        }
        open_window();
        fill_compare_table(*w, 5);
        // WHEN compared (and cancelled at once)
        {
            WriteLock lock(qm::sql::connection(*db));
            w->run_compare();
            QCOMPARE(compare_row_count(*w), 0);
            QCOMPARE(w->compare_summary->text(), "COMPARING \u2022 " + source_dir);
            if (cancel) w->cancel_operation();
        }
        wait_for_end();
        // THEN summary, console line, table and the phase's last text
        QCOMPARE(w->compare_summary->text(), summary);
        QCOMPARE(w->monitor_stats->text(), summary);
        QCOMPARE(console_lines().last(), line);
        QCOMPARE(w->monitor_phase->text(), QString("COMPLETE"));
        if (!statuses.isEmpty()) {
            QCOMPARE(compare_row_count(*w), statuses.size());
            for (int r = 0; r < statuses.size(); ++r) {
                QCOMPARE(compare_cell(*w, r, 0), statuses[r]);
                QCOMPARE(compare_cell(*w, r, 1), source_dir);
            }
            QCOMPARE(compare_cell(*w, 0, 2), QString("new.txt"));
            QCOMPARE(compare_cell(*w, 1, 2), QString("d0/f0.txt"));
            QCOMPARE(compare_cell(*w, 2, 2), QString("d1/f1.txt"));
        } else if (!cancel) {
            QCOMPARE(compare_row_count(*w), files);
        }
        verify_idle();
    }

    void compare_table_keeps_every_name() {
        // GIVEN a baselined source, then two new files: one named in UTF-8, one not
        make_catalogue(1);
        qm::BackupEngine(*db).generate_baseline(set_id, source_id);
        write_file(source_dir + QString::fromUtf8("/\u00e9t\u00e9.txt"), "n");
        qm::test::write_file(bytes(source_dir) + "/caf\xe9.txt", std::string("n"));
        open_window();
        // WHEN compared from the window
        w->run_compare();
        wait_for_end();
        // THEN every row is there, each name read as UTF-8 and a stray byte shown as a replacement character
        QCOMPARE(compare_row_count(*w), 3);
        QStringList statuses, names;
        for (int r = 0; r < 3; ++r) {
            statuses << compare_cell(*w, r, 0);
            names << compare_cell(*w, r, 2);
        }
        QCOMPARE(statuses, QStringList({"NEW", "NEW", "UNCHANGED"}));
        QCOMPARE(QSet<QString>(names.begin(), names.begin() + 2),
                 QSet<QString>({QString::fromUtf8("\u00e9t\u00e9.txt"), QString::fromUtf8("caf\ufffd.txt")}));
        QCOMPARE(names[2], QString("d0/f0.txt"));
    }

    void failures_look_like_failures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("phase");   // the phase label after the end
        QTest::addColumn<QString>("box");     // "kind/title" of the one box shown
        QTest::addColumn<QString>("line");    // a console line that must be there
        QTest::addColumn<QString>("absent");  // a text no console line may hold
        const QString gone = QStringLiteral("SOURCE NOT FOUND \u2022 ");
        QTest::newRow("backup with failed files")
            << "incremental" << "blocked" << "COMPLETED WITH ERRORS" << "warning/Backup"
            << "2 files failed; see the report" << "";
        QTest::newRow("zip that fails") << "zip" << "file as destination" << "FAILED" << "critical/Operation failed"
                                        << "ERROR during zip: " << "on the worker thread";
        QTest::newRow("compare of a missing source")
            << "compare" << "no source" << gone << "" << "Missing source: " << "";
        QTest::newRow("baseline of a missing source")
            << "baseline" << "no source" << gone << "" << "BASELINE complete: 0 files indexed" << "";
        QTest::newRow("backup of a missing source")
            << "incremental" << "no source" << gone << "warning/Backup" << gone << "backup complete";
        QTest::newRow("zip of a missing source")
            << "zip" << "no source" << gone << "warning/ZIP" << gone << "ZIP complete";
    }

    void failures_look_like_failures() {
        QFETCH(QString, kind);
        QFETCH(QString, setup);
        QFETCH(QString, phase);
        QFETCH(QString, box);
        QFETCH(QString, line);
        QFETCH(QString, absent);
        // GIVEN a source of three files and what makes the run fail
        make_catalogue();
        if (setup == "blocked") {
            // Folders where two copies must go: their rename into place fails.
            write_file(destination + "/Documents/d0/f0.txt/keep", "x");
            write_file(destination + "/Documents/d1/f1.txt/keep", "x");
        } else if (setup == "file as destination") {
            QVERIFY(QDir(destination).removeRecursively());
            write_file(destination, "a file, not a folder");
        } else if (setup == "no source") {
            QVERIFY(QDir(source_dir).removeRecursively());
        }
        if (phase.startsWith("SOURCE NOT FOUND")) phase += source_dir;
        open_window();
        // WHEN the operation runs
        if (kind == "incremental") w->run_incremental();
        else if (kind == "zip") w->run_zip();
        else if (kind == "compare") w->run_compare();
        else w->baseline();
        wait_for_end();
        // THEN it ends on its own phase, never "COMPLETE" or "CURRENT"
        QCOMPARE(w->monitor_phase->text(), phase);
        if (kind == "compare") {
            QCOMPARE(w->compare_summary->text(), phase);
            QCOMPARE(w->monitor_stats->text(), phase);
        }
        QVERIFY2(!lines_from(line).isEmpty(), qPrintable(w->console->toPlainText()));
        if (!absent.isEmpty()) QVERIFY2(!w->console->toPlainText().contains(absent), qPrintable(w->console->toPlainText()));
        QStringList shown;
        for (const auto &c : dialogs->calls) shown << c.kind + "/" + c.title;
        QCOMPARE(shown, box.isEmpty() ? QStringList() : QStringList{box});
        if (setup == "blocked") {
            // The box lists the errors and says where the full list is.
            const QString text = dialogs->calls[0].text;
            QVERIFY2(text.startsWith("2 files failed."), qPrintable(text));
            QVERIFY(text.contains(source_dir + "/d0/f0.txt: "));
            QVERIFY(text.contains(source_dir + "/d1/f1.txt: "));
            QVERIFY(text.contains("Reports page"));
            QCOMPARE((*w->last_report)["errors"].size(), std::size_t(2));
        }
        verify_idle();
    }

    void failure_box_shows_the_first_ten_errors() {
        // GIVEN twelve copies that will fail
        make_catalogue(12);
        for (int i = 0; i < 12; ++i) write_file(destination + QString("/Documents/d%1/f%2.txt/keep").arg(i % 7).arg(i), "x");
        open_window();
        // WHEN the backup runs
        w->run_incremental();
        wait_for_end();
        // THEN the console counts all twelve, the box lists ten
        QVERIFY(console_lines().contains("12 files failed; see the report"));
        const auto boxes = dialogs->of_kind("warning");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].text.count(source_dir + "/d"), 10);
        QVERIFY(boxes[0].text.contains("The first 10 errors:"));
        QCOMPARE(w->monitor_phase->text(), QString("COMPLETED WITH ERRORS"));
    }

    void backups_fill_report_and_preview() {
        // GIVEN a source never backed up
        make_catalogue();
        open_window();
        // WHEN backed up, changed, backed up again, then snapshotted
        w->run_incremental();
        QCOMPARE(w->status_label->text(), QString("INCREMENTAL RUNNING"));
        QVERIFY(w->fs_timer->isActive());  // the destination exists, so the sampler runs
        QVERIFY(!w->zip_button->isEnabled());
        wait_for_end();
        QCOMPARE(console_lines().last(), QString("Initial backup complete: 3 files copied, 3 new, 0 modified, 0 recovered"));
        QVERIFY(w->last_report);
        QCOMPARE(QString::fromStdString((*w->last_report)["phase"].get<std::string>()), QString("initial"));
        QCOMPARE(w->report_preview->toPlainText(), QString::fromStdString(qm::to_json_text(*w->last_report)));
        QCOMPARE(w->browser_root->text(), destination);
        QVERIFY(QFile::exists(destination + "/Documents/d2/f2.txt"));
        QCOMPARE(w->monitor_phase->text(), QString("COMPLETE"));
        verify_idle();

        write_file(source_dir + "/d0/f0.txt", "changed and longer");
        write_file(source_dir + "/extra.txt", "x");
        w->run_incremental();
        wait_for_end();
        QCOMPARE(console_lines().last(),
                 QString("Incremental backup complete: 2 files copied, 1 new, 1 modified, 0 recovered"));

        w->run_zip();
        QCOMPARE(w->status_label->text(), QString("ZIP RUNNING"));
        wait_for_end();
        // One completion line, the engine's, naming the archive and its files
        const QStringList zip_lines = console_lines().filter("ZIP complete");
        QCOMPARE(zip_lines.size(), 1);
        QVERIFY2(QRegularExpression("^ZIP complete: " + QRegularExpression::escape(destination) +
                                    "/Documents_\\d{8}_\\d{6}\\.zip \\(4 files\\)$")
                     .match(zip_lines[0])
                     .hasMatch(),
                 qPrintable(zip_lines[0]));
        QCOMPARE(console_lines().last(), zip_lines[0]);
        QCOMPARE(QString::fromStdString((*w->last_report)["mode"].get<std::string>()), QString("zip"));
        QCOMPARE(w->report_preview->toPlainText(), QString::fromStdString(qm::to_json_text(*w->last_report)));
        QVERIFY(w->report_preview->toPlainText().startsWith("{\n  \"schema\": \"quillmere.report/1\",\n  \"mode\": \"zip\""));
        verify_idle();
        QVERIFY(dialogs->calls.empty());
    }

    void cancelled_runs_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("phase");
        // Cancelled at once, the backup stops in its comparison (a cancelled event);
        // the snapshot stops while collecting files, which sends none.
        QTest::newRow("incremental") << "incremental" << "INCREMENTAL cancelled: completed work preserved" << "CANCELLED";
        QTest::newRow("zip while scanning") << "zip" << "ZIP cancelled: completed work preserved" << "CANCELLING SAFELY";
    }

    void cancelled_runs() {
        QFETCH(QString, kind);
        QFETCH(QString, line);
        QFETCH(QString, phase);
        make_catalogue();
        open_window();
        w->last_report = qm::Record{{"mode", "older"}};
        w->browser_root->setText("/elsewhere");
        // WHEN started and cancelled: the backup at once, the snapshot once it shows its scanning phase
        {
            WriteLock lock(qm::sql::connection(*db));
            kind == "zip" ? w->run_zip() : w->run_incremental();
            OperationWorker *job = w->worker;
            if (kind == "zip") {
                auto scanning = [](const QString &name, const qm::Record &payload) {
                    return name == "phase" && payload.value("phase", "") == "SCANNING FOR ZIP";
                };
                // The user's click, once the window has shown the scanning phase.
                connect(job, &OperationWorker::progress_event, w.get(),
                        [this, scanning](const QString &name, const qm::Record &payload) {
                            if (!scanning(name, payload)) return;
                            w->cancel_operation();
                            clicked.release();
                        });
                // Meanwhile the engine waits at that phase on the worker thread, long
                // enough for a window starved by a busy machine (connected
                // last, so the queued deliveries above are already posted).
                connect(job, &OperationWorker::progress_event, job,
                        [this, scanning](const QString &name, const qm::Record &payload) {
                            if (scanning(name, payload)) clicked.tryAcquire(1, 60000);
                        }, Qt::DirectConnection);
            } else {
                w->cancel_operation();
            }
        }
        wait_for_end();
        // THEN the cancelled report replaces the last one and the browser is refreshed all the same
        QCOMPARE(console_lines().last(), line);
        QCOMPARE((*w->last_report)["cancelled"].get<bool>(), true);
        QCOMPARE(QString::fromStdString((*w->last_report)["mode"].get<std::string>()), kind);
        QCOMPARE(w->browser_root->text(), destination);
        QCOMPARE(w->monitor_phase->text(), phase);
        QVERIFY(QDir(destination).entryList(QDir::Files | QDir::Hidden).isEmpty());  // no archive, no partial
        verify_idle();
    }

    void emptied_destination_leaves_browser_alone() {
        // GIVEN a backup started with a destination
        make_catalogue();
        open_window();
        w->browser_root->setText("/elsewhere");
        w->run_incremental();
        // WHEN the field is emptied before the result arrives
        w->destination_edit->clear();
        wait_for_end();
        // THEN the backup went where it was started, and the browser stays put
        QVERIFY(QFile::exists(destination + "/Documents/d0/f0.txt"));
        QCOMPARE(w->browser_root->text(), QString("/elsewhere"));
    }

    void second_start_refused() {
        // GIVEN a running baseline
        make_catalogue();
        open_window();
        w->baseline();
        const QString phase = w->monitor_phase->text();
        const QString current = w->monitor_current->text();
        fill_compare_table(*w, 2);
        // WHEN every other start is asked for
        w->run_incremental();
        w->run_zip();
        w->baseline();
        w->run_compare();
        // THEN each is refused with the same box and the monitor is untouched
        const auto boxes = dialogs->of_kind("information");
        QCOMPARE(boxes.size(), std::size_t(4));
        for (const auto &box : boxes) {
            QCOMPARE(box.title, QString("QuillMere"));
            QCOMPARE(box.text, QString("An operation is already running."));
        }
        QCOMPARE(w->monitor_phase->text(), phase);
        QCOMPARE(w->monitor_current->text(), current);
        QCOMPARE(w->status_label->text(), QString("BASELINE RUNNING"));
        // the Compare page was emptied before the refusal
        QCOMPARE(compare_row_count(*w), 0);
        QCOMPARE(w->compare_summary->text(), "COMPARING \u2022 " + source_dir);
        wait_for_end();
        QCOMPARE(console_lines().filter(" started: ").size(), 1);
    }

    void run_checks_data() {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("setup");  // "no set", "two sources", "no destination"
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString no_set_dest = "Select a backup set and destination.";
        QTest::newRow("baseline, no set") << "baseline" << "no set" << "Baseline"
                                          << "Select the source backup you want to baseline from the source list.";
        QTest::newRow("baseline, no source") << "baseline" << "two sources" << "Baseline"
                                             << "Select the source backup you want to baseline from the source list.";
        QTest::newRow("incremental, no set") << "incremental" << "no set" << "Backup" << no_set_dest;
        QTest::newRow("incremental, no destination") << "incremental" << "no destination" << "Backup" << no_set_dest;
        QTest::newRow("incremental, no source") << "incremental" << "two sources" << "Backup"
                                                << "Select the source backup you want to run from the source list.";
        QTest::newRow("zip, no set") << "zip" << "no set" << "Backup" << no_set_dest;
        QTest::newRow("zip, no destination") << "zip" << "no destination" << "Backup" << no_set_dest;
        QTest::newRow("zip, no source") << "zip" << "two sources" << "Backup"
                                        << "Select the source backup you want to ZIP from the source list.";
        QTest::newRow("compare, no set") << "compare" << "no set" << "Compare"
                                         << "Select the source backup you want to compare from the source list.";
        QTest::newRow("compare, no source") << "compare" << "two sources" << "Compare"
                                            << "Select the source backup you want to compare from the source list.";
    }

    void run_checks() {
        QFETCH(QString, slot);
        QFETCH(QString, setup);
        QFETCH(QString, title);
        QFETCH(QString, text);
        // GIVEN a window lacking one choice
        db = std::make_unique<qm::DatabaseManager>(bytes(root + "/data/quillmere.db"));
        if (setup != "no set") {
            set_id = db->create_backup_set("Home");
            QDir().mkpath(source_dir);
            db->add_source(set_id, bytes(source_dir));
            if (setup == "two sources") db->add_source(set_id, bytes(root + "/src"));
        }
        open_window();
        if (setup == "no destination") w->destination_edit->setText("   ");
        const QString summary = w->compare_summary->text();
        // WHEN the run is asked for
        if (slot == "baseline") w->baseline();
        if (slot == "incremental") w->run_incremental();
        if (slot == "zip") w->run_zip();
        if (slot == "compare") w->run_compare();
        // THEN one information box and nothing started
        QCOMPARE(dialogs->calls.size(), std::size_t(1));
        QCOMPARE(dialogs->calls[0].kind, QString("information"));
        QCOMPARE(dialogs->calls[0].title, title);
        QCOMPARE(dialogs->calls[0].text, text);
        QVERIFY(!w->worker);
        QCOMPARE(w->status_label->text(), QString("READY"));
        QCOMPARE(w->compare_summary->text(), summary);
        QVERIFY(!w->console->toPlainText().contains("started"));
    }

    void worker_failure_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("compare") << "compare";
        QTest::newRow("zip") << "zip";
    }

    void worker_failure() {
        QFETCH(QString, kind);
        // GIVEN an active source that has left the set behind the window's back
        make_catalogue();
        open_window();
        db->remove_source(source_id);
        const qm::Record before{{"mode", "earlier"}};
        w->last_report = before;
        // WHEN the operation runs
        kind == "zip" ? w->run_zip() : w->run_compare();
        wait_for_end();
        // THEN the console entry and the critical box; nothing else changes
        // (the reason itself, with no call context)
        const QString reason = "Selected source does not belong to the active backup set";
        QCOMPARE(lines_from("ERROR during " + kind + ":"), QStringList{"ERROR during " + kind + ": " + reason});
        QVERIFY(!w->console->toPlainText().contains("RequestError"));
        QCOMPARE(dialogs->calls.size(), std::size_t(1));
        QCOMPARE(dialogs->calls[0].kind, QString("critical"));
        QCOMPARE(dialogs->calls[0].title, QString("Operation failed"));
        QCOMPARE(dialogs->calls[0].text, kind + " failed: " + reason);
        QCOMPARE(*w->last_report, before);
        if (kind == "compare") {
            QCOMPARE(w->compare_summary->text(), "COMPARING \u2022 " + source_dir);
            QCOMPARE(compare_row_count(*w), 0);
        }
        QCOMPARE(w->monitor_phase->text(), QString("FAILED"));
        verify_idle();
    }

    void read_only_destination_is_warned_of_and_its_run_fails_plainly() {
        // GIVEN a destination on a read-only file system (root may mount one)
        make_catalogue();
        const QString mount = root + "/ro";
        QDir().mkpath(mount);
        if (::mount("tmpfs", QFile::encodeName(mount).constData(), "tmpfs", MS_RDONLY, "size=1m") != 0)
            QSKIP("a tmpfs cannot be mounted here");
        struct Unmount {
            QByteArray path;
            ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
        } unmount{QFile::encodeName(mount)};
        open_window();
        // WHEN it is chosen
        dialogs->directory_answers.push_back(mount);
        w->choose_destination();
        // THEN it is kept (it can still be read from), with a warning naming it and the cause
        const QString cause = "The destination " + mount + " cannot be written: Read-only file system";
        QCOMPARE(w->destination_edit->text(), mount);
        QCOMPARE(console_lines().last(), cause);
        auto warnings = dialogs->of_kind("warning");
        QCOMPARE(warnings.size(), std::size_t(1));
        QCOMPARE(warnings[0].title, QString("Backup Set"));
        QVERIFY2(warnings[0].text.startsWith(cause + "."), qPrintable(warnings[0].text));
        // WHEN a backup runs into it anyway
        w->run_incremental();
        wait_for_end();
        // THEN it fails with the folder and the cause, and no call trace
        const QString reason = mount + "/Documents: Read-only file system";
        QCOMPARE(console_lines().last(), "ERROR during incremental: " + reason);
        auto boxes = dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].text, "incremental failed: " + reason);
        QCOMPARE(w->monitor_phase->text(), QString("FAILED"));
        verify_idle();
    }

    void monitor_keeps_up_with_twenty_thousand_files() {
        // GIVEN 20,000 small files (in memory where the system has it: a
        // copy costs a disk flush each) and the window shown on the Backup
        // Sets page with the live monitor in view, where every event repaints
        QTemporaryDir shm(QDir("/dev/shm").exists() ? "/dev/shm/qm-test-XXXXXX" : tmp.path() + "/load-XXXXXX");
        QVERIFY(shm.isValid());
        source_dir = shm.path() + "/src/Documents";
        destination = shm.path() + "/backup";
        QDir().mkpath(destination);
        make_catalogue(20000);
        open_window();
        w->stack->setCurrentIndex(1);
        w->tabs->setCurrentIndex(1);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        MonitorProbe probe(w->monitor_stats);
        // WHEN the backup runs
        w->run_incremental();
        QVERIFY(w->worker);
        connect(
            w->worker.data(), &QThread::finished, w->worker.data(),
            [&probe] { QCoreApplication::postEvent(&probe, new QEvent(QEvent::User), Qt::HighEventPriority); },
            Qt::DirectConnection);
        QTRY_VERIFY_WITH_TIMEOUT(!w->worker, 120000);
        // THEN when the worker ended, the monitor was at most a few files behind it
        QVERIFY2(probe.shown >= 20000 - 3, qPrintable(QString("monitor showed %1 of 20000 files").arg(probe.shown)));
        // and every event and line was handled, in order, none dropped
        QVERIFY(w->monitor_stats->text().startsWith("Files: 20,000 / 20,000    Data: "));
        QCOMPARE(w->overall_progress->value(), 1000);
        QCOMPARE(w->monitor_phase->text(), QString("COMPLETE"));
        const QStringList lines = console_lines();
        QCOMPARE(lines.last(), QString("Initial backup complete: 20000 files copied, 20000 new, 0 modified, 0 recovered"));
        // The console holds the newest 20,000 lines under its note.
        QCOMPARE(lines.size(), MainWindow::CONSOLE_LINES + 1);
        QVERIFY(lines.first().contains("Older lines were dropped"));
        QVERIFY(lines.filter(QRegularExpression("^COPY ")).size() > 19000);
        QVERIFY(dialogs->calls.empty());
    }

    void closing_during_a_run_asks_first_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No: the run goes on") << false;
        QTest::newRow("Yes: cancelled, closed once stopped") << true;
    }

    void closing_during_a_run_asks_first() {
        QFETCH(bool, yes);
        // GIVEN a shown window whose backup of many files is held on its
        // worker thread after the fifth copy
        make_catalogue(400);
        open_window();
        w->show();
        dialogs->confirm_answers.push_back(yes);
        QSemaphore reached, go_on;
        auto finished = std::make_shared<std::atomic<int>>(0);
        {
            WriteLock lock(qm::sql::connection(*db));  // no copy before the hold is in place
            w->run_incremental();
            connect(
                w->worker.data(), &OperationWorker::progress_event, w->worker.data(),
                [&reached, &go_on, finished](const QString &name, const qm::Record &) {
                    if (name != "file_finished" || ++*finished != 5) return;
                    reached.release();
                    go_on.tryAcquire(1, 30000);
                },
                Qt::DirectConnection);
        }
        QVERIFY(reached.tryAcquire(1, 30000));
        // WHEN the window is closed
        QVERIFY(!w->close());
        // THEN it asked, and stays open while the worker runs
        const auto asks = dialogs->of_kind("confirm");
        QCOMPARE(asks.size(), std::size_t(1));
        QCOMPARE(asks[0].title, QString("Close QuillMere"));
        QVERIFY2(asks[0].text.startsWith("INCREMENTAL is running. Cancel it and close the window?"),
                 qPrintable(asks[0].text));
        QVERIFY(w->isVisible());
        QVERIFY(w->operation_running());
        QCOMPARE(w->worker->cancel_requested(), yes);
        go_on.release();
        wait_for_end();
        if (!yes) {
            // the run ended as usual and the window is still there
            QVERIFY(w->isVisible());
            QVERIFY(console_lines().contains("Initial backup complete: 400 files copied, 400 new, 0 modified, 0 recovered"));
            return;
        }
        // the window closed once the worker had stopped, asking nothing more,
        // and the run ended as a cancelled one does: no partial file, and
        // what was copied is recorded
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 30000);
        QCOMPARE(dialogs->of_kind("confirm").size(), std::size_t(1));
        QVERIFY(console_lines().contains("INCREMENTAL cancelled: completed work preserved"));
        QDirIterator partials(destination, QStringList{"*.quillmere-partial"}, QDir::Files | QDir::Hidden,
                              QDirIterator::Subdirectories);
        QVERIFY(!partials.hasNext());
        QDirIterator copies(destination, QDir::Files, QDirIterator::Subdirectories);
        int copied = 0;
        while (copies.hasNext()) copies.next(), ++copied;
        QVERIFY(copied >= 5 && copied < 400);
        const auto recorded = qm::sql::query(qm::sql::connection(*db), "SELECT COUNT(*) AS n FROM files WHERE status = 'BACKED_UP'");
        QCOMPARE(recorded.at(0)["n"].get<int>(), copied);
    }
};

QTEST_MAIN(TestOperations)
#include "test_operations.moc"
