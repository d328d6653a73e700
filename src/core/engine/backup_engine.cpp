// SPDX-License-Identifier: GPL-3.0-or-later
// The engine frame (events, cancellation, patterns, source lookup), the
// shared internals, and the two read-only-on-source operations: baseline and
// comparison.
#include "core/engine/backup_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "common/paths.h"
#include "core/engine/engine_internal.h"
#include "core/scan/scanner.h"
#include "common/text_format.h"
#include "database/run_history.h"
#include "database/catalogue.h"
#include "database/file_records.h"

namespace qm {

namespace engine {

// Elapsed time since start, floored at one millisecond so that rate never divides by zero or by a
// tiny interval: a span measured as 0.0002 s counts as 0.001 s.
double elapsed_seconds(Clock::time_point start) {
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return s < 0.001 ? 0.001 : s;
}

// Bytes per second since start: 4,000,000 bytes after 2 s give 2,000,000, while the same bytes
// after a 0.0001 s span give 4,000,000,000 because of the floor in elapsed_seconds.
double rate(std::int64_t bytes, Clock::time_point start) {
    return static_cast<double>(bytes) / elapsed_seconds(start);
}

// The backup set's name, or an empty string when the set has no row or its name is not a string.
std::string set_name_of(DatabaseManager &db, std::int64_t set_id) {
    const auto row = db.backup_set(set_id);
    return row && (*row)["name"].is_string() ? (*row)["name"].get<std::string>() : std::string();
}

// Per-file error text in the form "path: message", built from the exception's what().
std::string per_file_error(const std::string &path, const std::exception &error) {
    return path + ": " + error.what();
}

// stat follows symbolic links, so a link whose target is gone counts as absent; any other stat
// failure, a denied permission included, also reads as absent.
bool path_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Formats the ISO time at most once per second of std::time, so a scan stamping many rows reuses
// one text; the returned reference points at text_ and changes with the next call that reformats.
const std::string &IsoClock::now() {
    std::time_t t = std::time(nullptr);
    if (t != second_) {
        text_ = now_iso();
        // Cache only when the text surely belongs to second t.
        second_ = std::time(nullptr) == t ? t : -1;
    }
    return text_;
}

// Copies text into arena-owned blocks and returns a view that lives as long as the arena; the copy
// is not null-terminated. Empty text returns a view of a literal without touching the blocks.
std::string_view StringArena::store(std::string_view text) {
    if (text.empty()) return std::string_view("", 0);
    if (text.size() > BLOCK / 4) {
        // A long text gets a block of its own, slotted below the block being
        // filled so that the latter keeps its free room.
        auto big = std::make_unique_for_overwrite<char[]>(text.size());
        std::memcpy(big.get(), text.data(), text.size());
        const char *p = big.get();
        // With no block yet, the big one becomes the only block and used_ is set to BLOCK, so the
        // next short text finds it full and opens a fresh block instead of writing into the big
        // one.
        if (blocks_.empty()) {
            blocks_.push_back(std::move(big));
            used_ = BLOCK;
        } else {
            // Inserting before the last element keeps the partly filled block at back(), where the
            // short-text path below writes.
            blocks_.insert(blocks_.end() - 1, std::move(big));
        }
        return {p, text.size()};
    }
    // A short text that does not fit the rest of the current block starts a new block: with used_
    // at BLOCK - 10 and a 20-byte text, the old block's last 10 bytes stay unused.
    if (used_ + text.size() > BLOCK) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(BLOCK));
        used_ = 0;
    }
    char *p = blocks_.back().get() + used_;
    std::memcpy(p, text.data(), text.size());
    used_ += text.size();
    return {p, text.size()};
}

// The counts-only form of the comparison; compare writes this to the run history rather than the
// per-file lists.
Record Comparison::summary() const {
    return Record{{"scanned", scanned()}, {"new", count_new},     {"modified", count_modified},
                  {"unchanged", count_unchanged}, {"missing", count_missing}, {"errors", errors},
                  {"cancelled", cancelled}};
}

// Absolute path of an entry without a doubled slash: root "/" and "a/b" give "/a/b", root "/src"
// gives "/src/a/b".
std::string Comparison::full_path(const Entry &entry) const {
    std::string path = root == "/" ? std::string() : root;
    path += '/';
    path.append(entry.relative_path);
    return path;
}

