// SPDX-License-Identifier: GPL-3.0-or-later
// The operation worker: one engine run per thread, callbacks turned into
// queued signals, the comparison reshaped for the table, failures as text.
#include "gui/workers.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>

#include <QMetaMethod>

#include "common/errors.h"
#include "database/manager.h"

namespace {

// Events and lines the window may leave untaken before the run waits for it:
// at a few events per file, some thousands of files.
constexpr std::size_t MAX_WAITING = 8192;

// "qm::RequestError" -> "RequestError": the kind line stays short and readable.
std::string short_type_name(const std::exception &error) {
    const char *mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    const auto angle = name.find('<');
    const auto scope = name.rfind("::", angle);
    if (scope != std::string::npos) name.erase(0, scope + 2);
    return name;
}

QString text_of(const std::string &bytes) { return QString::fromStdString(bytes); }

}  // namespace

using qm::Record;

OperationWorker::OperationWorker(std::string db_path, QString operation, std::int64_t set_id,
                                 std::optional<std::string> destination, std::optional<std::int64_t> source_id,
                                 QObject *parent)
    : QThread(parent),
      db_path(std::move(db_path)),
      operation(std::move(operation)),
      kind(qm::operation_kind(this->operation.toStdString())),
      set_id(set_id),
      destination(std::move(destination)),
      source_id(source_id) {
    qRegisterMetaType<CompareRowsPtr>("CompareRowsPtr");
}

OperationWorker::~OperationWorker() {
    request_cancel();
    wait();
}

void OperationWorker::_progress(const std::string &name, Record payload) {
    // The per-item signals stay for listeners that want each event on its
    // own; forming them costs nothing when none is connected. The batch goes
    // first, so the window has the event before any such listener.
    const bool single = isSignalConnected(QMetaMethod::fromSignal(&OperationWorker::progress_event));
    if (!single) {
        _deliver(true, name, std::move(payload));
        return;
    }
    _deliver(true, name, payload);
    emit progress_event(text_of(name), payload);
}

void OperationWorker::_deliver(bool is_event, std::string text, Record payload) {
    if (!isSignalConnected(QMetaMethod::fromSignal(&OperationWorker::batch_ready))) return;
    bool first = false;
    std::size_t waiting = 0;
    {
        const std::lock_guard<std::mutex> lock(batch_mutex_);
        first = batch_.empty();
        batch_.push_back({is_event, std::move(text), std::move(payload)});
        waiting = batch_.size();
    }
    if (first) emit batch_ready();
    // A window that falls far behind (a starved or busy interface thread)
    // holds the run back instead of letting the backlog and its memory grow.
    if (waiting >= MAX_WAITING) _await_taken(MAX_WAITING / 2, std::chrono::seconds(5));
}

void OperationWorker::_await_taken(std::size_t limit, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(batch_mutex_);
    batch_taken_.wait_for(lock, patience, [&] { return batch_.size() <= limit || _cancel.load(); });
}

std::vector<OperationWorker::Delivery> OperationWorker::take_batch() {
    std::vector<Delivery> taken;
    {
        const std::lock_guard<std::mutex> lock(batch_mutex_);
        taken.swap(batch_);
    }
    batch_taken_.notify_all();
    return taken;
}

void OperationWorker::answer_space(bool go_on) {
    space_go_on_.store(go_on);
    space_answered_.release();
}

void OperationWorker::_ask_space(std::int64_t free_bytes, std::int64_t needed_bytes) {
    if (!isSignalConnected(QMetaMethod::fromSignal(&OperationWorker::space_short))) return;
    emit space_short(free_bytes, needed_bytes);
    // Waits for the answer, but a cancel request (the window closing) still
    // ends the wait, so the window never waits on a run that waits on it.
    while (!space_answered_.tryAcquire(1, 50))
        if (_cancel.load()) throw qm::BackupCancelled();
    if (!space_go_on_.load()) throw qm::BackupCancelled();
}

