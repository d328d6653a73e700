// SPDX-License-Identifier: GPL-3.0-or-later
// The ZIP snapshot: collect the source's files, stream them into a hidden
// partial archive, and give it its final name only once it is complete.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/partial_file.h"
#include "common/paths.h"
#include "core/engine/backup_engine.h"
#include "core/engine/engine_internal.h"
#include "core/scan/scanner.h"
#include "core/engine/versions.h"
#include "core/engine/write_target.h"
#include "core/zip/zip_writer.h"

namespace qm {

namespace {

// One collected file; the relative path lives in the run's arena so a large
// source costs little more than its path bytes.
struct ZipItem {
    std::string_view relative_path;
    std::int64_t size = 0;
};

Record zip_short_report(const std::vector<std::string> &errors) {
    return Record{{"schema", "quillmere.report/1"}, {"mode", "zip"},         {"cancelled", true},
                  {"archives", Record::array()},    {"files_added", 0},      {"errors", errors},
                  {"ended_at", now_iso()}};
}

// Reads up to `size` bytes; a signal does not count as a failure.
ssize_t read_some(int fd, char *buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// One archive entry. The entry is opened only after the first read
// succeeded, so a file that cannot be read at all leaves no entry behind.
// A read that fails later cannot take back what the archive already holds:
// the entry is closed with the bytes read so far (its CRC matches them, so
// the archive stays valid) and the error names the cut. `before_read` runs
// before every read (the cancellation point), `after_chunk` after every
// chunk written, with the chunk's size.
template <class BeforeRead, class AfterChunk>
void zip_one_file(ZipWriter &writer, const std::string &path, const std::string &entry, char *buffer,
                  std::size_t buffer_size, BeforeRead &&before_read, AfterChunk &&after_chunk) {
    // Non-blocking so that a pipe put in the file's place cannot hang the run.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throw_errno();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw_errno();
    if (!S_ISREG(st.st_mode)) throw AppError("not a regular file");
    // A time outside the DOS fields' years is stored clamped there and
    // exact in the extra field, which restores read first.
    const std::uint32_t dos_time = dos_date_time_clamped(st.st_mtim.tv_sec);
    const std::string time_extra = zip_time_extra(st.st_mtim.tv_sec);

    bool opened = false;
    std::int64_t copied = 0;
    for (;;) {
        before_read();
        const ssize_t n = read_some(fd.get(), buffer, buffer_size);
        if (n < 0) {
            const int err = errno;
            if (!opened) throw SystemError(err, {});
            writer.close_entry();
            throw AppError(std::string(std::strerror(err)) + " after " + std::to_string(copied) +
                           " bytes; the archive entry holds only those bytes");
        }
        if (!opened) {
            writer.open_entry(entry, dos_time, static_cast<std::uint32_t>(st.st_mode), time_extra);
            opened = true;
        }
        if (n == 0) break;
        writer.write(buffer, static_cast<std::size_t>(n));
        copied += n;
        after_chunk(n, copied);
    }
    writer.close_entry();
}

}  // namespace

// The finished archive could not take its name: say which names and why.
[[noreturn]] static void rename_failed(const SnapshotNames &names, int err) {
    const std::string context = "Cannot rename the finished archive " + names.partial + " to " + names.archive;
    if (err == ENOENT && !engine::path_exists(names.partial))
        throw SystemError(err, context,
                          "the partial archive was removed while it was being written (is another backup or "
                          "program working in the folder " + parent_path(names.archive) + "?)");
    throw create_error(err, context);
}

namespace engine {

// One ZIP snapshot from its scan to its report: what the steps of run_zip
// hand on to one another.
struct ZipRun {
    std::int64_t set_id = 0;
    std::string root;
    std::string dest_folder;
    std::string stamp;
    StringArena texts;
    std::vector<ZipItem> items;
    std::optional<WriteTarget> target;  // the archive folder, locked
    std::vector<std::string> errors;
    Record archives = Record::array();
    std::int64_t files_added = 0;
    TransferTotals totals;
    Clock::time_point stage_start;
};

}  // namespace engine

bool BackupEngine::_collect_for_zip(engine::ZipRun &run, const std::vector<std::string> &patterns) {
    if (!engine::path_exists(run.root)) {
        source_missing_ = run.root;
        run.errors.push_back("Missing source: " + run.root);
        return false;
    }
    run.target.emplace(run.dest_folder, std::string(), run.root);
    const std::string note = run.target->lock();
    if (!note.empty() && log) log(note);
    SourceScan scan = scan_source(run.root, patterns);
    _leave_out_of_scan(scan, run.root, run.dest_folder);
    ScanItem item;
    while (scan.next(item)) {
        _check_cancel();
        run.items.push_back({run.texts.store(item.relative_path), item.size});
    }
    _scan_notes(scan, run.errors);
    return true;
}

std::int64_t BackupEngine::_zip_items(engine::ZipRun &run, ZipWriter &writer, const std::string &archive,
                                      std::vector<std::string> &archive_errors) {
    const std::string source_name = last_component(run.root);
    char *buffer = _chunk_buffer();
    std::int64_t count = 0;
    for (const ZipItem &item : run.items) {
        _check_cancel();
        const std::string path = join_path(run.root, item.relative_path);
        const std::string entry = snapshot_entry_name(source_name, item.relative_path);
        const std::int64_t total = item.size;
        const Clock::time_point file_start = Clock::now();
        _emit_file_started(path, archive + ":" + entry, total);
        try {
            zip_one_file(
                writer, path, entry, buffer, CHUNK_SIZE, [this] { _check_cancel(); },
                [&](std::int64_t chunk, std::int64_t copied) {
                    run.totals.bytes_done += chunk;
                    _emit_file_progress(path, copied, total, file_start, run.totals);
                });
            ++count;
            ++run.totals.files_done;
            _emit_file_finished(path, archive, total);
            _emit_overall(run.totals, run.stage_start);
        } catch (const BackupCancelled &) {
            throw;
        } catch (const ZipError &) {
            throw;  // the archive itself failed: it cannot be completed
        } catch (const std::exception &e) {
            if (writer.entry_open()) writer.close_entry();  // an event handler threw mid-entry
            const std::string text = engine::per_file_error(path, e);
            archive_errors.push_back(text);
            run.errors.push_back(text);
            // Said where it happens, not only in the report: a snapshot
            // that left a file out is not a complete one.
            if (log) log("ERROR " + text);
        }
    }
    return count;
}

void BackupEngine::_write_archive(engine::ZipRun &run) {
    const std::string source_name = last_component(run.root);
    const SnapshotNames names = snapshot_names(run.dest_folder, run.root, run.stamp);
    const std::string partial_name = last_component(names.partial);
    ChunkBufferRelease release_buffer(*this);
    _check_cancel();
    // Created, renamed and removed through the folder's descriptor: all act
    // on the same folder even when its path stops leading there.
    const int dir = run.target->folder({});
    // Under the lock, partial archives of this source are left by earlier
    // runs that were stopped (this second's one included).
    const std::int64_t removed = run.target->remove_partial_archives(source_name + "_");
    if (removed > 0 && log)
        log("CLEAN " + std::to_string(removed) + " partial archive(s) of earlier stopped runs removed from " +
            run.dest_folder);
    PartialFile::Options options;
    options.partial_name = partial_name;
    options.read_back = true;
    options.shown = "Cannot create archive " + names.partial;
    PartialFile partial(dir, names.archive, std::move(options));  // removed unless it gets its name
    ZipWriter writer(partial.take_fd(), names.partial);
    std::vector<std::string> archive_errors;
    const std::int64_t count = _zip_items(run, writer, names.archive, archive_errors);
    writer.close();  // flushed to the disk before it gets its name
    try {
        partial.commit();
    } catch (const SystemError &e) {
        rename_failed(names, e.err);
    }
    fs::sync_folder(dir, run.dest_folder);
    run.files_added += count;
    run.archives.push_back(Record{{"source", run.root},
                                  {"zip_path", names.archive},
                                  {"files_added", count},
                                  {"errors", archive_errors}});
    if (log) log("ZIP complete: " + names.archive + " (" + std::to_string(count) + " files)");
    // Retention only after a complete snapshot, still under the lock.
    if (const auto keep = zips_kept(db, run.set_id)) {
        const std::vector<std::string> pruned = prune_archives(dir, run.dest_folder, source_name, *keep);
        if (!pruned.empty() && log) {
            std::string line = "ZIP retention: kept the newest " + std::to_string(*keep) + ", removed " +
                               std::to_string(pruned.size()) + " older archive(s):";
            for (const std::string &name : pruned) line += " " + name;
            log(line);
        }
    }
}

Record BackupEngine::run_zip(std::int64_t set_id, const std::string &destination_base,
                             std::optional<std::int64_t> source_id) {
    engine::ZipRun run;
    run.set_id = set_id;
    const std::string set_name = engine::set_name_of(db, set_id);
    const std::string started_at = now_iso();
    run.stamp = snapshot_stamp(std::time(nullptr));
    run.dest_folder = normal_path(destination_base);
    fs::make_dirs(run.dest_folder);

    const std::vector<std::string> patterns = _patterns(set_id);
    const Record source = _source(set_id, source_id);
    _warn_shared_folder_name(set_id, source_id);
    run.root = normal_path(source["source_path"].get_ref<const std::string &>());
    source_missing_.reset();

    _emit("phase", Record{{"phase", "SCANNING FOR ZIP"}});
    // Collect the whole list first: the plan's totals come from it.
    bool planned = false;
    try {
        planned = _collect_for_zip(run, patterns);
    } catch (const BackupCancelled &) {
        return _recorded(set_id, OperationKind::zip, started_at, zip_short_report(run.errors));
    }

    run.totals.files_total = static_cast<std::int64_t>(run.items.size());
    for (const ZipItem &item : run.items) run.totals.bytes_total += item.size;
    _emit_plan(run.totals, "zip");
    _emit("phase", Record{{"phase", "CREATING ZIP"}});
    run.stage_start = Clock::now();

    bool cancelled = false;
    if (planned) {
        try {
            _write_archive(run);
        } catch (const BackupCancelled &) {
            cancelled = true;
            _emit_cancelled(OperationKind::zip);
            if (log) log("ZIP cancellation requested; partial archive removed.");
        }
    }

    return _recorded(set_id, OperationKind::zip, started_at,
                     Record{{"schema", "quillmere.report/1"},
                            {"mode", "zip"},
                            {"backup_set", set_name},
                            {"destination", run.dest_folder},
                            {"archives", std::move(run.archives)},
                            {"files_added", run.files_added},
                            {"bytes_processed", run.totals.bytes_done},
                            {"cancelled", cancelled},
                            {"errors", run.errors},
                            {"ended_at", now_iso()}});
}

}  // namespace qm
