// SPDX-License-Identifier: GPL-3.0-or-later
// Operation control (run checks, start, cancel, the worker's result, failure
// and end) and the Compare page.
#include <algorithm>
#include <exception>
#include <utility>

#include <sys/stat.h>

#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "common/errors.h"
#include "common/json_text.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "core/operations/operation_runner.h"
#include "common/record_fields.h"
#include "gui/compare_table_model.h"
#include "gui/main_window.h"
#include "gui/workers.h"
#include "transport/json_io.h"

namespace {

const QString BULLET = QStringLiteral(" \u2022 ");

bool present(const std::optional<std::int64_t> &id) { return id && *id != 0; }

QString commas(std::int64_t n) { return QString::fromStdString(qm::with_commas(n)); }

QString text(const std::string &bytes) { return QString::fromStdString(bytes); }

// The result's error texts, as the engine wrote them.
QStringList errors_in(const qm::Record &result) {
    QStringList out;
    for (const std::string &error : qm::error_texts(result)) out << text(error);
    return out;
}

// The path of a source folder the engine did not find, if that is what happened.
std::optional<QString> missing_source(const qm::RunEnding &ending) {
    if (ending.failure != qm::RunFailure::source_missing) return std::nullopt;
    return text(ending.missing_source);
}

}  // namespace

QWidget *MainWindow::page_compare() {
    auto *page = new QWidget;
    auto *layout = page_frame(page, "Compare Selected Source vs Manifest");
    compare_summary = new QLabel("Select a source, then compare it against the stored manifest.");
    compare_summary->setTextFormat(Qt::PlainText);  // carries the source path
    compare_summary->setWordWrap(true);
    layout->addWidget(compare_summary);
    auto *button = new QPushButton("Compare Selected Source");
    connect(button, &QPushButton::clicked, this, &MainWindow::run_compare);
    layout->addWidget(button);
    compare_model = new CompareTableModel(page);
    compare_table = new QTableView;
    compare_table->setModel(compare_model);
    // A result to read and copy from, not to edit.
    compare_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    compare_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    // Every row one height, never measured: a million rows must not be
    // visited to show the first screen.
    compare_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Room for a typical source folder; sizing to contents would walk every row.
    compare_table->setColumnWidth(0, 120);
    compare_table->setColumnWidth(1, 340);
    layout->addWidget(compare_table, 1);
    return page;
}

// ---- Run requests ----

namespace {
QString trimmed_destination(const QLineEdit *edit) { return edit ? edit->text().trimmed() : QString(); }

// A restore target may not exist yet: its filesystem is the one of the
// nearest folder above it that does.
QString existing_folder(std::string path) {
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0 && path.find('/') != std::string::npos && path != "/")
        path = qm::parent_path(path);
    return QFile::decodeName(QByteArray::fromStdString(path));
}
}  // namespace

void MainWindow::baseline() {
    const auto set = current_set_id();
    const auto source = current_source_id();
    if (!present(set) || !present(source)) {
        dialogs->information("Baseline", "Select the source backup you want to baseline from the source list.");
        return;
    }
    start_operation("baseline", *set, std::nullopt, source);
}

void MainWindow::run_incremental() { start_writing_operation("incremental", "run"); }

void MainWindow::run_zip() { start_writing_operation("zip", "ZIP"); }

// Both writing operations need a set, a destination and a source; `verb`
// names the action in the no-source message.
void MainWindow::start_writing_operation(const QString &kind, const QString &verb) {
    const auto set = current_set_id();
    const QString destination = trimmed_destination(destination_edit);
    if (!present(set) || destination.isEmpty()) {
        dialogs->information("Backup", "Select a backup set and destination.");
        return;
    }
    const auto source = current_source_id();
    if (!present(source)) {
        dialogs->information("Backup", "Select the source backup you want to " + verb + " from the source list.");
        return;
    }
    start_operation(kind, *set, destination, source);
}

void MainWindow::run_compare() {
    const auto set = current_set_id();
    const auto source = current_source_id();
    if (!present(set) || !present(source)) {
        dialogs->information("Compare", "Select the source backup you want to compare from the source list.");
        return;
    }
    pending_compare_rows_.reset();
    compare_model->set_rows(nullptr);
    compare_summary->setText("COMPARING" + BULLET + current_source_path());
    start_operation("compare", *set, std::nullopt, source);
}