// A view with no data pointer becomes JSON null; any other view, even an empty one, becomes a
// string.
static Record text_or_null(std::string_view v) {
    return v.data() ? Record(std::string(v)) : Record(nullptr);
}

// Rebuilds a catalogue row as a Record from the compact FileRow; the set and source ids come from
// the comparison, because all loaded rows belong to one source.
Record Comparison::record_row(std::uint32_t index) const {
    const FileRow &r = records[index];
    Record row = Record::object();
    row["id"] = r.id;
    row["backup_set_id"] = records_set_id;
    row["source_id"] = records_source_id;
    row["relative_path"] = std::string(r.relative_path);
    row["size"] = r.size;
    row["mtime"] = r.mtime;
    row["sha256"] = text_or_null(text(r.sha256));
    row["status"] = text_or_null(text(r.status));
    row["last_seen"] = text_or_null(text(r.last_seen));
    row["last_backup"] = text_or_null(text(r.last_backup));
    return row;
}

// JSON form of a scanned entry; "old" carries the catalogue row it matched, or null for a new
// file.
Record Comparison::entry_record(const Entry &entry) const {
    Record r = Record::object();
    r["path"] = full_path(entry);
    r["relative_path"] = std::string(entry.relative_path);
    r["size"] = entry.size;
    r["mtime"] = entry.mtime;
    r["source"] = source;
    r["source_root"] = root;
    r["old"] = entry.old == Entry::NO_ROW ? Record(nullptr) : record_row(entry.old);
    return r;
}

// Form of a record the scan never saw: only its relative path, source and old row, since there is
// no current size or time.
Record Comparison::missing_record(std::uint32_t index) const {
    Record r = Record::object();
    r["relative_path"] = std::string(records[index].relative_path);
    r["source"] = source;
    r["old"] = record_row(index);
    return r;
}

// Builds an open-addressing table of record indices keyed by relative path. Capacity is the
// smallest power of two, at least 16, that reaches twice the record count: 20 records give 64
// slots. At least half the slots stay empty, so every probe sequence ends.
void Comparison::index_records() {
    std::size_t capacity = 16;
    while (capacity < records.size() * 2) capacity *= 2;
    slots_.assign(capacity, Entry::NO_ROW);
    const std::size_t mask = capacity - 1;
    for (std::uint32_t i = 0; i < records.size(); ++i) {
        // Masking acts as modulo because capacity is a power of two; a taken slot sends the probe
        // to the next one, wrapping at the end.
        std::size_t h = std::hash<std::string_view>{}(records[i].relative_path) & mask;
        // The relative path is unique per source, so no duplicate check.
        while (slots_[h] != Entry::NO_ROW) h = (h + 1) & mask;
        slots_[h] = i;
    }
}

// Looks up a record index with the same linear probing as index_records, an empty slot ending the
// search. Before index_records has run, slots_ is empty and every path is reported as not found.
std::uint32_t Comparison::find(std::string_view relative_path) const {
    if (slots_.empty()) return Entry::NO_ROW;
    const std::size_t mask = slots_.size() - 1;
    std::size_t h = std::hash<std::string_view>{}(relative_path) & mask;
    while (slots_[h] != Entry::NO_ROW) {
        if (records[slots_[h]].relative_path == relative_path) return slots_[h];
        h = (h + 1) & mask;
    }
    return Entry::NO_ROW;
}

}  // namespace engine

using engine::Bucket;
using engine::Comparison;
using engine::Entry;

// Every callback may be empty: the emit, log and cancel helpers check before calling.
BackupEngine::BackupEngine(DatabaseManager &db, LogFn log, ProgressFn progress, CancelFn cancel_requested)
    : db(db), log(std::move(log)), progress(std::move(progress)), cancel_requested(std::move(cancel_requested)) {}

void BackupEngine::_emit(const std::string &event, Record payload) {
    if (progress) progress(event, std::move(payload));
}

void BackupEngine::_emit_cancelled(OperationKind kind) {
    _emit("cancelled", Record{{"operation", operation_name(kind)}});
}

// Cancellation is polled: long loops call this between items, and the BackupCancelled it throws
// unwinds to the operation's own handler.
void BackupEngine::_check_cancel() {
    if (cancel_requested && cancel_requested()) throw BackupCancelled();
}