void OperationWorker::run() {
    std::unique_ptr<qm::DatabaseManager> db;
    std::optional<qm::OperationRunner> runner;
    std::string stage = "DatabaseManager::DatabaseManager (" + db_path + ")";
    try {
        db = std::make_unique<qm::DatabaseManager>(db_path);
        runner.emplace(*db, _request());
        qm::RunHooks hooks;
        hooks.log = [this](const std::string &line) {
            _deliver(false, line, Record());
            if (isSignalConnected(QMetaMethod::fromSignal(&OperationWorker::log_line))) emit log_line(text_of(line));
        };
        hooks.progress = [this](const std::string &name, Record payload) { _progress(name, std::move(payload)); };
        hooks.cancel_requested = [this] { return _cancel.load(); };
        hooks.space_short = [this](std::int64_t free_bytes, std::int64_t needed) { _ask_space(free_bytes, needed); };
        if (!kind) {
            stage = "OperationWorker::run (dispatch)";
            throw qm::AppError("Unknown operation: " + operation.toStdString());
        }
        stage = qm::OperationRunner::engine_call(*kind);
        qm::RunResult outcome = runner->run(hooks);
        Record result = std::move(outcome.record);
        if (outcome.compare_rows) {
            // Without a listener for the compact rows, the record carries them.
            if (isSignalConnected(QMetaMethod::fromSignal(&OperationWorker::compare_rows_ready)))
                emit compare_rows_ready(std::move(outcome.compare_rows));
            else
                result = outcome.compare_rows->to_record();
        }
        ending_ = std::move(outcome.ending);
        // The run ends when the window has everything it produced, so the
        // monitor is not left behind at the end (bounded: a window stuck in
        // a modal box must not hold the thread).
        finishing_ = true;
        emit batch_ready();
        _await_taken(0, std::chrono::seconds(2));
        emit result_ready(operation, result);
    } catch (const std::exception &error) {
        // The run's own transaction is rolled back by now; the history still
        // learns that it failed, before the window hears of it.
        if (runner && kind) runner->record_failure(error);
        emit failed(operation, failure_text(operation, stage, error));
    } catch (...) {
        emit failed(operation, failure_text(operation, stage, std::runtime_error("unknown failure")));
    }
    // The operations commit their own work; whatever a failed one left open is discarded.
    runner.reset();
    if (db) {
        try {
            db->close();
        } catch (...) {
        }
    }
}

qm::OperationRequest OperationWorker::_request() const {
    qm::OperationRequest request;
    request.kind = kind.value_or(qm::OperationKind::baseline);
    request.set_id = set_id;
    request.source_id = source_id;
    request.destination = destination.value_or(std::string());
    // Interactive backups never compute digests.
    request.verify = false;
    request.restore_target = restore_target;
    request.restore = restore_options;
    return request;
}

QString OperationWorker::failure_text(const QString &operation, const std::string &stage,
                                      const std::exception &error) {
    QStringList lines;
    lines << QStringLiteral("Operation \"%1\" failed on the worker thread").arg(operation);
    lines << QStringLiteral("  in OperationWorker::run");
    lines << QStringLiteral("  in %1").arg(text_of(stage));
    lines << QStringLiteral("%1: %2").arg(text_of(short_type_name(error)), text_of(error.what()));
    return lines.join(QLatin1Char('\n'));
}

QString OperationWorker::failure_reason(const QString &text) {
    // The message may hold line breaks of its own: it starts after the last
    // context line, behind its kind.
    const QString context = QStringLiteral("\n  in ");
    qsizetype start = text.lastIndexOf(context);
    start = start < 0 ? 0 : text.indexOf(QLatin1Char('\n'), start + 1) + 1;
    if (start <= 0) return text;
    const QString last = text.mid(start);
    const qsizetype colon = last.indexOf(QStringLiteral(": "));
    return colon < 0 ? last : last.mid(colon + 2);
}