// ---- Start and cancel ----

void MainWindow::start_operation(const QString &kind, std::int64_t set_id, const std::optional<QString> &destination,
                                 std::optional<std::int64_t> source_id) {
    // A worker whose end has not been handled yet still counts: its result and
    // finished signals are on their way and belong to it, not to a new run.
    if (operation_running() || worker) {
        dialogs->information("QuillMere", "An operation is already running.");
        return;
    }
    reset_monitor();
    end_phase_.reset();
    operation_source_path_ = current_source_path();
    run_clock_.start();
    const QString upper = kind.toUpper();
    status_label->setText(upper + " RUNNING");
    if (monitor_phase) monitor_phase->setText(upper);
    if (incremental_button) incremental_button->setEnabled(false);
    if (zip_button) zip_button->setEnabled(false);
    if (verify_button) verify_button->setEnabled(false);
    if (cancel_button) cancel_button->setEnabled(true);
    set_editing_enabled(false);

    const bool has_destination = destination && !destination->isEmpty();
    std::optional<std::string> target;
    if (has_destination) target = QFile::encodeName(*destination).toStdString();
    // A restore names its folder or archive in bytes: a name that is not
    // UTF-8 would not survive the way through QString.
    const std::optional<PendingRestore> restore = std::exchange(pending_restore, std::nullopt);
    if (restore) target = restore->from;
    auto *job = new OperationWorker(db.db_path, kind, set_id, target, source_id, this);
    if (restore) {
        job->restore_target = restore->target;
        job->restore_options = restore->options;
    }
    worker = job;
    // Events and console lines come in batches, in the order the engine
    // produced them; the result, failure and end handlers take what is left
    // of the last batch first, so the order of everything stays as sent.
    connect(job, &OperationWorker::batch_ready, this, &MainWindow::on_worker_batch);
    connect(job, &OperationWorker::compare_rows_ready, this,
            [this](CompareRowsPtr rows) { pending_compare_rows_ = std::move(rows); });
    connect(job, &OperationWorker::result_ready, this, &MainWindow::on_operation_result);
    connect(job, &OperationWorker::failed, this, &MainWindow::on_operation_failed);
    if (job->kind == qm::OperationKind::incremental)
        connect(job, &OperationWorker::space_short, this, &MainWindow::on_space_short);
    connect(job, &QThread::finished, this, &MainWindow::on_worker_finished);

    // A restore grows its target, not the backup it reads.
    if (restore) start_destination_monitor(existing_folder(restore->target));
    else if (has_destination) start_destination_monitor(*destination);
    log(QStringLiteral("%1 started: %2").arg(upper, current_source_path()));
    job->start();
}

void MainWindow::cancel_operation() {
    if (!operation_running()) return;
    status_label->setText("CANCELLING...");
    if (monitor_phase) monitor_phase->setText("CANCELLING SAFELY");
    if (cancel_button) cancel_button->setEnabled(false);
    worker->request_cancel();
    log("Cancellation requested; current partial file will be removed.");
}

// ---- Worker results ----

const int MainWindow::DELIVERY_MS = 40;

// The worker announces the first item of each batch; the batch is taken now,
// or when DELIVERY_MS have passed since the last pass (everything that came
// meanwhile rides along), so the monitor is never more than that behind.
void MainWindow::on_worker_batch() {
    auto *from = qobject_cast<OperationWorker *>(sender());
    if (from != worker.data()) {
        deliver_batch(from);
        return;
    }
    const qint64 since = last_delivery_.isValid() ? last_delivery_.elapsed() : DELIVERY_MS;
    if (since >= DELIVERY_MS || (from && from->finishing()))
        deliver_batch(from);
    else if (!delivery_timer_->isActive())
        delivery_timer_->start(static_cast<int>(DELIVERY_MS - since));
}

void MainWindow::deliver_batch(OperationWorker *from) {
    if (!from) return;
    std::vector<OperationWorker::Delivery> items = from->take_batch();
    last_delivery_.start();
    if (items.empty()) return;
    for (const auto &item : items) {
        if (item.is_event)
            apply_worker_event(item.text, item.payload);
        else
            log(QString::fromStdString(item.text));
    }
    flush_monitor();
}