static void log_line(const BackupEngine::LogFn &log, const std::string &line) {
    if (log) log(line);
}

// Built-in excludes come first, then the set's enabled exclusion rows. "enabled" is on for a
// nonzero integer or number or a non-empty string; any other type counts as off. Rows whose
// pattern is not a string are skipped.
std::vector<std::string> BackupEngine::_patterns(std::int64_t set_id) {
    std::vector<std::string> patterns(DEFAULT_EXCLUDES.begin(), DEFAULT_EXCLUDES.end());
    for (const Record &row : db.exclusions(set_id)) {
        const Record &enabled = row["enabled"];
        bool on = enabled.is_number_integer()  ? enabled.get<std::int64_t>() != 0
                  : enabled.is_number()        ? enabled.get<double>() != 0.0
                  : enabled.is_string()        ? !enabled.get_ref<const std::string &>().empty()
                                               : false;
        if (on && row["pattern"].is_string()) patterns.push_back(row["pattern"].get<std::string>());
    }
    return patterns;
}

// A missing source id, or a source that enabled_source does not return for this set, ends the
// request with RequestError before any scan.
Record BackupEngine::_source(std::int64_t set_id, std::optional<std::int64_t> source_id) {
    if (!source_id) throw RequestError("A source backup must be selected");
    std::optional<Record> row = enabled_source(db, set_id, *source_id);
    if (!row) throw RequestError("Selected source does not belong to the active backup set");
    return std::move(*row);
}

// Only warns: logs one line for each other source of the set with the same last path component,
// and does nothing without a log callback, a source id or a string path.
void BackupEngine::_warn_shared_folder_name(std::int64_t set_id, std::optional<std::int64_t> source_id) {
    if (!log || !source_id) return;
    const std::optional<Record> row = source_path_in_set(db, set_id, *source_id);
    if (!row || !(*row)["source_path"].is_string()) return;
    const std::string path = (*row)["source_path"].get<std::string>();
    for (const std::string &other : db.sources_sharing_folder_name(set_id, path))
        log("WARNING the sources " + path + " and " + other + " of this backup set have the same folder name '" +
            last_component(path) + "': their backups go into the same destination folder and overwrite each "
            "other. Move one of them to another backup set.");
}

// Mirror path of a source file: destination, source's last component, relative path. Destination
// "/mnt/b", source "/home/u/Docs" and "x/y.txt" give "/mnt/b/Docs/x/y.txt"; a destination of "/"
// is cleared first so the result starts "/Docs", and an empty last component adds no level.
std::string BackupEngine::_destination_for(const std::string &destination_folder, const Record &source,
                                           std::string_view relative_path) {
    const std::string name = last_component(source["source_path"].get_ref<const std::string &>());
    std::string path = normal_path(destination_folder);
    if (path == "/") path.clear();
    if (!name.empty()) {
        path += '/';
        path += name;
    }
    path += '/';
    path.append(relative_path);
    return path;
}

// One CHUNK_SIZE buffer per engine, allocated on first use and handed out again on later calls;
// its bytes are left uninitialised.
char *BackupEngine::_chunk_buffer() {
    if (!chunk_buffer_) chunk_buffer_ = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
    return chunk_buffer_.get();
}

// Sends the totals before any transfer starts; phase names the kind of run.
void BackupEngine::_emit_plan(const TransferTotals &totals, const std::string &phase) {
    if (!progress) return;
    _emit("plan", Record{{"files_total", totals.files_total},
                         {"files_done", totals.files_done},
                         {"bytes_total", totals.bytes_total},
                         {"bytes_done", totals.bytes_done},
                         {"phase", phase}});
}

void BackupEngine::_emit_file_started(const std::string &path, const std::string &destination, std::int64_t size) {
    if (!progress) return;
    _emit("file_started", Fields(3).add("path", path).add("destination", destination).add("size", size).take());
}

void BackupEngine::_emit_file_progress(const std::string &path, std::int64_t copied, std::int64_t total,
                                       Clock::time_point file_start, const TransferTotals &totals) {
    if (!progress) return;
    // Computes the file's own rate from its start time, then hands over to the overload that takes
    // a rate.
    _emit_file_progress(path, copied, total, engine::rate(copied, file_start), totals);
}

