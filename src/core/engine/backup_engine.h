// SPDX-License-Identifier: GPL-3.0-or-later
// The four operations on one source of one backup set: baseline, comparison,
// incremental backup and ZIP snapshot. The engine reports only through its
// three callbacks and the record each operation returns; it never touches the
// interface and keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "common/errors.h"
#include "common/record.h"
#include "core/scan/compare_rows.h"
#include "core/engine/operation_kind.h"
#include "database/manager.h"

namespace qm {

class SourceScan;
struct FileMode;
class ScanAhead;
class ZipWriter;
class ZipReader;
struct ZipEntryInfo;

namespace engine {
struct Comparison;
struct IncrementalRun;
struct ZipRun;
struct VerifyRun;
struct VerifyRow;
struct VerifyProblem;
class RestoreRun;
struct RecordedCopy;
class FolderWalker;
class WriteTarget;
class VersionKeeper;
class CopySink;
struct StagedCopy;
}
class FileRecordWriter;

// What a restore takes and how it treats files already at the target.
struct RestoreOptions {
    // Relative paths of files or folders (as in the backup, or entry names of
    // an archive); empty means everything.
    std::vector<std::string> paths;
    bool overwrite = false;  // replace target files that differ
    bool dry_run = false;    // plan and report only; write nothing
    // Each file as the backup held it at this time (the whole minute
    // counts): the current copy, or a kept version. Files the backup did not
    // hold then are left out. Copies of a source only, not archives.
    std::optional<std::time_t> as_of;
};

// Transfer totals of a writing run, updated in place per chunk and per file.
struct TransferTotals {
    std::int64_t files_total = 0;
    std::int64_t files_done = 0;
    std::int64_t bytes_total = 0;
    std::int64_t bytes_done = 0;
};

class BackupEngine {
public:
    using LogFn = std::function<void(const std::string &line)>;
    using ProgressFn = std::function<void(const std::string &event, Record payload)>;
    using CancelFn = std::function<bool()>;
    // Told when a backup's planned bytes exceed the destination's free space,
    // before anything is copied; it may throw (RequestError to refuse the
    // run, BackupCancelled to stop it) or return to go on.
    using SpaceFn = std::function<void(std::int64_t free_bytes, std::int64_t needed_bytes)>;

    static constexpr std::size_t CHUNK_SIZE = 4194304;

    // A flush this long waits for a device rather than for the processor
    // (see run_incremental); zero hands every flush over.
    std::chrono::nanoseconds slow_flush = std::chrono::microseconds(50);

    // The callbacks are optional: without them lines and events are dropped
    // and the operation is never cancelled.
    explicit BackupEngine(DatabaseManager &db, LogFn log = {}, ProgressFn progress = {},
                          CancelFn cancel_requested = {});

    // Baseline summary: scanned, sources, cancelled.
    Record generate_baseline(std::int64_t set_id, std::optional<std::int64_t> source_id);
    // Comparison result: new, modified, unchanged, missing, errors, cancelled.
    Record compare(std::int64_t set_id, std::optional<std::int64_t> source_id);
    // The comparison result as the JSON text that to_json_text(compare(...))
    // gives, handed to `write` in pieces once the comparison is complete.
    // Entries are formed one at a time from the compact comparison, so a
    // source of a million files never holds a million entry records at once.
    // Same events, cancellation and request errors as compare(); nothing is
    // written when it throws. Returns the result's `errors` and `cancelled`.
    Record compare_text(std::int64_t set_id, std::optional<std::int64_t> source_id,
                        const std::function<void(std::string_view)> &write);
    // The comparison as the Compare page lists it: rows grouped NEW,
    // MODIFIED, MISSING, UNCHANGED, each group in the comparison's order,
    // formed from the compact comparison without a record per file. Same
    // events, history row, cancellation and request errors as compare().
    CompareRows compare_rows(std::int64_t set_id, std::optional<std::int64_t> source_id);
    // Run report of an incremental backup (full or short layout).
    // Without an event listener, the copies' flushes go to threads of their
    // own once most of them take at least `slow_flush`.
    Record run_incremental(std::int64_t set_id, const std::string &destination_base, bool verify_hash,
                           std::optional<std::int64_t> source_id);
    // Run report of a ZIP snapshot (full or short layout).
    Record run_zip(std::int64_t set_id, const std::string &destination_base,
                   std::optional<std::int64_t> source_id);

    // Checks one source's copies in a destination folder against its records
    // ("quillmere.verify/1"); reads only, unless `repair` copies the missing
    // and damaged ones again from a source that still matches its record.
    Record run_verify(std::int64_t set_id, const std::string &destination_base, std::optional<std::int64_t> source_id,
                      bool repair = false);
    // Copies one source's backed-up files from their copies in a destination
    // folder to `target`/relative path ("quillmere.restore/1").
    Record run_restore(std::int64_t set_id, const std::string &destination_base, std::optional<std::int64_t> source_id,
                       const std::string &target, const RestoreOptions &options);
    // Extracts a ZIP archive's entries to `target`/entry name, each entry's
    // CRC-32 checked ("quillmere.restore/1").
    Record run_restore_zip(const std::string &archive, const std::string &target, const RestoreOptions &options);

