// SPDX-License-Identifier: GPL-3.0-or-later
#include "database/run_history.h"

#include "common/errors.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "database/sqlite.h"

#include <dirent.h>
#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "common/fs.h"

namespace qm {

namespace {

// Tries the keys in the order given and returns the first one present that holds an integer; a key
// holding a string, float or null is passed over for the next key. With keys files_scanned,
// scanned, files_checked and a result of {"scanned": 12}, the first key is absent and the second
// gives 12; a result with none of them gives 0.
std::int64_t count_at(const Record &result, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        auto it = result.find(key);
        if (it == result.end()) continue;
        if (it->is_number_integer()) return it->get<std::int64_t>();
        if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    return 0;
}

// Opens no transaction of its own, so the row joins whatever transaction the caller has open on
// this connection. The default ended_at is taken when the call is made. Returns the new row's id.
std::int64_t insert_row(DatabaseManager &db, std::int64_t set_id, const std::string &mode,
                        const std::string &started_at, const Record &result, const std::string &ended_at = now_iso()) {
    // A verify names its faults as problems, or after a repair as the copies
    // it could not put right.
    auto errors = result.find("errors");
    // The first of these three keys that is present decides the count, even if it is not an array:
    // {"errors": "x", "problems": [a, b]} counts 0, not 2.
    if (errors == result.end()) errors = result.find("not_repairable");
    if (errors == result.end()) errors = result.find("problems");
    const std::int64_t error_count =
        errors != result.end() && errors->is_array() ? static_cast<std::int64_t>(errors->size()) : 0;
    sql::Statement st(sql::connection(db),
                      "INSERT INTO backup_runs (backup_set_id, mode, started_at, ended_at, files_scanned, files_new, "
                      "files_modified, files_unchanged, files_missing, bytes_copied, errors, report_json) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // Baseline summaries and the stored comparison name their counts without
    // the files_ prefix; a ZIP report counts bytes as bytes_processed, a
    // verify its files as files_checked, a restore its bytes as bytes_restored.
    st.bind(1, set_id)
        .bind(2, mode)
        .bind(3, started_at)
        .bind(4, ended_at)
        .bind(5, count_at(result, {"files_scanned", "scanned", "files_checked"}))
        .bind(6, count_at(result, {"files_new", "new"}))
        .bind(7, count_at(result, {"files_modified", "modified"}))
        .bind(8, count_at(result, {"files_unchanged", "unchanged"}))
        .bind(9, count_at(result, {"files_missing", "missing"}))
        .bind(10, count_at(result, {"bytes_copied", "bytes_processed", "bytes_restored"}))
        .bind(11, error_count)
        .bind(12, to_json_text(result));
    st.run();
    // Read right after the insert on the same connection, so it is this row's id.
    return sqlite3_last_insert_rowid(sql::connection(db));
}

}  // namespace

std::int64_t record_run(DatabaseManager &db, std::int64_t set_id, const std::string &mode,
                        const std::string &started_at, const Record &result) {
    return insert_row(db, set_id, mode, started_at, result);
}

// The set's name is left empty when the set row is gone, its name is not a string, or the lookup
// throws a DatabaseError; any other exception still reaches the caller.
Record failure_record(DatabaseManager &db, std::int64_t set_id, const std::string &mode,
                      const std::string &started_at, const std::string &error) {
    std::string set_name;
    try {
        if (auto row = db.backup_set(set_id); row && (*row)["name"].is_string()) set_name = (*row)["name"];
    } catch (const DatabaseError &) {
        // The name is a courtesy; the failure itself is what must be kept.
    }
    // Putting the error into the `errors` array makes insert_row count exactly one error for a
    // failed run.
    return Record{{"schema", FAILURE_SCHEMA},
                  {"mode", mode},
                  {"backup_set", set_name},
                  {"started_at", started_at},
                  {"ended_at", now_iso()},
                  {"error", error},
                  {"errors", Record::array({error})}};
}

std::int64_t record_failed_run(DatabaseManager &db, std::int64_t set_id, const std::string &mode,
                               const std::string &started_at, const std::string &error) {
    // The record, with its set lookup and end time, is built before the transaction opens, so the
    // transaction holds only the insert.
    const Record record = failure_record(db, set_id, mode, started_at, error);
    // The row is committed only if commit below is reached.
    sql::Transaction tx(sql::connection(db));
    const std::int64_t id = insert_row(db, set_id, mode, started_at, record);
    tx.commit();
    return id;
}

namespace {

// Reads the whole file until EOF, retrying reads cut short by a signal; O_NOFOLLOW makes the open
// fail when the last path component is a symbolic link, and any other failure throws through
// throw_errno with the path.
std::string read_file(const std::string &path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw_errno(path);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(path);
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// The folder sits beside the catalogue file: /data/q.db queues into /data/q.db.pending.
std::string queued_runs_folder(const std::string &db_path) { return db_path + ".pending"; }

void queue_run(const std::string &db_path, std::int64_t set_id, const std::string &mode,
               const std::string &started_at, const Record &result) {
    // Shared by every thread of the process; with the pid it keeps apart two files stamped with
    // the same nanosecond.
    static std::atomic<unsigned> counter{0};
    const std::string folder = queued_runs_folder(db_path);
    // Private like the catalogue: it holds the run's paths and errors.
    fs::make_dirs(folder, 0700);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Names sort in the order the runs ended, so the rows keep that order.
    char name[96];
    // The nanosecond count is zero-padded to 20 digits, so sorting names as text gives time order:
    // 1714565002123456789 ns becomes run-01714565002123456789-4242-0.json. The pid and counter are
    // not padded and only split ties of the same nanosecond.
    std::snprintf(name, sizeof name, "run-%020lld-%d-%u.json",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                  static_cast<int>(::getpid()), counter++);
    // The end time is taken now, when the run is queued, and later becomes the row's ended_at
    // rather than the time it is written.
    write_json_file(folder + "/" + name, Record{{"backup_set_id", set_id},
                                                {"mode", mode},
                                                {"started_at", started_at},
                                                {"ended_at", now_iso()},
                                                {"result", result}});
}

void queue_failed_run(DatabaseManager &db, std::int64_t set_id, const std::string &mode,
                      const std::string &started_at, const std::string &error) {
    // The failure record is built while the catalogue is still readable, so it keeps the set's
    // name even though its row is written later.
    queue_run(db.db_path, set_id, mode, started_at, failure_record(db, set_id, mode, started_at, error));
}

// Lists and sorts the queued files, then inserts them in one transaction with no busy wait, and
// deletes the files only after the commit. If the catalogue is busy, everything stays in place for
// a later open.
int write_queued_runs(DatabaseManager &db) {
    const std::string folder = queued_runs_folder(db.db_path);
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), ::closedir);
        // No folder means nothing is queued; this return comes before the busy timeout is changed.
        if (!dir) return 0;
        while (const dirent *e = ::readdir(dir.get())) {
            const std::string name = e->d_name;
            // Size above 9 makes sure "run-" (4) and ".json" (5) do not overlap, so a bare
            // "run-.json" is passed over.
            if (name.size() > 9 && name.compare(0, 4, "run-") == 0 && name.compare(name.size() - 5, 5, ".json") == 0)
                names.push_back(name);
        }
    }
    if (names.empty()) return 0;
    std::sort(names.begin(), names.end());