void BackupEngine::_emit_file_progress(const std::string &path, std::int64_t copied, std::int64_t total, double rate,
                                       const TransferTotals &totals) {
    if (!progress) return;
    _emit("file_progress", Fields(8)
                               .add("path", path)
                               .add("copied", copied)
                               .add("total", total)
                               .add("rate", rate)
                               .add("overall_bytes", totals.bytes_done)
                               .add("overall_total", totals.bytes_total)
                               .add("files_done", totals.files_done)
                               .add("files_total", totals.files_total)
                               .take());
}

void BackupEngine::_emit_file_finished(const std::string &path, const std::string &destination, std::int64_t size) {
    if (!progress) return;
    _emit("file_finished", Fields(3).add("path", path).add("destination", destination).add("size", size).take());
}

// The overall rate is measured from stage_start, so it covers every byte of the stage, not just
// the current file.
void BackupEngine::_emit_overall(const TransferTotals &totals, Clock::time_point stage_start) {
    if (!progress) return;
    _emit("overall", Fields(5)
                         .add("files_done", totals.files_done)
                         .add("files_total", totals.files_total)
                         .add("bytes_done", totals.bytes_done)
                         .add("bytes_total", totals.bytes_total)
                         .add("rate", engine::rate(totals.bytes_done, stage_start))
                         .take());
}

// True when `path` lies inside one of `folders` ("" being the whole source).
static bool below_any(std::string_view path, const std::vector<std::string> &folders) {
    // Matches only whole components: with folders {"a/b"}, "a/b/c" is below it, while "a/bc" and
    // "a/b" itself are not; an empty entry matches every path.
    for (const std::string &f : folders)
        if (f.empty() || (path.size() > f.size() && path.substr(0, f.size()) == f && path[f.size()] == '/'))
            return true;
    return false;
}

static Record scan_event(std::int64_t files, const std::string &current) {
    return Record{{"files", files}, {"current", current}};
}

Record BackupEngine::_recorded(std::int64_t set_id, OperationKind kind, const std::string &started_at,
                               Record result) {
    // Returns result unchanged whatever happens to the history row. A busy catalogue gets the row
    // queued beside the database file; a queueing failure, or any other DatabaseError, only logs
    // that history was not recorded. Exceptions of other types pass through.
    try {
        record_run(db, set_id, operation_name(kind), started_at, result);
    } catch (const DatabaseError &e) {
        // Another run holds the catalogue: the row waits beside it for the
        // next open that finds it free.
        bool queued = false;
        if (catalogue_busy(e)) {
            try {
                queue_run(db.db_path, set_id, operation_name(kind), started_at, result);
                queued = true;
                log_line(log, "The catalogue is busy with another run: this run enters the history when it is free");
            } catch (const std::exception &) {
            }
        }
        if (!queued) log_line(log, std::string("History not recorded: ") + e.what());
    }
    return result;
}

// Warns but never stops the run: when free space is below needed_bytes it logs a line and calls
// space_short if set. A need of zero or less skips the check.
void BackupEngine::_check_space(const std::string &destination_folder, std::int64_t needed_bytes) {
    if (needed_bytes <= 0) return;
    // The folder may not exist yet: its nearest existing parent holds the space.
    std::string folder = destination_folder;
    struct statvfs vfs {};
    // Climbs parent by parent until statvfs succeeds; when the path runs out (the parent equals
    // the folder or is empty) the check is dropped silently.
    while (::statvfs(folder.c_str(), &vfs) != 0) {
        const std::string parent = parent_path(folder);
        if (parent == folder || parent.empty()) return;
        folder = parent;
    }
    // f_bavail counts blocks available to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4,096,000 bytes.
    const auto free_bytes = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    if (free_bytes >= needed_bytes) return;
    log_line(log, "The destination has " + human_size(free_bytes) + " free; this run needs " +
                      human_size(needed_bytes) + ". Files that do not fit will fail.");
    if (space_short) space_short(free_bytes, needed_bytes);
}

