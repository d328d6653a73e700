// SPDX-License-Identifier: GPL-3.0-or-later
// Internals shared by the engine's operation files (backup_engine*.cpp) and
// their tests: the compact comparison, file and clock helpers, naming.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/record.h"
#include "database/manager.h"

namespace qm::engine {

using Clock = std::chrono::steady_clock;

// Seconds since `start` on the monotonic clock, never below 0.001 so that
// rates stay finite.
double elapsed_seconds(Clock::time_point start);
double rate(std::int64_t bytes, Clock::time_point start);

// "{path}: {message}", the per-file error text of the run reports.
std::string per_file_error(const std::string &path, const std::exception &error);

// The set's name for reports; empty when the set has none (or is gone).
std::string set_name_of(DatabaseManager &db, std::int64_t set_id);

// True when something exists at path, links followed.
bool path_exists(const std::string &path);

using fs::UniqueFd;

// now_iso() is good to the second; reuse the text while the second lasts.
class IsoClock {
public:
    const std::string &now();

private:
    std::time_t second_ = -1;
    std::string text_;
};

// Immutable texts stored back to back in large blocks; views into it stay
// valid for its lifetime. Keeps per-file storage to the bytes themselves.
class StringArena {
public:
    std::string_view store(std::string_view text);

private:
    static constexpr std::size_t BLOCK = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = BLOCK;
};

// A text column of a record: an index into its comparison's table of
// texts, or NO_TEXT for a null column.
using TextRef = std::uint32_t;
inline constexpr TextRef NO_TEXT = 0xFFFFFFFFu;

// One row of `files`, compact, since a comparison may hold millions. The
// set and source columns are the comparison's own (it loads one source's
// rows); the status and time texts repeat from row to row and sit once in
// the comparison's table of texts.
struct FileRow {
    std::int64_t id = 0;
    std::string_view relative_path;  // in the comparison's arena
    std::int64_t size = 0;
    double mtime = 0.0;
    TextRef sha256 = NO_TEXT;
    TextRef status = NO_TEXT;
    TextRef last_seen = NO_TEXT;
    TextRef last_backup = NO_TEXT;
    bool seen = false;
};

enum class Bucket : std::uint8_t { New, Modified, Unchanged };

// One scanned file of a comparison; its full path is root + "/" + relative path.
struct Entry {
    std::string_view relative_path;  // shared with the record's when there is one
    std::int64_t size = 0;
    double mtime = 0.0;
    std::uint32_t old = NO_ROW;  // index into Comparison::records
    Bucket bucket = Bucket::New;
    bool copied = false;  // set by the incremental run

    static constexpr std::uint32_t NO_ROW = 0xFFFFFFFFu;
};

// The comparison of one source with its records, compact: what compare()
// returns as a Record and what the incremental run plans from.
struct Comparison {
    Record source;          // the `sources` row; null when the lookup never ran
    std::string root;       // source folder, normal form
    StringArena texts;
    std::vector<std::string_view> text_table;  // what the records' TextRefs name
    std::int64_t records_set_id = 0;           // the `backup_set_id` of the records
    std::int64_t records_source_id = 0;        // and their `source_id`
    std::vector<FileRow> records;              // load order
    std::vector<Entry> entries;    // scan order
    std::vector<std::string> errors;
    std::vector<std::string> unread_folders;  // folders the scan could not read
    bool cancelled = false;
    std::int64_t count_new = 0, count_modified = 0, count_unchanged = 0, count_missing = 0;

    std::int64_t scanned() const { return count_new + count_modified + count_unchanged; }
    // A text column's value; a view without data for a null column.
    std::string_view text(TextRef ref) const { return ref == NO_TEXT ? std::string_view() : text_table[ref]; }
    // What the history keeps of a comparison: its counts, errors and flag,
    // not its entries, which can run to millions.
    Record summary() const;
    std::string full_path(const Entry &entry) const;
    Record record_row(std::uint32_t index) const;
    Record entry_record(const Entry &entry) const;
    Record missing_record(std::uint32_t index) const;

    // Lookup of records by relative path (open addressing over indices).
    void index_records();
    std::uint32_t find(std::string_view relative_path) const;

private:
    std::vector<std::uint32_t> slots_;
};

// The time test of the comparison: equal within 0.0001 seconds (the
// catalogue's upserts keep a digest by the same test).
inline bool same_time(double a, double b) {
    double d = a - b;
    return (d < 0 ? -d : d) <= 0.0001;
}

}  // namespace qm::engine