    // What a restore would do, counted from the catalogue (or the archive's
    // directory) and the target's entries without reading any content:
    // `files`, `bytes` and `existing` (targets where something stands).
    Record restore_preview(std::int64_t set_id, const std::string &destination_base,
                           std::optional<std::int64_t> source_id, const std::string &target,
                           const RestoreOptions &options);
    static Record restore_zip_preview(const std::string &archive, const std::string &target,
                                      const RestoreOptions &options);

    // The source folder that the last baseline, comparison, backup or
    // snapshot did not find; its result then holds a "Missing source" error.
    const std::optional<std::string> &source_missing() const { return source_missing_; }

    DatabaseManager &db;
    LogFn log;
    ProgressFn progress;
    CancelFn cancel_requested;
    SpaceFn space_short;

    // Console warning when another source of the set has the same folder
    // name, so that both runs write into the same DEST/NAME.
    void _warn_shared_folder_name(std::int64_t set_id, std::optional<std::int64_t> source_id);

    // Destination file of a source file: folder / source folder name / relative
    // path; the source "/" has an empty name, so its files go straight under.
    static std::string _destination_for(const std::string &destination_folder, const Record &source,
                                         std::string_view relative_path);

private:
    using Clock = std::chrono::steady_clock;

    // Writes the history row of a run that has no transaction of its own;
    // a row that cannot be written costs a console line, not the run.
    Record _recorded(std::int64_t set_id, OperationKind kind, const std::string &started_at, Record result);
    // The console line and the space_short call when the plan does not fit.
    void _check_space(const std::string &destination_folder, std::int64_t needed_bytes);

    // Internal helpers live in backup_engine*.cpp; see there.
    void _emit(const std::string &event, Record payload);
    // The `cancelled` event of an operation that caught a cancellation.
    void _emit_cancelled(OperationKind kind);
    void _check_cancel();
    std::vector<std::string> _patterns(std::int64_t set_id);
    Record _source(std::int64_t set_id, std::optional<std::int64_t> source_id);

    // The comparison in its compact internal form, with all of compare()'s
    // events and cancellation points; compare() only turns it into a Record.
    // `before_scan` runs once the source is known to exist, before its scan:
    // the writing run's own request checks, lock and scan settings.
    using BeforeScan = std::function<void(engine::Comparison &, SourceScan &)>;
    void _compare_into(engine::Comparison &out, std::int64_t set_id, std::optional<std::int64_t> source_id,
                       const BeforeScan &before_scan = {});
    // The scan's files sorted into new, modified and unchanged against the
    // loaded records, with the scan events and a cancellation point per file.
    void _classify_scan(engine::Comparison &out, ScanAhead &scan);
    // After a scan: a console line for the partial files it left out, and
    // one failure text per folder it could not read, appended to `errors`.
    void _scan_notes(const SourceScan &scan, std::vector<std::string> &errors);
    // Leaves `folder` out of the scan when it lies inside the source, with a
    // console line saying so.
    bool _leave_out_of_scan(SourceScan &scan, const std::string &root, const std::string &folder);

    // Steps of the incremental run (backup_engine_incremental.cpp): compare,
    // plan (queue, lock, clean-up, totals), copy, mark what was not copied.
    void _compare_for_copy(engine::IncrementalRun &run, std::optional<std::int64_t> source_id);
    void _plan_copies(engine::IncrementalRun &run);
    void _copy_queue(engine::IncrementalRun &run, bool verify_hash);
    // Records the planned files whose complete copies an interrupted run
    // left in place, as backed up, with their events and console lines.
    void _take_in_place(engine::IncrementalRun &run);
    void _mark_not_copied(const engine::IncrementalRun &run);
    // Steps of the ZIP snapshot (backup_engine_zip.cpp): collect the files
    // (false when the source is missing), write the archive through its
    // partial file, and each file into it.
    bool _collect_for_zip(engine::ZipRun &run, const std::vector<std::string> &patterns);
    void _write_archive(engine::ZipRun &run);
    std::int64_t _zip_items(engine::ZipRun &run, ZipWriter &writer, const std::string &archive,
                            std::vector<std::string> &archive_errors);
    // Steps of verify (backup_engine_verify.cpp): one copy against its
    // record's digest or, without one, against the unchanged source; then
    // the repair of those found missing or damaged, into `result`.
    engine::VerifyProblem _check_copy(engine::VerifyRun &run, const engine::VerifyRow &row,
                                      const std::string &copy_path, Clock::time_point file_start);
    engine::VerifyProblem _check_against_source(engine::VerifyRun &run, const engine::VerifyRow &row, int copy,
                                                const std::string &copy_path,
                                                const std::function<void(std::int64_t)> &after);
    // True when the source, read now and unchanged while read, holds the
    // copy's content (size and digest); says so on the console.
    bool _equals_source(engine::VerifyRun &run, const engine::VerifyRow &row, std::int64_t copy_size,
                        const std::string &copy_digest, const std::string &copy_path);
    void _repair_copies(engine::VerifyRun &run, Record &result);
    // Steps of the restores (backup_engine_restore.cpp): the run's events,
    // the frame around its files (buffer, cancellation, closing line; true
    // when cancelled), one file from its copy, one archive entry.
    void _wire_restore(engine::RestoreRun &run);
    bool _restore_all(engine::RestoreRun &run, const std::function<void()> &restore_files);
    void _restore_copy(engine::RestoreRun &run, engine::FolderWalker &copies_walker, const std::string &below,
                       const std::string &copy_path, std::string_view relative, const engine::RecordedCopy &recorded);
    void _restore_entry(engine::RestoreRun &run, ZipReader &reader, const ZipEntryInfo &entry,
                        const std::string &archive);
    void _refuse_copy_over_source(const std::string &copy_folder, const std::string &root);

