// SPDX-License-Identifier: GPL-3.0-or-later
// Restore: files come back out of a backup, from the copies of one source or
// from a ZIP snapshot, each written through a partial file in its target
// folder and renamed into place. Folders below the target are entered through
// descriptors and never through a link; a file that stands at the target and
// differs is kept unless the caller asks to overwrite it.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "common/partial_file.h"
#include "common/paths.h"
#include "core/engine/backup_engine.h"
#include "core/engine/engine_internal.h"
#include "core/engine/copy_io.h"
#include "core/engine/versions.h"
#include "core/engine/write_target.h"
#include "core/scan/hashing.h"
#include "core/zip/zip_reader.h"
#include "database/file_modes.h"
#include "database/file_records.h"

namespace qm {

using engine::UniqueFd;

namespace {

// Where the content of one restored file comes from.
struct Content {
    std::string shown;  // the copy's path, or "{archive}:{entry}"
    std::int64_t size = 0;
    std::function<std::size_t(char *, std::size_t)> read;
    std::function<void()> finish = [] {};  // after the last read: the ZIP CRC check
    // Rewinds for a second read (after the identity test); false when impossible.
    std::function<bool()> rewind;
    // True when the open target file (regular, same size) holds this content.
    std::function<bool(int)> same_as;
    // Read through by a dry run too, for the checks the reading makes (an
    // archive entry's data and CRC), so a preview fails what the run would.
    bool dry_run_reads = false;
    struct timespec atime {}, mtime {};
    mode_t mode = 0644;
    // Whose file it was, when known (an archive keeps no owner).
    std::optional<std::pair<uid_t, gid_t>> owner;
    // The size the catalogue holds for it, and its digest when one was taken.
    std::optional<std::int64_t> recorded_size;
    std::optional<std::string> recorded_sha256;
};

bool relative_selected(std::string_view relative, const std::vector<std::string> &paths) {
    if (paths.empty()) return true;
    for (const std::string &p : paths) {
        if (p.empty()) return true;
        if (relative == p) return true;
        if (relative.size() > p.size() && relative.compare(0, p.size(), p) == 0 && relative[p.size()] == '/')
            return true;
    }
    return false;
}

// --path values in the form the records use: no leading, trailing or
// repeated "/", no "." components.
std::vector<std::string> clean_paths(const std::vector<std::string> &paths) {
    std::vector<std::string> out;
    for (const std::string &p : paths) {
        std::string n = normal_path(p);
        while (!n.empty() && n.front() == '/') n.erase(0, 1);
        if (n == ".") n.clear();
        out.push_back(n);
    }
    return out;
}

// The --path values of a restore, and which of them selected anything.
class PathSelection {
public:
    explicit PathSelection(const std::vector<std::string> &paths) : paths_(clean_paths(paths)), used_(paths_.size()) {}

    // True when `relative` is selected; every value that selects it counts as used.
    bool take(std::string_view relative) {
        bool take = paths_.empty();
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            if (relative_selected(relative, {paths_[i]})) {
                take = true;
                used_[i] = true;
            }
        }
        return take;
    }
    // The values that selected nothing.
    std::vector<std::string> unused() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < paths_.size(); ++i)
            if (!used_[i]) out.push_back(paths_[i]);
        return out;
    }

private:
    std::vector<std::string> paths_;
    std::vector<bool> used_;
};

bool equal_bytes(int a, int b, char *buffer, std::size_t half, const std::string &shown_a, const std::string &shown_b) {
    char *other = buffer + half;
    for (;;) {
        const std::size_t n = engine::read_chunk(a, buffer, half, shown_a);
        std::size_t m = 0;
        while (m < n) {
            const std::size_t got = engine::read_chunk(b, other + m, n - m, shown_b);
            if (got == 0) return false;
            m += got;
        }
        if (n == 0) return engine::read_chunk(b, other, 1, shown_b) == 0;
        if (std::memcmp(buffer, other, n) != 0) return false;
    }
}

}  // namespace

