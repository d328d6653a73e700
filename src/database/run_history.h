// SPDX-License-Identifier: GPL-3.0-or-later
// Run history: one backup_runs row per operation, whatever its ending, and
// the reads behind the Reports list, "Save Last Report", the Dashboard and
// the history/report/status commands. The table has no source column, so
// runs are kept per set.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "database/manager.h"

namespace qm {

// The schema tag of the record stored for a run that failed with an error.
inline constexpr const char *FAILURE_SCHEMA = "quillmere.failure/1";

// Inserts the row of a finished (complete or cancelled) operation: the
// counts come from the result's keys, report_json is its JSON text. Runs on
// the caller's connection, inside its open transaction when there is one, so
// the row commits together with the run's own writes. Returns the row id.
std::int64_t record_run(DatabaseManager &db, std::int64_t set_id, const std::string &mode,
                        const std::string &started_at, const Record &result);

// The record stored for a run that ended with an error: schema, mode, set
// name, times, error and the error again as the one entry of `errors`.
Record failure_record(DatabaseManager &db, std::int64_t set_id, const std::string &mode,
                      const std::string &started_at, const std::string &error);

// Inserts the row of a run that failed; written after the run, in a
// transaction of its own. Returns the row id.
std::int64_t record_failed_run(DatabaseManager &db, std::int64_t set_id, const std::string &mode,
                               const std::string &started_at, const std::string &error);

// A run whose row cannot be written now (another run holds the
// catalogue's write lock) is kept in a file of its own in the folder
// `{catalogue}.pending` beside the catalogue, and written into the history
// by the next open that finds the write lock free. The row keeps the run's
// own end time. Throws SystemError when the file cannot be written.
void queue_run(const std::string &db_path, std::int64_t set_id, const std::string &mode,
               const std::string &started_at, const Record &result);
// The failure record of a run, queued as above.
void queue_failed_run(DatabaseManager &db, std::int64_t set_id, const std::string &mode,
                      const std::string &started_at, const std::string &error);
// Writes the queued runs into the history in one transaction and removes
// their files; does nothing, without waiting, while another connection
// holds the write lock. A run whose set is gone is dropped. Returns how many
// rows were written.
int write_queued_runs(DatabaseManager &db);
// The folder of queued runs of the catalogue at db_path.
std::string queued_runs_folder(const std::string &db_path);

// True for the catalogue's "database is locked": a failure row could not be
// written either, and trying would only add another busy wait.
bool catalogue_busy(const std::exception &error);

// One history line, as the Reports list and `quillmere-cli history` show it.
struct RunSummary {
    std::int64_t id = 0;
    std::int64_t set_id = 0;
    std::string set_name;
    std::string mode;
    std::string started_at;
    std::string ended_at;
    std::string outcome;  // "complete", "N errors", "cancelled" or "failed"
    std::int64_t files_copied = 0;
    std::int64_t bytes_copied = 0;
    std::int64_t errors = 0;

    Record to_record() const;  // keys in the order of the fields above
};

// Newest first; all sets when set_id is absent. A limit below 1 means none.
std::vector<RunSummary> run_history(DatabaseManager &db, std::optional<std::int64_t> set_id, int limit);

// The stored result of one run, parsed back byte for byte; absent when there
// is no such run or it holds no record.
std::optional<Record> stored_report(DatabaseManager &db, std::int64_t run_id);

// The report of the newest incremental or ZIP run of any set, failed runs
// left out: what "Save Last Report" means once the window has restarted.
std::optional<Record> latest_backup_report(DatabaseManager &db);

namespace sql {
class Statement;
}

// The end time of each set's newest incremental or ZIP run that neither
// failed nor was cancelled; one statement for any number of sets.
class LastSuccessQuery {
public:
    explicit LastSuccessQuery(DatabaseManager &db);
    ~LastSuccessQuery();
    // Absent when the set has no such run, or its end time is null.
    std::optional<std::string> of(std::int64_t set_id);

private:
    std::unique_ptr<sql::Statement> st_;
};

// Outcome text from a run's failure flag, cancellation and error count.
std::string run_outcome(bool failed, bool cancelled, std::int64_t errors);

}  // namespace qm