void MainWindow::on_operation_result(const QString &kind, const qm::Record &result) {
    using qm::OperationKind;
    auto *from = qobject_cast<OperationWorker *>(sender());
    deliver_batch(from);
    const qm::RunEnding ending = from ? from->ending() : qm::RunEnding();
    const auto op = qm::operation_kind(kind.toStdString());
    announce_run_end(op, false, qm::was_cancelled(result), qm::error_count(result));
    // A worker only sends the results of the operations it knows.
    if (!op) return;
    switch (*op) {
    case OperationKind::baseline:
        on_baseline_result(result, ending);
        break;
    case OperationKind::compare:
        on_compare_result(result, ending);
        break;
    case OperationKind::verify:
    case OperationKind::repair:
        on_verify_result(*op, result);
        break;
    case OperationKind::restore:
    case OperationKind::restore_zip:
        on_restore_result(result);
        break;
    case OperationKind::incremental:
    case OperationKind::zip:
        on_backup_result(*op, result, ending);
        break;
    }
}

void MainWindow::on_baseline_result(const qm::Record &result, const qm::RunEnding &ending) {
    // The manifest belongs to the set selected now, which may differ from the one that ran.
    const auto set = current_set_id();
    try {
        if (!present(set)) throw qm::RequestError("No backup set is selected; the manifest was not exported.");
        const std::string path = qm::baseline_manifest_path(paths, *set);
        qm::write_manifest(db, *set, path);
        log("Manifest exported: " + QFile::decodeName(QByteArray::fromStdString(path)));
    } catch (const std::exception &e) {
        dialogs->critical("Baseline", QString::fromStdString(e.what()));
        return;
    }
    // The engine's own line ("BASELINE complete: N files indexed", or
    // cancelled) is in the console already; saying it again reads as a second run.
    // A folder that was not there would hide behind an empty "complete".
    if (!qm::was_cancelled(result) && ending.failure == qm::RunFailure::source_missing)
        end_phase_ = "SOURCE NOT FOUND" + BULLET + operation_source_path_;
}

void MainWindow::on_compare_result(const qm::Record &result, const qm::RunEnding &ending) {
    // The worker sends the rows apart, compact; a result that carries its
    // own rows (triples of texts) shows those.
    std::shared_ptr<const qm::CompareRows> rows = std::exchange(pending_compare_rows_, nullptr);
    if (result.contains("rows")) rows = std::make_shared<const qm::CompareRows>(qm::CompareRows::from_record(result));
    compare_model->set_rows(std::move(rows));

    const auto fresh = qm::count_field(result, "new");
    const auto modified = qm::count_field(result, "modified");
    const auto missing = qm::count_field(result, "missing");
    const auto unchanged = qm::count_field(result, "unchanged");
    const QStringList errors = errors_in(result);
    const std::optional<QString> not_found = missing_source(ending);
    QString summary;
    if (not_found) {
        // Nothing was compared: never "CURRENT".
        summary = "SOURCE NOT FOUND" + BULLET + *not_found;
        end_phase_ = summary;
    } else if (qm::was_cancelled(result)) {
        summary = "COMPARE CANCELLED" + BULLET + commas(fresh + modified + missing + unchanged) + " records examined" +
                  BULLET + commas(fresh) + " new" + BULLET + commas(modified) + " modified" + BULLET +
                  commas(missing) + " missing" + BULLET + commas(unchanged) + " unchanged";
    } else if (fresh == 0 && modified == 0 && missing == 0) {
        summary = "CURRENT" + BULLET + commas(unchanged) + " files unchanged" + BULLET + "no differences found";
    } else {
        summary = "DIFFERENCES FOUND" + BULLET + commas(fresh) + " new" + BULLET + commas(modified) + " modified" +
                  BULLET + commas(missing) + " missing" + BULLET + commas(unchanged) + " unchanged";
    }
    compare_summary->setText(summary);
    if (monitor_phase) monitor_phase->setText(not_found ? summary : QStringLiteral("COMPARE COMPLETE"));
    if (monitor_stats) monitor_stats->setText(summary);
    if (auto line = qm::summary_text(qm::OperationKind::compare, result, ending, qm::SummaryStyle::window))
        log(text(*line));
    for (const QString &error : errors) log(error);
}