namespace engine {

// What the catalogue holds of a copy being restored.
struct RecordedCopy {
    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;
    std::optional<FileMode> mode;  // where the copy's drive keeps none
};

// The engine's events of a restore, wired by the engine into the run.
struct RestoreEvents {
    std::function<void()> check_cancel;
    std::function<void(const std::string &shown, const std::string &target, std::int64_t size)> started, finished;
    std::function<void(const std::string &shown, std::int64_t copied, std::int64_t size, Clock::time_point file_start)>
        progress;
    std::function<void()> overall;
};

// The run of one restore: counts, lists, events and the per-file work.
class RestoreRun {
public:
    RestoreRun(const std::string &target, const RestoreOptions &options, std::function<void(const std::string &)> log)
        : target_(normal_path(target)), options_(options), log_(std::move(log)) {}

    std::string target_path(std::string_view relative) const {
        return (target_ == "/" ? std::string() : target_) + "/" + std::string(relative);
    }

    // Opens (or, for a real run, creates) the target folder. A dry run of a
    // target that does not exist yet finds nothing there.
    void open_target() {
        if (!options_.dry_run) fs::make_dirs(target_);
        UniqueFd fd(::open(target_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            if (options_.dry_run && errno == ENOENT) return;
            throw RequestError("Restore target cannot be opened: " + target_ + ": " + std::strerror(errno));
        }
        base_ = std::move(fd);
        walker_ = std::make_unique<engine::FolderWalker>(target_);
    }

    // One file; per-file failures go into the error list.
    void restore(std::string_view relative, Content &content) {
        const std::string target_file = target_path(relative);
        try {
            events.check_cancel();
            // A copy that is not the file the catalogue recorded (another
            // file written over it, on a drive that does not tell case apart)
            // is never given out as that file.
            if (content.recorded_size && content.size != *content.recorded_size)
                throw AppError("the copy " + content.shown + " holds " + std::to_string(content.size) +
                               " bytes where the catalogue records " + std::to_string(*content.recorded_size) +
                               "; not restored");
            const auto [folder_rel, name_view] = engine::split_relative(relative);
            const std::string name(name_view);
            int folder = -1;
            if (walker_) {
                folder = options_.dry_run ? walker_->find(folder_rel) : walker_->folder(folder_rel, true);
            }
            // What stands at the target now, never followed if a link.
            struct stat st {};
            const bool exists = folder >= 0 && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (folder >= 0 && !exists && errno != ENOENT) throw_errno(target_file);
            if (exists) {
                // On a target that does not tell upper and lower case apart,
                // what answers to this name may be another file of the restore.
                engine::CaseFold &fc = cases_[std::string(folder_rel)];
                if (fc.folds < 0) fc.learn(folder, name, st);
                if (fc.folds == 1) {
                    const std::string other = fc.other_name(folder, name);
                    if (!other.empty())
                        throw AppError(engine::case_clash_message({}, other, name, "target", "restored"));
                }
                bool same = false;
                if (S_ISREG(st.st_mode) && st.st_size == content.size) {
                    UniqueFd have(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                    if (have) same = content.same_as(have.get());
                    if (!content.rewind()) throw AppError("cannot read the copy a second time");
                }
                if (same) {
                    ++skipped;
                    done("SKIP " + target_file + ": identical");
                    return;
                }
                if (!options_.overwrite) {
                    ++kept;
                    kept_paths.push_back(target_file);
                    done("KEEP " + target_file + ": exists");
                    return;
                }
                if (S_ISDIR(st.st_mode)) throw AppError("a folder stands at the target");
            }
            if (options_.dry_run) {
                check_without_writing(relative, content);
                ++restored;
                bytes += content.size;
                done("WOULD RESTORE " + content.shown + " -> " + target_file);
                return;
            }
            write_file(folder, exists, target_file, content);
            ++restored;
            bytes += content.size;
            ++totals.files_done;
            events.overall();
            if (log_) log_("RESTORE " + content.shown + " -> " + target_file);
        } catch (const BackupCancelled &) {
            throw;
        } catch (const std::exception &e) {
            errors.push_back(engine::per_file_error(target_file, e));
            if (log_) log_("ERROR " + target_file + ": " + e.what());
        }
    }

    void note_error(const std::string &text) {
        errors.push_back(text);
        if (log_) log_("ERROR " + text);
    }

    const RestoreOptions &options() const { return options_; }

    UniqueFd base_;
    std::unique_ptr<engine::FolderWalker> walker_;
    RestoreEvents events;
    TransferTotals totals;
    Clock::time_point stage_start;
    char *buffer = nullptr;  // the engine's chunk buffer while the files are written
    std::int64_t restored = 0, skipped = 0, kept = 0, bytes = 0;
    std::vector<std::string> kept_paths;
    std::vector<std::string> errors;

private:
    // What a real run would find wrong before and while it writes, found
    // without writing: names the folder cannot take, content that cannot
    // be read whole.
    void check_without_writing(std::string_view relative, Content &content) {
        for (std::size_t start = 0; start <= relative.size();) {
            std::size_t end = relative.find('/', start);
            if (end == std::string_view::npos) end = relative.size();
            if (end - start > NAME_MAX) throw SystemError(ENAMETOOLONG, target_path(relative.substr(0, end)));
            start = end + 1;
        }
        if (!content.dry_run_reads) return;
        for (;;) {
            events.check_cancel();
            if (content.read(buffer, BackupEngine::CHUNK_SIZE) == 0) break;
        }
        content.finish();
    }

    // One more file done: its console line and the overall event.
    void done(const std::string &line) {
        if (log_) log_(line);
        ++totals.files_done;
        events.overall();
    }

    // Through a partial file beside the target, named after target_file's last component.
    void write_file(int folder, bool replacing, const std::string &target_file, Content &content) {
        PartialFile file(target_file);
        const std::string &partial_shown = file.partial_path();
        file.remove_stale(folder);
        const auto file_start = engine::Clock::now();
        events.started(content.shown, target_file, content.size);
        file.create(folder);
        const int out = file.fd();
        std::int64_t copied = 0;
        // With a recorded digest the content is checked against it as it passes.
        std::optional<Sha256> digest;
        if (content.recorded_sha256) digest.emplace();
        for (;;) {
            events.check_cancel();
            const std::size_t n = content.read(buffer, BackupEngine::CHUNK_SIZE);
            if (n == 0) break;
            if (digest) digest->update(buffer, n);
            file.write(buffer, n);
            copied += static_cast<std::int64_t>(n);
            totals.bytes_done += static_cast<std::int64_t>(n);
            events.progress(content.shown, copied, content.size, file_start);
        }
        content.finish();
        if (content.recorded_size && copied != *content.recorded_size)
            throw AppError("the copy holds " + std::to_string(copied) + " bytes where the catalogue records " +
                           std::to_string(*content.recorded_size) + "; not restored");
        if (digest && digest->hex() != *content.recorded_sha256)
            throw AppError("the copy's SHA-256 differs from the one the catalogue records; not restored");
        file.sync();
        // Owner first (it clears set-user-ID bits), then times, then mode.
        // Only root gives a file away; set-user-ID and set-group-ID bits stay
        // only on a file that has the owner and group they were set for: on
        // anyone else's (root's, when an archive is restored as root) they
        // would grant that one's rights.
        if (content.owner && ::geteuid() == 0 &&
            ::fchown(out, content.owner->first, content.owner->second) != 0 && errno != EPERM)
            throw_errno(partial_shown);
        mode_t mode = content.mode & 07777;
        if (mode & (S_ISUID | S_ISGID)) {
            struct stat now {};
            if (::fstat(out, &now) != 0) throw_errno(partial_shown);
            if (!content.owner || now.st_uid != content.owner->first || now.st_gid != content.owner->second)
                mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
        const struct timespec times[2] = {content.atime, content.mtime};
        if (::futimens(out, times) != 0) throw_errno(partial_shown);
        if (::fchmod(out, mode) != 0) throw_errno(partial_shown);
        file.close();
        if (replacing) {
            file.commit();
        } else if (!file.commit_noreplace()) {
            // Something appeared at the target while the file was written:
            // it is kept like any other file found there.
            throw AppError("a file appeared at the target during the restore; it was kept");
        }
        events.finished(content.shown, target_file, content.size);
    }

    std::string target_;
    std::unordered_map<std::string, engine::CaseFold> cases_;  // folders below the target
    RestoreOptions options_;
    std::function<void(const std::string &)> log_;
};

}  // namespace engine

using engine::RestoreRun;

namespace {

// The console's closing line of a restore, from the copies or from an archive.
std::string restore_summary(bool dry_run, const RestoreRun &run) {
    return "RESTORE " + std::string(dry_run ? "dry run" : "complete") + ": " + std::to_string(run.restored) +
           (dry_run ? " would be restored, " : " restored, ") + std::to_string(run.skipped) + " identical, " +
           std::to_string(run.kept) + " kept, " + std::to_string(run.errors.size()) + " errors";
}

Record restore_result(const std::string &mode, const Record &origin, const std::string &target,
                      const std::string &started_at, bool dry_run, bool cancelled, const RestoreRun &run) {
    Record r{{"schema", "quillmere.restore/1"}, {"mode", mode}};
    for (auto it = origin.begin(); it != origin.end(); ++it) r[it.key()] = it.value();
    r["target"] = target;
    r["started_at"] = started_at;
    r["ended_at"] = now_iso();
    r["dry_run"] = dry_run;
    r["cancelled"] = cancelled;
    r["files_restored"] = run.restored;
    r["files_skipped"] = run.skipped;
    r["files_kept"] = run.kept;
    r["bytes_restored"] = run.bytes;
    r["kept"] = run.kept_paths;
    r["errors"] = run.errors;
    return r;
}

struct BackedUp {
    std::string relative_path;
    std::int64_t size = 0;
    std::string last_backup;
    std::string stamp;  // of the kept version to restore; empty for the current copy
    std::optional<std::string> sha256;
};

// Which content of a backed-up file the backup held at `as_of` (the end of
// that minute): the current copy when it was made by then; else the oldest
// version kept after that time, provided its content was not modified after
// it (a version's own backup time is not recorded, and content modified
// later cannot have been in the backup then). Sets `f.stamp`; false when the
// backup did not hold the file at that time.
bool choose_as_of(BackedUp &f, std::time_t as_of, const std::vector<std::string> &stamps,
                  const std::string &versions, engine::FolderWalker &walker) {
    const std::time_t until = as_of + 59;
    if (const auto made = iso_time(f.last_backup); made && *made <= until) return true;
    for (const std::string &stamp : stamps) {
        const auto when = stamp_time(stamp);
        if (!when || *when <= until) continue;
        const std::string kept = versions + "/" + stamp + "/" + f.relative_path;
        const auto [folder_rel, leaf] = engine::split_relative(kept);
        struct stat st {};
        int folder = -1;
        try {
            folder = walker.find(folder_rel);
        } catch (const AppError &) {
            continue;  // a link on the way: nothing kept there
        }
        if (folder < 0 || ::fstatat(folder, std::string(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (st.st_mtim.tv_sec > until) return false;
        f.stamp = stamp;
        f.size = st.st_size;
        return true;
    }
    return false;
}

}  // namespace

// The backed-up files of a source that the selection takes, in record order.
static std::vector<BackedUp> backed_up_files(DatabaseManager &db, std::int64_t source_id, PathSelection &selection) {
    std::vector<BackedUp> files;
    each_backed_up_to_restore(
        db, source_id, [&](const std::string &rel) { return selection.take(rel); },
        [&](BackedUpRecord &&r) {
            files.push_back({std::move(r.relative_path), r.size, std::move(r.last_backup), {}, std::move(r.sha256)});
        });
    return files;
}

// "YYYY-mm-dd HH:MM" in local time, as a restore's time is given.
static std::string minute_text(std::time_t when) {
    char text[32];
    std::tm tm{};
    localtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

void BackupEngine::_wire_restore(RestoreRun &run) {
    run.events.check_cancel = [this] { _check_cancel(); };
    run.events.started = [this](const std::string &p, const std::string &d, std::int64_t s) {
        _emit_file_started(p, d, s);
    };
    run.events.finished = [this](const std::string &p, const std::string &d, std::int64_t s) {
        _emit_file_finished(p, d, s);
    };
    run.events.progress = [this, &run](const std::string &shown, std::int64_t copied, std::int64_t size,
                                       Clock::time_point file_start) {
        _emit_file_progress(shown, copied, size, file_start, run.totals);
    };
    run.events.overall = [this, &run] { _emit_overall(run.totals, run.stage_start); };
}

bool BackupEngine::_restore_all(RestoreRun &run, const std::function<void()> &restore_files) {
    run.buffer = _chunk_buffer();
    ChunkBufferRelease release_buffer(*this);
    run.stage_start = Clock::now();
    bool cancelled = false;
    try {
        restore_files();
    } catch (const BackupCancelled &) {
        cancelled = true;
        if (log) log("RESTORE cancellation requested; restored files preserved.");
        _emit_cancelled(OperationKind::restore);
    }
    if (!cancelled && log) log(restore_summary(run.options().dry_run, run));
    return cancelled;
}

void BackupEngine::_restore_copy(RestoreRun &run, engine::FolderWalker &copies_walker, const std::string &below,
                                 const std::string &copy_path, std::string_view relative,
                                 const engine::RecordedCopy &recorded) {
    // The copy (or the kept version), found below the destination without
    // following a link.
    UniqueFd copy;
    std::string open_error;
    try {
        const auto [folder_rel, leaf] = engine::split_relative(below);
        const int folder = copies_walker.folder(folder_rel, false);
        copy.reset(::openat(folder, std::string(leaf).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!copy) open_error = errno == ELOOP ? "a symbolic link stands in place of the copy" : std::strerror(errno);
    } catch (const AppError &e) {
        open_error = e.what();
    }
    struct stat st {};
    if (copy && (::fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        open_error = "the copy is not a regular file";
        copy.reset();
    }
    if (!copy) {
        run.note_error(copy_path + ": " + open_error);
        return;
    }
    const int fd = copy.get();
    Content content;
    content.shown = copy_path;
    content.size = st.st_size;
    content.read = [fd, &copy_path](char *b, std::size_t n) { return engine::read_chunk(fd, b, n, copy_path); };
    content.rewind = [fd] { return ::lseek(fd, 0, SEEK_SET) == 0; };
    content.same_as = [fd, &copy_path, this](int have) {
        // Half the chunk buffer each side; the buffer is free until the write.
        return equal_bytes(fd, have, _chunk_buffer(), CHUNK_SIZE / 2, copy_path, "target");
    };
    content.atime = st.st_atim;
    content.mtime = st.st_mtim;
    content.mode = st.st_mode;
    content.owner = std::make_pair(st.st_uid, st.st_gid);
    // A drive that keeps no modes (exFAT) shows made-up ones: the source's
    // were noted in the catalogue when the copy was made.
    if (recorded.mode) {
        content.mode = recorded.mode->mode;
        content.owner = std::make_pair(recorded.mode->uid, recorded.mode->gid);
    }
    content.recorded_size = recorded.size;
    content.recorded_sha256 = recorded.sha256;
    run.restore(relative, content);
}

Record BackupEngine::run_restore(std::int64_t set_id, const std::string &destination_base,
                                 std::optional<std::int64_t> source_id, const std::string &target,
                                 const RestoreOptions &options) {
    const Record source = _source(set_id, source_id);
    const std::string set_name = engine::set_name_of(db, set_id);
    const std::string dest_folder = normal_path(destination_base);
    const std::string root = normal_path(source["source_path"].get_ref<const std::string &>());
    if (target.empty()) throw RequestError("A restore target folder must be given");
    const UniqueFd base = engine::open_destination(dest_folder);
    const std::string started_at = now_iso();
    PathSelection selection(options.paths);
    std::vector<BackedUp> files = backed_up_files(db, source["id"].get<std::int64_t>(), selection);

    const std::string name = last_component(root);
    engine::FolderWalker copies_walker(dest_folder);
    std::int64_t left_out = 0;
    if (options.as_of) {
        fs::FolderTree tree(dest_folder);
        const std::vector<std::string> stamps = version_stamps(tree, name);
        std::erase_if(files, [&](BackedUp &f) {
            const bool held = choose_as_of(f, *options.as_of, stamps, versions_rel(name), copies_walker);
            left_out += held ? 0 : 1;
            return !held;
        });
    }

    RestoreRun run(target, options, log);
    _wire_restore(run);
    run.open_target();
    for (const std::string &p : selection.unused()) run.note_error(p + ": nothing backed up at this path");
    FileModes modes(db, source["id"].get<std::int64_t>());

    _emit("phase", Record{{"phase", "RESTORING"}});
    run.totals.files_total = static_cast<std::int64_t>(files.size());
    for (const auto &f : files) run.totals.bytes_total += f.size;
    _emit_plan(run.totals, "restore");

    const std::string as_of_text = options.as_of ? minute_text(*options.as_of) : std::string();
    if (options.as_of && log)
        log("RESTORE as of " + as_of_text + ": " + std::to_string(files.size()) + " file(s) held then, " +
            std::to_string(left_out) + " backed up only later left out");
    const std::string copies = _destination_for(dest_folder, source, "");
    const bool cancelled = _restore_all(run, [&] {
        for (const BackedUp &f : files) {
            _check_cancel();
            const std::string below = !f.stamp.empty() ? versions_rel(name) + "/" + f.stamp + "/" + f.relative_path
                                      : name.empty()   ? f.relative_path
                                                       : name + "/" + f.relative_path;
            const std::string copy_path = f.stamp.empty() ? copies + f.relative_path : join_path(dest_folder, below);
            engine::RecordedCopy recorded;
            recorded.mode = modes.find(f.relative_path);
            if (f.stamp.empty()) {  // a kept version is checked by nothing the catalogue holds
                recorded.size = f.size;
                recorded.sha256 = f.sha256;
            }
            _restore_copy(run, copies_walker, below, copy_path, f.relative_path, recorded);
        }
    });
    Record result = restore_result(operation_name(OperationKind::restore),
                                   Record{{"backup_set", set_name}, {"source", root}, {"destination", dest_folder}},
                                   normal_path(target), started_at, options.dry_run, cancelled, run);
    if (options.as_of) {
        result["as_of"] = as_of_text;
        result["files_left_out"] = left_out;
    }
    return _recorded(set_id, OperationKind::restore, started_at, std::move(result));
}

void BackupEngine::_restore_entry(RestoreRun &run, ZipReader &reader, const ZipEntryInfo &e,
                                  const std::string &archive) {
    const std::string shown = archive + ":" + e.name;
    if (!zip_entry_name_safe(e.name)) {
        run.note_error(shown + ": entry name would leave the target folder; not restored");
        return;
    }
    if (e.directory) {
        // Folders of their own (empty ones included) are made as they come.
        if (!run.options().dry_run && run.walker_) {
            try {
                run.walker_->folder(std::string_view(e.name).substr(0, e.name.size() - 1), true);
            } catch (const std::exception &error) {
                run.note_error(engine::per_file_error(run.target_path(e.name), error));
            }
        }
        return;
    }
    if (e.symlink) {
        run.note_error(shown + ": symbolic link entries are not restored");
        return;
    }
    if (e.mode != 0 && !S_ISREG(e.mode)) {
        run.note_error(shown + ": not a regular file entry; not restored");
        return;
    }
    bool opened = false;
    Content content;
    content.shown = shown;
    content.size = static_cast<std::int64_t>(e.size);
    content.read = [&](char *b, std::size_t n) {
        if (!opened) {
            reader.open(e);
            opened = true;
        }
        return reader.read(b, n);
    };
    content.finish = [&] {
        if (!opened) reader.open(e);
        opened = false;
        reader.close();
    };
    content.rewind = [] { return true; };
    content.dry_run_reads = true;
    const std::uint32_t want_crc = e.crc;
    content.same_as = [want_crc, this](int have) {
        char *b = _chunk_buffer();
        uLong crc = crc32(0L, Z_NULL, 0);
        for (;;) {
            const std::size_t n = engine::read_chunk(have, b, CHUNK_SIZE, "target");
            if (n == 0) break;
            crc = crc32_z(crc, reinterpret_cast<const Bytef *>(b), n);
        }
        return static_cast<std::uint32_t>(crc) == want_crc;
    };
    content.mtime.tv_sec = e.mtime;
    content.atime.tv_sec = e.mtime;
    content.mode = e.mode != 0 ? static_cast<mode_t>(e.mode) : 0644;
    run.restore(e.name, content);
    if (opened) {
        // A failed entry: leave the library's state clean for the next.
        try {
            reader.close();
        } catch (const AppError &) {
        }
    }
}

Record BackupEngine::run_restore_zip(const std::string &archive, const std::string &target,
                                     const RestoreOptions &options) {
    if (target.empty()) throw RequestError("A restore target folder must be given");
    std::unique_ptr<ZipReader> reader;
    try {
        reader = std::make_unique<ZipReader>(archive);
    } catch (const AppError &e) {
        throw RequestError(std::string("Archive cannot be read: ") + e.what());
    }
    const std::string started_at = now_iso();
    PathSelection selection(options.paths);

    RestoreRun run(target, options, log);
    _wire_restore(run);
    run.open_target();

    std::vector<const ZipEntryInfo *> entries;
    for (const ZipEntryInfo &e : reader->entries()) {
        std::string rel = e.name;
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        if (selection.take(rel)) entries.push_back(&e);
    }
    for (const std::string &p : selection.unused()) run.note_error(p + ": no such entry in the archive");

    _emit("phase", Record{{"phase", "RESTORING"}});
    for (const ZipEntryInfo *e : entries) {
        if (e->directory) continue;
        ++run.totals.files_total;
        run.totals.bytes_total += static_cast<std::int64_t>(e->size);
    }
    _emit_plan(run.totals, "restore");

    const bool cancelled = _restore_all(run, [&] {
        for (const ZipEntryInfo *e : entries) {
            _check_cancel();
            _restore_entry(run, *reader, *e, archive);
        }
    });
    return restore_result(operation_name(OperationKind::restore_zip), Record{{"archive", normal_path(archive)}},
                          normal_path(target), started_at, options.dry_run, cancelled, run);
}

// A walker below the restore target when it exists: a preview writes nothing.
static std::unique_ptr<engine::FolderWalker> existing_target(const std::string &folder) {
    UniqueFd base(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return base ? std::make_unique<engine::FolderWalker>(folder) : nullptr;
}

// True when something stands at `relative` below the walker's base; a link
// on the way counts as nothing there.
static bool stands_at(engine::FolderWalker &walker, std::string_view relative) {
    const auto [folder_rel, leaf] = engine::split_relative(relative);
    try {
        struct stat s {};
        const int f = walker.find(folder_rel);
        return f >= 0 && ::fstatat(f, std::string(leaf).c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0;
    } catch (const AppError &) {
        return false;
    }
}

Record BackupEngine::restore_preview(std::int64_t set_id, const std::string &destination_base,
                                     std::optional<std::int64_t> source_id, const std::string &target,
                                     const RestoreOptions &options) {
    const Record source = _source(set_id, source_id);
    const std::vector<std::string> paths = clean_paths(options.paths);
    const std::unique_ptr<engine::FolderWalker> walker = existing_target(normal_path(target));
    std::int64_t files = 0, bytes = 0, existing = 0;
    // With a time: the versions of that time, looked up below the destination.
    const std::string name = last_component(normal_path(source["source_path"].get_ref<const std::string &>()));
    engine::FolderWalker copies_walker(normal_path(destination_base));
    std::vector<std::string> stamps;
    if (options.as_of) {
        fs::FolderTree tree(normal_path(destination_base));
        stamps = version_stamps(tree, name);
    }
    each_backed_up_to_preview(db, source["id"].get<std::int64_t>(), [&](BackedUpRecord &&r) {
        const std::string &rel = r.relative_path;
        if (!relative_selected(rel, paths)) return;
        std::int64_t size = r.size;
        if (options.as_of) {
            BackedUp f{rel, size, r.last_backup, {}};
            if (!choose_as_of(f, *options.as_of, stamps, versions_rel(name), copies_walker)) return;
            size = f.size;
        }
        ++files;
        bytes += size;
        if (walker && stands_at(*walker, rel)) ++existing;
    });
    return Record{{"files", files}, {"bytes", bytes}, {"existing", existing}};
}

Record BackupEngine::restore_zip_preview(const std::string &archive, const std::string &target,
                                         const RestoreOptions &options) {
    ZipReader reader(archive);
    const std::vector<std::string> paths = clean_paths(options.paths);
    const std::unique_ptr<engine::FolderWalker> walker = existing_target(normal_path(target));
    std::int64_t files = 0, bytes = 0, existing = 0;
    for (const ZipEntryInfo &e : reader.entries()) {
        if (e.directory || !relative_selected(e.name, paths)) continue;
        ++files;
        bytes += static_cast<std::int64_t>(e.size);
        if (walker && zip_entry_name_safe(e.name) && stands_at(*walker, e.name)) ++existing;
    }
    return Record{{"files", files}, {"bytes", bytes}, {"existing", existing}};
}

}  // namespace qm