// Indexes every file of the source into the catalogue inside one transaction, stamping each row
// with the current second. A missing source is logged and kept in source_missing_, and still gets
// a history row with an empty source list.
Record BackupEngine::generate_baseline(std::int64_t set_id, std::optional<std::int64_t> source_id) {
    const std::string started_at = now_iso();
    std::int64_t scanned = 0;
    Record sources = Record::array();
    const auto patterns = _patterns(set_id);
    _emit("phase", Record{{"phase", "BASELINE SCAN"}});
    const Record source = _source(set_id, source_id);
    const std::string root = normal_path(source["source_path"].get_ref<const std::string &>());
    const std::int64_t sid = source["id"].get<std::int64_t>();
    source_missing_.reset();

    CatalogueTransaction tx(db);
    bool cancelled = false;
    try {
        _check_cancel();
        if (!engine::path_exists(root)) {
            source_missing_ = root;
            log_line(log, "BASELINE source missing: " + root);
        } else {
            _emit("source", Record{{"source", root}});
            FileRecordWriter records(db);
            engine::IsoClock clock;
            std::int64_t count = 0;
            ScanAhead scan(scan_source(root, patterns));
            ScanItem item;
            while (scan.next(item)) {
                _check_cancel();
                records.indexed(set_id, sid, item.relative_path, item.size, item.mtime, clock.now());
                ++count;
                ++scanned;
                // A scan event every 25 files keeps the event stream small; a last one with an
                // empty current path follows completion.
                if (scanned % 25 == 0) _emit("scan", scan_event(scanned, item.path));
            }
            // A baseline has no error list: what could not be read is said on
            // the console.
            std::vector<std::string> unread;
            _scan_notes(scan.scan(), unread);
            for (const std::string &text : unread) log_line(log, "BASELINE could not read " + text);
            sources.push_back(Record{{"path", root}, {"files", count}});
        }
        // The history row commits with the records it speaks of, or not at all.
        record_run(db, set_id, operation_name(OperationKind::baseline), started_at,
                   Record{{"scanned", scanned}, {"sources", sources}, {"cancelled", false}});
        tx.commit();
    } catch (const BackupCancelled &) {
        cancelled = true;
    }
    // The transaction is still open after a cancellation: the rows indexed so far commit together
    // with a history row marked cancelled, and the result reports their count with no sources.
    if (cancelled) {
        record_run(db, set_id, operation_name(OperationKind::baseline), started_at,
                   Record{{"scanned", scanned}, {"sources", Record::array()}, {"cancelled", true}});
        tx.commit();
        log_line(log, "BASELINE cancelled: " + std::to_string(scanned) + " files indexed");
        _emit_cancelled(OperationKind::baseline);
        return Record{{"scanned", scanned}, {"sources", Record::array()}, {"cancelled", true}};
    }
    log_line(log, "BASELINE complete: " + std::to_string(scanned) + " files indexed");
    _emit("scan", scan_event(scanned, ""));
    return Record{{"scanned", scanned}, {"sources", std::move(sources)}, {"cancelled", false}};
}

// Files left out for being named like unfinished copies are only logged, with the first as an
// example; each scan failure's text joins errors.
void BackupEngine::_scan_notes(const SourceScan &scan, std::vector<std::string> &errors) {
    if (scan.partial_files_left_out() > 0)
        log_line(log, "SKIP " + std::to_string(scan.partial_files_left_out()) +
                          " file(s) named like unfinished copies, never backed up (first: " +
                          scan.first_partial_file() + ")");
    for (const ScanFailure &f : scan.failures()) errors.push_back(f.text);
}

// Leaves the destination out of the scan when it lies strictly inside the source, comparing
// resolved paths. Root "/data" and destination "/data/out/zips" leave out "out/zips"; "/database"
// is not inside "/data", and a destination equal to the source is not left out. An unresolvable
// path returns false.
bool BackupEngine::_leave_out_of_scan(SourceScan &scan, const std::string &root, const std::string &folder) {
    // Compared as resolved paths: the source or the destination may be named
    // through a link.
    std::unique_ptr<char, decltype(&std::free)> real_root(::realpath(root.c_str(), nullptr), &std::free);
    std::unique_ptr<char, decltype(&std::free)> real_folder(::realpath(folder.c_str(), nullptr), &std::free);
    if (!real_root || !real_folder) return false;
    const std::string_view r(real_root.get()), f(real_folder.get());
    // Under root "/" the relative part starts right after the single slash.
    const std::size_t prefix = r == "/" ? 1 : r.size() + 1;
    if (f.size() <= prefix || f.substr(0, r.size()) != r || (r != "/" && f[r.size()] != '/')) return false;
    scan.leave_out(std::string(f.substr(prefix)));
    log_line(log, "SKIP " + folder + ": the destination lies inside the source and is left out of its scan");
    return true;
}

