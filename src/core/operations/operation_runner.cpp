// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/operations/operation_runner.h"

#include <utility>

#include "common/errors.h"
#include "database/run_history.h"

namespace qm {

OperationRunner::OperationRunner(DatabaseManager &db, OperationRequest request)
    : db_(db), request_(std::move(request)), started_at_(now_iso()) {}

// Maps each kind to the engine method that run() calls for it, for a failure's call context;
// verify and repair share run_verify, and the last return is reached only by a value outside the
// listed cases.
const char *OperationRunner::engine_call(OperationKind kind) {
    switch (kind) {
    case OperationKind::baseline:
        return "BackupEngine::generate_baseline";
    case OperationKind::compare:
        return "BackupEngine::compare_rows";
    case OperationKind::incremental:
        return "BackupEngine::run_incremental";
    case OperationKind::zip:
        return "BackupEngine::run_zip";
    case OperationKind::verify:
    case OperationKind::repair:
        return "BackupEngine::run_verify";
    case OperationKind::restore:
        return "BackupEngine::run_restore";
    case OperationKind::restore_zip:
        return "BackupEngine::run_restore_zip";
    }
    return "BackupEngine";
}

RunResult OperationRunner::run(const RunHooks &hooks) {
    const OperationRequest &r = request_;
    // A fresh engine per run, wired to the caller's log, progress and cancel callbacks; the
    // short-of-room question is set on it before any engine call.
    BackupEngine engine(db_, hooks.log, hooks.progress, hooks.cancel_requested);
    engine.space_short = hooks.space_short;
    RunResult out;
    switch (r.kind) {
    case OperationKind::baseline:
        out.record = engine.generate_baseline(r.set_id, r.source_id);
        break;
    case OperationKind::compare:
        // A million files as one record would take gigabytes: the rows stay
        // compact, or go out as text while they are formed.
        if (hooks.compare_text) {
            out.record = engine.compare_text(r.set_id, r.source_id, hooks.compare_text);
        } else {
            // The rows are shared as const: the record is built from them and the same rows go
            // back in compare_rows.
            auto rows = std::make_shared<const CompareRows>(engine.compare_rows(r.set_id, r.source_id));
            out.record = rows->to_record(false);
            out.compare_rows = std::move(rows);
        }
        break;
    case OperationKind::incremental:
        out.record = engine.run_incremental(r.set_id, r.destination, r.verify, r.source_id);
        break;
    case OperationKind::zip:
        out.record = engine.run_zip(r.set_id, r.destination, r.source_id);
        break;
    case OperationKind::verify:
    case OperationKind::repair:
        // Repair is a verify run with its last argument true.
        out.record = engine.run_verify(r.set_id, r.destination, r.source_id, r.kind == OperationKind::repair);
        break;
    case OperationKind::restore:
        out.record = engine.run_restore(r.set_id, r.destination, r.source_id, r.restore_target, r.restore);
        break;
    case OperationKind::restore_zip:
        // An archive's restore takes no set or source: only the archive path, the target and the
        // options.
        out.record = engine.run_restore_zip(r.destination, r.restore_target, r.restore);
        break;
    }
    // A source that the engine found missing marks the ending for any kind; otherwise the ending
    // keeps its default.
    if (engine.source_missing()) out.ending = {RunFailure::source_missing, *engine.source_missing()};
    return out;
}

void OperationRunner::record_failure(const std::exception &error) noexcept {
    if (!has_history_row(request_.kind)) return;
    // The engine rolled its own writes back; the history still keeps the
    // failure, so a timer's missed backup shows up in the status.
    const std::string mode = operation_name(history_kind(request_.kind));
    // A busy catalogue sends the row to the queue for later; otherwise it is written now. If
    // writing throws and that error shows the catalogue busy, the row is queued instead, still
    // with the first error's text; any other error of writing or queuing is swallowed, since
    // nothing may leave this noexcept method.
    try {
        if (catalogue_busy(error)) queue_failed_run(db_, request_.set_id, mode, started_at_, error.what());
        else record_failed_run(db_, request_.set_id, mode, started_at_, error.what());
    } catch (const std::exception &again) {
        try {
            if (catalogue_busy(again)) queue_failed_run(db_, request_.set_id, mode, started_at_, error.what());
        } catch (const std::exception &) {
            // The original error is the one to report.
        }
    }
}

namespace {

std::string counted(std::int64_t n, const char *what) { return std::to_string(n) + " " + what; }

std::string compare_line(const Record &counts) {
    // For counts 2, 0, 1 and 10 this gives "Compare: 2 new, 0 modified, 1 missing, 10 unchanged".
    return "Compare: " + counted(count_field(counts, "new"), "new") + ", " +
           counted(count_field(counts, "modified"), "modified") + ", " +
           counted(count_field(counts, "missing"), "missing") + ", " +
           counted(count_field(counts, "unchanged"), "unchanged");
}

// Copies an interrupted run left complete, taken as done and not copied:
// told apart, and only when there are any, so every other run's line stays.
std::string in_place(const Record &report) {
    const std::int64_t found = count_field(report, "files_in_place");
    return found > 0 ? ", " + counted(found, "found in place") : std::string();
}

std::string backup_line(const Record &report) {
    // Only the phase "initial" changes the first words; any other phase reads as incremental.
    const bool initial = text_field(report, "phase") == "initial";
    return std::string(initial ? "Initial backup" : "Incremental backup") +
           " complete: " + counted(count_field(report, "files_copied"), "files copied") + ", " +
           counted(count_field(report, "files_new"), "new") + ", " +
           counted(count_field(report, "files_modified"), "modified") + ", " +
           counted(count_field(report, "files_recovered"), "recovered") + in_place(report);
}

std::optional<std::string> window_summary(OperationKind kind, const Record &result, const RunEnding &ending) {
    // Order matters: compare is answered first, kinds other than incremental and zip get no window
    // line, and a cancelled run is reported before a missing source, while terminal_summary checks
    // the missing source before cancellation.
    if (kind == OperationKind::compare) return compare_line(result);
    if (kind != OperationKind::incremental && kind != OperationKind::zip) return std::nullopt;
    std::string upper = operation_name(kind);
    // Only ASCII lower-case letters are raised; every other character stays as it is.
    for (char &c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (was_cancelled(result)) return upper + " cancelled: completed work preserved";
    // Nothing was copied because there was nothing to read: never "complete".
    if (ending.failure == RunFailure::source_missing)
        return "SOURCE NOT FOUND \u2022 " + ending.missing_source + ": nothing was backed up";
    if (kind == OperationKind::incremental) return backup_line(result);
    // A snapshot's completion line ("ZIP complete: {archive} (N files)") comes from the engine.
    if (!has_archive(result)) return "ZIP failed: no archive was written";
    return std::nullopt;
}

std::optional<std::string> terminal_summary(OperationKind kind, const Record &result, const RunEnding &ending,
                                            const Record &compared) {
    const std::int64_t failed = error_count(result);
    // The error suffix appears only when errors were counted, e.g. ", 3 errors".
    const std::string failures = failed ? ", " + counted(failed, "errors") : std::string();
    if (kind == OperationKind::compare) {
        // Rows returned by the run put the counts in the result itself; a streamed comparison's
        // come from `compared`. With neither, the comparison falls through and gets a line only
        // when errors were counted.
        const Record &counts = result.contains("new") ? result : compared;
        if (!counts.empty() && !counts.is_null()) return compare_line(counts) + failures;
    }
    if ((kind == OperationKind::incremental || kind == OperationKind::zip) &&
        ending.failure == RunFailure::source_missing)
        return "SOURCE NOT FOUND: " + ending.missing_source + "; nothing was backed up";
    if (kind == OperationKind::incremental) {
        if (was_cancelled(result))
            return "Backup cancelled: " + counted(count_field(result, "files_copied"), "files copied") + failures;
        return backup_line(result) + failures;
    }
    // Every other kind, and a zip run whose source was found, gets a line only when it counted
    // errors.
    if (failed) return counted(failed, "errors") + ": see \"errors\" in the result";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> summary_text(OperationKind kind, const Record &result, const RunEnding &ending,
                                        SummaryStyle style, const Record &compared) {
    return style == SummaryStyle::window ? window_summary(kind, result, ending)
                                         : terminal_summary(kind, result, ending, compared);
}

}  // namespace qm
