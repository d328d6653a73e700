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

#include "common/paths.h"
#include "core/backup_engine.h"
#include "core/engine_internal.h"
#include "core/scanner.h"
#include "core/versions.h"
#include "core/write_target.h"
#include "core/zip_writer.h"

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
    const std::uint32_t dos_time = dos_date_time(st.st_mtim.tv_sec);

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
            writer.open_entry(entry, dos_time, static_cast<std::uint32_t>(st.st_mode));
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
[[noreturn]] static void rename_failed(const SnapshotNames &names) {
    const int err = errno;
    const std::string context = "Cannot rename the finished archive " + names.partial + " to " + names.archive;
    if (err == ENOENT && !engine::path_exists(names.partial))
        throw SystemError(err, context,
                          "the partial archive was removed while it was being written (is another backup or "
                          "program working in the folder " + parent_path(names.archive) + "?)");
    throw create_error(err, context);
}

Record BackupEngine::run_zip(std::int64_t set_id, const std::string &destination_base,
                             std::optional<std::int64_t> source_id) {
    const auto set_row = db.backup_set(set_id);
    const std::string set_name =
        set_row && (*set_row)["name"].is_string() ? (*set_row)["name"].get<std::string>() : std::string();
    const std::string started_at = now_iso();
    const std::string stamp = snapshot_stamp(std::time(nullptr));
    const std::string dest_folder = normal_path(destination_base);
    fs::make_dirs(dest_folder);

    const std::vector<std::string> patterns = _patterns(set_id);
    const Record source = _source(set_id, source_id);
    _warn_shared_folder_name(set_id, source_id);
    const std::string root = normal_path(source["source_path"].get_ref<const std::string &>());

    std::vector<std::string> errors;
    Record archives = Record::array();
    std::int64_t files_added = 0;
    bool cancelled = false;

    _emit("phase", Record{{"phase", "SCANNING FOR ZIP"}});

    // Collect the whole list first: the plan's totals come from it.
    engine::StringArena texts;
    std::vector<ZipItem> items;
    std::optional<engine::WriteTarget> target;  // the archive folder, locked
    bool planned = false;
    if (!engine::path_exists(root)) {
        errors.push_back("Missing source: " + root);
    } else {
        target.emplace(dest_folder, std::string(), root);
        const std::string note = target->lock();
        if (!note.empty() && log) log(note);
        try {
            SourceScan scan = scan_source(root, patterns);
            _leave_out_of_scan(scan, root, dest_folder);
            ScanItem item;
            while (scan.next(item)) {
                _check_cancel();
                items.push_back({texts.store(item.relative_path), item.size});
            }
            _scan_notes(scan, errors);
        } catch (const BackupCancelled &) {
            return _recorded(set_id, "zip", started_at, zip_short_report(errors));
        }
        planned = true;
    }

    TransferTotals totals;
    totals.files_total = static_cast<std::int64_t>(items.size());
    for (const ZipItem &item : items) totals.bytes_total += item.size;

    _emit_plan(totals, "zip");
    _emit("phase", Record{{"phase", "CREATING ZIP"}});
    const Clock::time_point stage_start = Clock::now();

    if (planned) {
        const std::string source_name = last_component(root);
        const SnapshotNames names = snapshot_names(dest_folder, root, stamp);
        const std::string partial_name = last_component(names.partial);
        std::optional<ZipWriter> writer;
        // Created, renamed and removed through the folder's descriptor: all
        // act on the same folder even when its path stops leading there.
        int dir = -1;
        bool started = false;  // the partial archive is ours
        const auto discard = [&] {
            writer.reset();
            if (started) ::unlinkat(dir, partial_name.c_str(), 0);  // best effort; the run ends either way
            started = false;
        };
        char *buffer = _chunk_buffer();
        try {
            _check_cancel();
            dir = target->folder({});
            // Under the lock, partial archives of this source are left by
            // earlier runs that were stopped (this second's one included).
            const std::int64_t removed = target->remove_partial_archives(source_name + "_");
            if (removed > 0 && log)
                log("CLEAN " + std::to_string(removed) + " partial archive(s) of earlier stopped runs removed from " +
                    dest_folder);
            writer.emplace(dir, partial_name, names.partial);
            started = true;
            std::int64_t count = 0;
            std::vector<std::string> archive_errors;
            for (const ZipItem &item : items) {
                _check_cancel();
                const std::string path = join_path(root, item.relative_path);
                const std::string entry = snapshot_entry_name(source_name, item.relative_path);
                const std::int64_t total = item.size;
                const Clock::time_point file_start = Clock::now();
                _emit_file_started(path, names.archive + ":" + entry, total);
                try {
                    zip_one_file(
                        *writer, path, entry, buffer, CHUNK_SIZE, [this] { _check_cancel(); },
                        [&](std::int64_t chunk, std::int64_t copied) {
                            totals.bytes_done += chunk;
                            _emit_file_progress(path, copied, total, file_start, totals);
                        });
                    ++count;
                    ++totals.files_done;
                    _emit_file_finished(path, names.archive, total);
                    _emit_overall(totals, stage_start);
                } catch (const BackupCancelled &) {
                    throw;
                } catch (const ZipError &) {
                    throw;  // the archive itself failed: it cannot be completed
                } catch (const std::exception &e) {
                    if (writer->entry_open()) writer->close_entry();  // an event handler threw mid-entry
                    const std::string text = engine::per_file_error(path, e);
                    archive_errors.push_back(text);
                    errors.push_back(text);
                }
            }
            writer->close();  // flushed to the disk before it gets its name
            writer.reset();
            if (::renameat(dir, partial_name.c_str(), dir, last_component(names.archive).c_str()) != 0)
                rename_failed(names);
            started = false;
            fs::sync_folder(dir, dest_folder);
            files_added += count;
            archives.push_back(Record{{"source", root},
                                      {"zip_path", names.archive},
                                      {"files_added", count},
                                      {"errors", archive_errors}});
            if (log) log("ZIP complete: " + names.archive + " (" + std::to_string(count) + " files)");
            // Retention only after a complete snapshot, still under the lock.
            if (const auto keep = zips_kept(db, set_id)) {
                const std::vector<std::string> removed = prune_archives(dir, dest_folder, source_name, *keep);
                if (!removed.empty() && log) {
                    std::string line = "ZIP retention: kept the newest " + std::to_string(*keep) + ", removed " +
                                       std::to_string(removed.size()) + " older archive(s):";
                    for (const std::string &name : removed) line += " " + name;
                    log(line);
                }
            }
        } catch (const BackupCancelled &) {
            discard();
            cancelled = true;
            _emit("cancelled", Record{{"operation", "zip"}});
            if (log) log("ZIP cancellation requested; partial archive removed.");
        } catch (...) {
            discard();
            _release_chunk_buffer();
            throw;
        }
        _release_chunk_buffer();
    }

    return _recorded(set_id, "zip", started_at,
                     Record{{"schema", "quillmere.report/1"},
                            {"mode", "zip"},
                            {"backup_set", set_name},
                            {"destination", dest_folder},
                            {"archives", std::move(archives)},
                            {"files_added", files_added},
                            {"bytes_processed", totals.bytes_done},
                            {"cancelled", cancelled},
                            {"errors", errors},
                            {"ended_at", now_iso()}});
}

}  // namespace qm