    // A busy catalogue is left for a later open: no wait here.
    sqlite3_busy_timeout(sql::connection(db), 0);
    // Restores the store's own busy timeout on every exit from here on, whether by return or by
    // exception.
    struct Restore {
        DatabaseManager &db;
        ~Restore() { db.set_busy_timeout(db.busy_timeout_ms); }
    } restore{db};
    try {
        sql::Transaction tx(sql::connection(db), true);
        // Both statements are prepared once and reset before each file is checked.
        sql::Statement same(sql::connection(db),
                            "SELECT 1 FROM backup_runs WHERE backup_set_id = ? AND mode = ? AND started_at = ? "
                            "AND report_json = ?");
        sql::Statement set(sql::connection(db), "SELECT 1 FROM backup_sets WHERE id = ?");
        int written = 0;
        for (const std::string &name : names) {
            Record run;
            try {
                run = parse_json_text(read_file(folder + "/" + name));
                const std::int64_t set_id = run.at("backup_set_id").get<std::int64_t>();
                const Record &result = run.at("result");
                set.reset();
                // A run whose set is gone is skipped, but its file is still deleted after the
                // commit.
                if (!set.bind(1, set_id).step()) continue;  // the set was deleted since
                // Written before, but its file outlived the commit (a stop in between).
                same.reset();
                // Matches on the exact report text, so a row already written before a stop is
                // found only because to_json_text gives the same text for the same result.
                same.bind(1, set_id)
                    .bind(2, run.at("mode").get<std::string>())
                    .bind(3, run.at("started_at").get<std::string>())
                    .bind(4, to_json_text(result));
                if (same.step()) continue;
                insert_row(db, set_id, run.at("mode").get<std::string>(), run.at("started_at").get<std::string>(),
                           result, run.at("ended_at").get<std::string>());
                ++written;
            } catch (const DatabaseError &) {
                throw;
            } catch (const std::exception &) {
                // Not a queued run of ours (cut short, edited): left out.
            }
        }
        tx.commit();
        // Every listed name is removed, including runs that were skipped, duplicated or
        // unreadable; results of unlink are not checked.
        for (const std::string &name : names) ::unlink((folder + "/" + name).c_str());
        ::rmdir(folder.c_str());  // fails harmlessly when another run queued one meanwhile
        return written;
    } catch (const DatabaseError &e) {
        // Extended result codes are masked down to their primary code, so every busy or locked
        // variant counts; the files stay queued and 0 is returned.
        if ((e.code & 0xFF) == SQLITE_BUSY || (e.code & 0xFF) == SQLITE_LOCKED) return 0;
        throw;
    }
}

bool catalogue_busy(const std::exception &error) {
    const auto *db_error = dynamic_cast<const DatabaseError *>(&error);
    // Uses the same mask as write_queued_runs, so an extended busy or locked code also counts; an
    // error that is not a DatabaseError gives false.
    return db_error && ((db_error->code & 0xFF) == SQLITE_BUSY || (db_error->code & 0xFF) == SQLITE_LOCKED);
}

// A row counts as a success when its JSON is valid, its schema is anything other than the failure
// tag (IS NOT also lets a missing schema through), and $.cancelled is absent or 0. The newest such
// row is chosen by id, not by ended_at.
LastSuccessQuery::LastSuccessQuery(DatabaseManager &db)
    : st_(std::make_unique<sql::Statement>(
          sql::connection(db),
          "SELECT ended_at FROM backup_runs WHERE backup_set_id = ? AND mode IN ('incremental', 'zip') "
          "AND json_valid(report_json) AND json_extract(report_json, '$.schema') IS NOT ? "
          "AND NOT COALESCE(json_extract(report_json, '$.cancelled'), 0) "
          "ORDER BY id DESC LIMIT 1")) {}

LastSuccessQuery::~LastSuccessQuery() = default;

std::optional<std::string> LastSuccessQuery::of(std::int64_t set_id) {
    // Reset before binding clears the previous call's step; the reset after the step ends the
    // read, so the statement holds no read open between calls.
    st_->reset();
    st_->bind(1, set_id).bind(2, FAILURE_SCHEMA);
    std::optional<std::string> ended;
    if (st_->step() && !st_->is_null(0)) ended = st_->text_at(0);
    st_->reset();
    return ended;
}

// Failure wins over cancellation, and cancellation wins over errors: 0 errors gives "complete", 1
// gives "1 error", 3 gives "3 errors".
std::string run_outcome(bool failed, bool cancelled, std::int64_t errors) {
    if (failed) return "failed";
    if (cancelled) return "cancelled";
    if (errors == 1) return "1 error";
    if (errors > 1) return std::to_string(errors) + " errors";
    return "complete";
}

Record RunSummary::to_record() const {
    return Record{{"id", id},
                  {"backup_set_id", set_id},
                  {"backup_set", set_name},
                  {"mode", mode},
                  {"started_at", started_at},
                  {"ended_at", ended_at},
                  {"outcome", outcome},
                  {"files_copied", files_copied},
                  {"bytes_copied", bytes_copied},
                  {"errors", errors}};
}

std::vector<RunSummary> run_history(DatabaseManager &db, std::optional<std::int64_t> set_id, int limit) {
    std::vector<RunSummary> out;
    // Returns before preparing any statement.
    if (limit < 1) return out;
    // The outcome and the copied-file count live in the stored record; SQLite
    // reads them there, so a long error list is never parsed here.
    sql::Statement st(sql::connection(db),
                      "SELECT r.id, r.backup_set_id, s.name, r.mode, r.started_at, COALESCE(r.ended_at, ''), "
                      "r.bytes_copied, r.errors, "
                      "CASE WHEN json_valid(r.report_json) THEN json_extract(r.report_json, '$.schema') END, "
                      "CASE WHEN json_valid(r.report_json) THEN json_extract(r.report_json, '$.cancelled') END, "
                      "CASE WHEN json_valid(r.report_json) THEN COALESCE(json_extract(r.report_json, "
                      "'$.files_copied'), json_extract(r.report_json, '$.files_added'), "
                      "json_extract(r.report_json, '$.files_restored'), "
                      "json_extract(r.report_json, '$.files_repaired')) END "
                      "FROM backup_runs r JOIN backup_sets s ON s.id = r.backup_set_id "
                      "WHERE ?1 IS NULL OR r.backup_set_id = ?1 ORDER BY r.id DESC LIMIT ?2");
    // With set_id absent, ?1 binds as null and the WHERE clause lets every set through; the inner
    // join leaves out runs whose set row is missing.
    st.bind(1, set_id).bind(2, limit);
    while (st.step()) {
        RunSummary r;
        r.id = st.int_at(0);
        r.set_id = st.int_at(1);
        r.set_name = st.text_at(2);
        r.mode = st.text_at(3);
        r.started_at = st.text_at(4);
        r.ended_at = st.text_at(5);
        r.bytes_copied = st.int_at(6);
        r.errors = st.int_at(7);
        // Failed only when the stored schema text equals the failure tag; a report with invalid
        // JSON gives null here and is not counted as failed.
        const bool failed = !st.is_null(8) && st.text_at(8) == FAILURE_SCHEMA;
        // A JSON true is extracted as 1, so both true and nonzero numbers count as cancelled.
        const bool cancelled = !st.is_null(9) && st.int_at(9) != 0;
        // Columns 10 take the first non-null of files_copied, files_added, files_restored and
        // files_repaired; with none of them present the count is 0.
        r.files_copied = st.is_null(10) ? 0 : st.int_at(10);
        r.outcome = run_outcome(failed, cancelled, r.errors);
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<Record> stored_report(DatabaseManager &db, std::int64_t run_id) {
    sql::Statement st(sql::connection(db), "SELECT report_json FROM backup_runs WHERE id = ?");
    st.bind(1, run_id);
    // Both a missing row and a null report_json give nullopt; if the stored text does not parse,
    // the error reaches the caller.
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return parse_json_text(st.bytes_at(0));
}

std::optional<Record> latest_backup_report(DatabaseManager &db) {
    sql::Statement st(sql::connection(db),
                      "SELECT id FROM backup_runs WHERE mode IN ('incremental', 'zip') AND report_json IS NOT NULL "
                      "AND NOT (json_valid(report_json) AND json_extract(report_json, '$.schema') IS ?) "
                      "ORDER BY id DESC LIMIT 1");
    st.bind(1, FAILURE_SCHEMA);
    if (!st.step()) return std::nullopt;
    // The report is read with a second statement, by the id found here.
    return stored_report(db, st.int_at(0));
}

}  // namespace qm
