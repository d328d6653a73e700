// The operation worker: one engine run per thread, callbacks turned into
// queued signals, the comparison reshaped for the table, failures as text.
#include "gui/workers.h"

#include <cxxabi.h>

#include <QMetaMethod>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>

#include <QMetaMethod>

#include "common/errors.h"
#include "core/engine/backup_engine.h"
#include "database/manager.h"
#include "database/run_history.h"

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
    const std::string started_at = qm::now_iso();
    std::string stage = "DatabaseManager::DatabaseManager (" + db_path + ")";
    try {
        db = std::make_unique<qm::DatabaseManager>(db_path);
        qm::BackupEngine engine(
            *db,
            [this](const std::string &line) {
                _deliver(false, line, Record());
                if (isSignalConnected(QMetaMethod::fromSignal(&OperationWorker::log_line))) emit log_line(text_of(line));
            },
            [this](const std::string &name, Record payload) { _progress(name, std::move(payload)); },
            [this] { return _cancel.load(); });
        engine.space_short = [this](std::int64_t free_bytes, std::int64_t needed) { _ask_space(free_bytes, needed); };
        Record result = _dispatch(engine, stage);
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
        // A repair is a verify in the history; an archive's restore belongs to
        // no set and has no row.
        if (db && kind && qm::has_history_row(*kind) && !qm::catalogue_busy(error)) {
            try {
                qm::record_failed_run(*db, set_id, qm::operation_name(qm::history_kind(*kind)), started_at,
                                      error.what());
            } catch (const std::exception &) {
                // Nothing more to do: the failure itself reaches the window below.
            }
        }
        emit failed(operation, failure_text(operation, stage, error));
    } catch (...) {
        emit failed(operation, failure_text(operation, stage, std::runtime_error("unknown failure")));
    }
    // The operations commit their own work; whatever a failed one left open is discarded.
    if (db) {
        try {
            db->close();
        } catch (...) {
        }
    }
}

Record OperationWorker::_dispatch(qm::BackupEngine &engine, std::string &stage) {
    using qm::OperationKind;
    const std::string target = destination.value_or(std::string());
    if (kind) {
        switch (*kind) {
        case OperationKind::baseline:
            stage = "BackupEngine::generate_baseline";
            return engine.generate_baseline(set_id, source_id);
        case OperationKind::compare: {
            stage = "BackupEngine::compare_rows";
            auto rows = std::make_shared<const qm::CompareRows>(engine.compare_rows(set_id, source_id));
            stage = "OperationWorker::compare_result";
            if (!isSignalConnected(QMetaMethod::fromSignal(&OperationWorker::compare_rows_ready)))
                return rows->to_record();
            Record result = rows->to_record(false);
            emit compare_rows_ready(std::move(rows));
            return result;
        }
        case OperationKind::incremental:
            // Interactive backups never compute digests.
            stage = "BackupEngine::run_incremental";
            return engine.run_incremental(set_id, target, false, source_id);
        case OperationKind::zip:
            stage = "BackupEngine::run_zip";
            return engine.run_zip(set_id, target, source_id);
        case OperationKind::verify:
        case OperationKind::repair:
            stage = "BackupEngine::run_verify";
            return engine.run_verify(set_id, target, source_id, kind == OperationKind::repair);
        case OperationKind::restore:
            stage = "BackupEngine::run_restore";
            return engine.run_restore(set_id, target, source_id, restore_target, restore_options);
        case OperationKind::restore_zip:
            stage = "BackupEngine::run_restore_zip";
            return engine.run_restore_zip(target, restore_target, restore_options);
        }
    }
    stage = "OperationWorker::run (dispatch)";
    throw qm::AppError("Unknown operation: " + operation.toStdString());
}

Record OperationWorker::compare_result(const Record &comparison) {
    static const char *const groups[] = {"new", "modified", "missing", "unchanged"};
    Record result = Record::object();
    Record rows = Record::array();
    for (const char *group : groups) {
        const std::string status = QString::fromLatin1(group).toUpper().toStdString();
        auto bucket = comparison.find(group);
        if (bucket == comparison.end() || !bucket->is_array()) continue;
        for (const Record &entry : *bucket) {
            std::string source_path;
            auto source = entry.find("source");
            if (source != entry.end() && source->is_object()) {
                auto path = source->find("source_path");
                if (path != source->end() && path->is_string()) source_path = path->get<std::string>();
            }
            std::string relative;
            auto rel = entry.find("relative_path");
            if (rel != entry.end() && rel->is_string()) relative = rel->get<std::string>();
            rows.push_back(Record::array({status, source_path, relative}));
        }
    }
    result["rows"] = std::move(rows);
    for (const char *group : groups) {
        auto bucket = comparison.find(group);
        result[group] = (bucket != comparison.end() && bucket->is_array()) ? bucket->size() : 0;
    }
    auto errors = comparison.find("errors");
    result["errors"] = (errors != comparison.end() && errors->is_array()) ? *errors : Record::array();
    auto cancelled = comparison.find("cancelled");
    result["cancelled"] = cancelled != comparison.end() && cancelled->is_boolean() && cancelled->get<bool>();
    return result;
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
