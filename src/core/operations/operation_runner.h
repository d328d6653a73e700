// SPDX-License-Identifier: GPL-3.0-or-later
// Running one operation for either front end: the engine call for its kind,
// the history row of a run that failed, and the line that sums a run up.
// The front ends keep only what they show and how they wait.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.h"
#include "core/engine/backup_engine.h"
#include "core/engine/operation_kind.h"
#include "common/record_fields.h"
#include "core/scan/compare_rows.h"
#include "database/manager.h"

namespace qm {

// What one run works on.
struct OperationRequest {
    OperationKind kind = OperationKind::baseline;
    std::int64_t set_id = 0;  // none for restore-zip, which reads an archive only
    std::optional<std::int64_t> source_id;
    // The backup folder; the archive for restore-zip. Baselines and
    // comparisons read the source only.
    std::string destination;
    bool verify = false;  // an incremental backup that computes digests
    std::string restore_target;
    RestoreOptions restore;
};

// How a run reports and is stopped: the engine's three callbacks, the
// question when the destination is short of room, and where a comparison
// goes as text. Without compare_text a comparison comes back as its rows.
struct RunHooks {
    BackupEngine::LogFn log;
    BackupEngine::ProgressFn progress;
    BackupEngine::CancelFn cancel_requested;
    BackupEngine::SpaceFn space_short;
    std::function<void(std::string_view)> compare_text;
};

struct RunResult {
    // The engine's result. A comparison's holds no rows: they are in
    // compare_rows, or went out as text (then only errors and cancelled).
    Record record;
    RunEnding ending;
    std::shared_ptr<const CompareRows> compare_rows;
};

class OperationRunner {
public:
    // Notes the start time that a failed run's history row keeps.
    OperationRunner(DatabaseManager &db, OperationRequest request);

    // Runs the engine once on the request. Errors leave as they came; the
    // caller decides whether they failed the run (see record_failure).
    RunResult run(const RunHooks &hooks);

    // The history row of a run that failed with `error`: none for an
    // archive's restore, which belongs to no set. A catalogue that another
    // run holds takes the row later from a file of its own. Never throws:
    // the error itself is what the user must hear of.
    void record_failure(const std::exception &error) noexcept;

    // The engine call that a kind runs, for a failure's call context.
    static const char *engine_call(OperationKind kind);

    // Open to completion (a destination found, restore options read) until run().
    OperationRequest &request() { return request_; }
    const OperationRequest &request() const { return request_; }
    const std::string &started_at() const { return started_at_; }

private:
    DatabaseManager &db_;
    OperationRequest request_;
    std::string started_at_;
};

enum class SummaryStyle {
    terminal,  // counts of errors appended, in the command line's words
    window,    // the window's console; its errors follow on lines of their own
};

// The console line after a run of `kind` that returned its result, or none
// where the engine's own last line says it already. A comparison streamed as
// text carries no counts: they come from `compared` (its compare_summary
// event), and without them there is no line.
std::optional<std::string> summary_text(OperationKind kind, const Record &result, const RunEnding &ending,
                                        SummaryStyle style, const Record &compared = Record());

}  // namespace qm