    // Copies one file through its partial file in its destination folder and
    // renames it into place. Throws on failure after removing the partial;
    // cancellation included. With a `keeper` the copy it replaces is kept
    // first (always for a modified file, else when it differs).
    void _copy_file_atomic(const std::string &source, engine::WriteTarget &target, std::string_view relative_path,
                           const std::string &destination, TransferTotals &totals,
                           engine::VersionKeeper *keeper = nullptr, bool always_keep = false,
                           std::optional<FileMode> *lost_mode = nullptr, std::string *digest = nullptr);
    // The two halves of that copy around its flush: the content and metadata
    // into the partial file, then the rename into place. With a `sink` the
    // copy runs on the copying thread of an incremental run, and its
    // cancellation goes through the sink. With `digest` (or the staged
    // copy's want_digest) the SHA-256 of the bytes copied comes back too.
    void _stage_copy(const std::string &source, engine::WriteTarget &target, std::string_view relative_path,
                     const std::string &destination, TransferTotals &totals, engine::CopySink *sink,
                     engine::StagedCopy &staged);
    void _place_copy(engine::StagedCopy &staged, engine::WriteTarget &target, std::string_view relative_path,
                     const std::string &source, const std::string &destination, engine::VersionKeeper *keeper,
                     bool always_keep);
    // The copying thread of an incremental run: every queued file in order.
    void _copy_all(engine::IncrementalRun &run, engine::CopySink &sink);
    // One file of the copy queue from its copy (`copy_step`, which returns
    // the copy's path) to its record, console line and events, or to its
    // error naming `source_file`. The step puts the digest of the bytes it
    // copied into its argument when the run verifies. `lost_mode`, read once
    // the copy step has run: the source's mode and owner where the copy's
    // drive kept others.
    using CopyStep = std::function<std::string(std::string &digest)>;
    void _settle_copy(engine::IncrementalRun &run, std::uint32_t item, FileRecordWriter &records, bool verify_hash,
                      const std::string &source_file, const CopyStep &copy_step,
                      const std::optional<FileMode> &lost_mode);
    // Removes versions of the source older than the set's days, under the
    // copy folder's lock, with one console line; the error text when some
    // could not be removed (the run goes on).
    std::optional<std::string> _prune_versions(const std::string &dest_folder, const std::string &source_name, int days);

    // Events shared by the two writing operations (keys in catalogue order).
    void _emit_plan(const TransferTotals &totals, const std::string &phase);
    void _emit_file_started(const std::string &path, const std::string &destination, std::int64_t size);
    void _emit_file_progress(const std::string &path, std::int64_t copied, std::int64_t total,
                             Clock::time_point file_start, const TransferTotals &totals);
    void _emit_file_progress(const std::string &path, std::int64_t copied, std::int64_t total, double rate,
                             const TransferTotals &totals);
    void _emit_file_finished(const std::string &path, const std::string &destination, std::int64_t size);
    void _emit_overall(const TransferTotals &totals, Clock::time_point stage_start);

    // The one CHUNK_SIZE copy buffer of a run: allocated on first use and
    // reused for every file, since touching fresh memory per file is slow.
    char *_chunk_buffer();
    void _release_chunk_buffer() { chunk_buffer_.reset(); }
    // Frees the chunk buffer when a run ends, on every path.
    class ChunkBufferRelease {
    public:
        explicit ChunkBufferRelease(BackupEngine &engine) : engine_(engine) {}
        ChunkBufferRelease(const ChunkBufferRelease &) = delete;
        ChunkBufferRelease &operator=(const ChunkBufferRelease &) = delete;
        ~ChunkBufferRelease() { engine_._release_chunk_buffer(); }

    private:
        BackupEngine &engine_;
    };
    std::unique_ptr<char[]> chunk_buffer_;
    std::optional<std::string> source_missing_;
    // Whose copies need no change of owner: asked once per engine, not per file.
    uid_t euid_ = ::geteuid();
    gid_t egid_ = ::getegid();
};

}  // namespace qm