void MainWindow::on_backup_result(qm::OperationKind kind, const qm::Record &result, const qm::RunEnding &ending) {
    last_report = result;
    if (report_preview) report_preview->setPlainText(QString::fromStdString(qm::to_json_text(result)));
    if (auto line = qm::summary_text(kind, result, ending, qm::SummaryStyle::window)) log(text(*line));

    const QString destination = trimmed_destination(destination_edit);
    if (!destination.isEmpty() && browser_root) {
        browser_root->setText(destination);
        refresh_browser();
    }
    report_run_errors(kind, result, ending);
}

// A run whose report lists errors must not look like a clean one: its own
// phase, a console line, and a box with the first errors.
void MainWindow::report_run_errors(qm::OperationKind kind, const qm::Record &result, const qm::RunEnding &ending) {
    const QStringList errors = errors_in(result);
    const std::optional<QString> not_found = missing_source(ending);
    const bool no_archive = !qm::has_archive(result);
    if (not_found)
        end_phase_ = "SOURCE NOT FOUND" + BULLET + *not_found;
    else if (kind == qm::OperationKind::zip && no_archive && !qm::was_cancelled(result))
        end_phase_ = QStringLiteral("FAILED");
    else if (!errors.isEmpty())
        end_phase_ = QStringLiteral("COMPLETED WITH ERRORS");
    if (errors.isEmpty()) return;

    const auto failed_files = errors.size() - (not_found ? 1 : 0);
    if (failed_files > 0) log(QStringLiteral("%1 files failed; see the report").arg(failed_files));
    const int shown = std::min<int>(int(errors.size()), 10);
    QString text = failed_files > 0 ? QStringLiteral("%1 files failed.").arg(failed_files)
                                    : QStringLiteral("The source folder was not found.");
    text += errors.size() > shown ? QStringLiteral("\n\nThe first %1 errors:\n").arg(shown)
                                  : QStringLiteral("\n\nErrors:\n");
    for (int i = 0; i < shown; ++i) text += errors[i] + "\n";
    text += QStringLiteral("\nThe full list is in the run report on the Reports page.");
    dialogs->warning(kind == qm::OperationKind::zip ? QStringLiteral("ZIP") : QStringLiteral("Backup"), text);
}

void MainWindow::on_operation_failed(const QString &kind, const QString &text) {
    deliver_batch(qobject_cast<OperationWorker *>(sender()));
    // A failed run never ends on "COMPLETE".
    end_phase_ = QStringLiteral("FAILED");
    announce_run_end(qm::operation_kind(kind.toStdString()), true, false, 0);
    // The user gets the reason; the call context is for a bug report.
    const QString reason = OperationWorker::failure_reason(text);
    qWarning("%s", qPrintable(text));
    log("ERROR during " + kind + ": " + reason);
    dialogs->critical("Operation failed", kind + " failed: " + reason);
}

void MainWindow::on_worker_finished() {
    // Only the worker in hand ends the operation; anything else is just released.
    auto *ended = qobject_cast<OperationWorker *>(sender());
    if (ended && ended != worker.data()) {
        ended->deleteLater();
        return;
    }
    deliver_batch(worker.data());
    fs_timer->stop();
    run_clock_.invalidate();
    if (monitor_phase) {
        const QString phase = monitor_phase->text();
        if (phase != QLatin1String("CANCELLED") && phase != QLatin1String("CANCELLING SAFELY"))
            monitor_phase->setText(end_phase_.value_or(QStringLiteral("COMPLETE")));
    }
    status_label->setText("READY");
    if (incremental_button) incremental_button->setEnabled(true);
    if (zip_button) zip_button->setEnabled(true);
    if (verify_button) verify_button->setEnabled(true);
    if (cancel_button) cancel_button->setEnabled(false);
    if (file_progress) file_progress->setValue(0);
    if (worker) worker->deleteLater();
    worker.clear();
    set_editing_enabled(true);
    if (close_when_stopped_) {
        // Nothing more starts: the user is closing the window.
        after_worker = nullptr;
        close();
        return;
    }
    // The run's history row is written by now.
    refresh_dashboard_status();
    refresh_run_list();
    if (after_worker) std::exchange(after_worker, nullptr)();
}