// The source's records, their texts in the comparison's arena.
static void load_records(DatabaseManager &db, Comparison &out, std::int64_t source_id) {
    // Reserve exactly: a doubling vector of a million rows would briefly hold
    // three times their size.
    out.records.reserve(static_cast<std::size_t>(count_file_records(db, source_id)));
    FileRecordCursor rows(db, source_id);
    out.records_source_id = source_id;
    // Status and times repeat from row to row (one run writes them all
    // within a few seconds): each distinct text is stored once, and the
    // previous row's is tried first. Digests differ per row.
    std::unordered_map<std::string_view, engine::TextRef> known;
    // Appends a stored view to text_table and returns its index, the reference FileRow keeps.
    const auto add = [&](std::string_view stored) {
        out.text_table.push_back(stored);
        return static_cast<engine::TextRef>(out.text_table.size() - 1);
    };
    // Interns one repeating text: an absent value gives NO_TEXT, the previous row's reference is
    // reused without hashing when equal, then the known map is tried, and only a new text is
    // stored in the arena.
    const auto shared = [&](std::string_view v, engine::TextRef previous) -> engine::TextRef {
        if (!v.data()) return engine::NO_TEXT;
        if (previous != engine::NO_TEXT && out.text_table[previous] == v) return previous;
        const auto found = known.find(v);
        if (found != known.end()) return found->second;
        const engine::TextRef ref = add(out.texts.store(v));
        // The map keys on the arena copy, which lives as long as the comparison.
        known.emplace(out.text_table[ref], ref);
        return ref;
    };
    engine::FileRow last;
    bool first = true;
    while (rows.next()) {
        engine::FileRow r;
        r.id = rows.id();
        // One source's rows all belong to its set.
        if (first) out.records_set_id = rows.set_id();
        first = false;
        const std::string_view path = rows.relative_path();
        // A null path is kept as an empty view rather than a null one.
        r.relative_path = path.data() ? out.texts.store(path) : std::string_view("", 0);
        r.size = rows.size();
        r.mtime = rows.mtime();
        const std::string_view digest = rows.sha256();
        // Digests are appended one per row, not interned; a row without a digest keeps the FileRow
        // default.
        if (digest.data()) r.sha256 = add(out.texts.store(digest));
        r.status = shared(rows.status(), last.status);
        r.last_seen = shared(rows.last_seen(), last.last_seen);
        r.last_backup = shared(rows.last_backup(), last.last_backup);
        out.records.push_back(r);
        last = r;
    }
    // The index is built only after all rows are in, since it stores positions in records.
    out.index_records();
}

// Records not seen by the scan are missing, except those below a folder the
// scan could not read: those are not known to be missing, so they count as
// seen and keep their state.
static void count_missing(Comparison &out, const SourceScan &scan) {
    // A failure with an empty relative path marks every record as seen.
    for (const ScanFailure &f : scan.failures()) out.unread_folders.push_back(f.relative_path);
    for (auto &r : out.records)
        if (!r.seen && below_any(r.relative_path, out.unread_folders)) r.seen = true;
    for (const auto &r : out.records)
        if (!r.seen) ++out.count_missing;
}

// Sorts each scanned file into New, Modified or Unchanged against the loaded records and marks
// matched records as seen, the marks count_missing reads afterwards. Cancellation is checked per
// file.
void BackupEngine::_classify_scan(Comparison &out, ScanAhead &scan) {
    std::int64_t scanned = 0;
    ScanItem item;
    // Usually the tree is much as its records: room for them at once, not
    // a vector doubling through a million entries.
    out.entries.reserve(out.records.size());
    // A folder changed while it was listed may list a name twice: the first
    // listing stands, so no file is compared (or copied) twice. A folder's
    // files come together, so the new names of one folder suffice.
    std::string folder;
    std::unordered_set<std::string_view> new_here;
    while (scan.next(item)) {
        _check_cancel();
        Entry e;
        e.size = item.size;
        e.mtime = item.mtime;
        e.old = out.find(item.relative_path);
        if (e.old == Entry::NO_ROW) {
            // Folder part of the relative path: "a/b/c.txt" gives "a/b", a top-level "c.txt" gives
            // "".
            const std::size_t slash = item.relative_path.rfind('/');
            const std::string_view dir = std::string_view(item.relative_path).substr(0, slash == std::string::npos ? 0 : slash);
            if (dir != folder) {
                folder.assign(dir);
                new_here.clear();
            }
            e.relative_path = out.texts.store(item.relative_path);
            // A name repeated within the same folder is dropped; the first listing's entry stands.
            if (!new_here.insert(e.relative_path).second) continue;
            e.bucket = Bucket::New;
            ++out.count_new;
        } else {
            engine::FileRow &r = out.records[e.old];
            // A record already matched means this name was listed twice; the later listing is
            // skipped.
            if (r.seen) continue;
            r.seen = true;
            e.relative_path = r.relative_path;
            // Modified when the size differs or same_time rejects the two times; otherwise
            // Unchanged.
            if (r.size != e.size || !engine::same_time(r.mtime, e.mtime)) {
                e.bucket = Bucket::Modified;
                ++out.count_modified;
            } else {
                e.bucket = Bucket::Unchanged;
                ++out.count_unchanged;
            }
        }
        out.entries.push_back(e);
        ++scanned;
        if (scanned % 25 == 0) _emit("scan", scan_event(scanned, item.path));
    }
}

// Order matters: the source is resolved first, so a bad request throws before any scan;
// before_scan may adjust the scan before its walk starts; records are loaded and indexed before
// classification, and missing ones are counted only after every scanned file has marked its
// record.
void BackupEngine::_compare_into(Comparison &out, std::int64_t set_id, std::optional<std::int64_t> source_id,
                                 const BeforeScan &before_scan) {
    const auto patterns = _patterns(set_id);
    _emit("phase", Record{{"phase", "COMPARING"}});
    out.source = _source(set_id, source_id);
    out.root = normal_path(out.source["source_path"].get_ref<const std::string &>());
    source_missing_.reset();
    try {
        _check_cancel();
        if (!engine::path_exists(out.root)) {
            source_missing_ = out.root;
            out.errors.push_back("Missing source: " + out.root);
        } else {
            SourceScan scan = scan_source(out.root, patterns);
            if (before_scan) before_scan(out, scan);
            // The walk runs ahead on its own thread while the records load.
            ScanAhead ahead(std::move(scan));
            load_records(db, out, out.source["id"].get<std::int64_t>());
            _classify_scan(out, ahead);
            _scan_notes(ahead.scan(), out.errors);
            count_missing(out, ahead.scan());
        }
    } catch (const BackupCancelled &) {
        // Unmatched records are not known to be missing after a cancellation, so that count is
        // reset; the other counts keep what was reached, and compare_summary is still emitted.
        out.cancelled = true;
        out.count_missing = 0;
        _emit_cancelled(OperationKind::compare);
    }
    _emit("compare_summary", Record{{"scanned", out.scanned()},
                                    {"new", out.count_new},
                                    {"modified", out.count_modified},
                                    {"unchanged", out.count_unchanged},
                                    {"missing", out.count_missing}});
}

// Compares the source with its records, writes the summary to the history, and returns the entries
// grouped by bucket with the missing records, errors and cancelled flag.
Record BackupEngine::compare(std::int64_t set_id, std::optional<std::int64_t> source_id) {
    const std::string started_at = now_iso();
    Comparison c;
    _compare_into(c, set_id, source_id);
    _recorded(set_id, OperationKind::compare, started_at, c.summary());
    Record result = Record::object();
    Record buckets[3] = {Record::array(), Record::array(), Record::array()};
    // Indexing by bucket relies on New, Modified and Unchanged converting to 0, 1 and 2, the order
    // of the keys below.
    for (const Entry &e : c.entries) buckets[static_cast<int>(e.bucket)].push_back(c.entry_record(e));
    result["new"] = std::move(buckets[0]);
    result["modified"] = std::move(buckets[1]);
    result["unchanged"] = std::move(buckets[2]);
    Record missing = Record::array();
    // After a cancellation the seen flags are incomplete, so no record is listed as missing.
    if (!c.cancelled) {
        for (std::uint32_t i = 0; i < c.records.size(); ++i)
            if (!c.records[i].seen) missing.push_back(c.missing_record(i));
    }
    result["missing"] = std::move(missing);
    result["errors"] = c.errors;
    result["cancelled"] = c.cancelled;
    return result;
}

}  // namespace qm
