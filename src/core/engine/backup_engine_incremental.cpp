// SPDX-License-Identifier: GPL-3.0-or-later
// The incremental backup: plan copies from the comparison, copy each file
// atomically through a partial file, record it, flag the rest, commit once.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/partial_file.h"
#include "common/paths.h"
#include "core/engine/backup_engine.h"
#include "core/engine/engine_internal.h"
#include "core/scan/hashing.h"
#include "core/scan/scanner.h"
#include "core/engine/versions.h"
#include "core/engine/write_target.h"
#include "core/zip/zip_writer.h"
#include "database/run_history.h"
#include "database/file_modes.h"
#include "database/file_records.h"

namespace qm {

using engine::Bucket;
using engine::Comparison;
using engine::Entry;
using engine::UniqueFd;

namespace {

enum class Reason : std::uint8_t { New, Modified, Initial, Recovered };

const char *reason_tag(Reason r) {
    switch (r) {
    case Reason::New: return "NEW";
    case Reason::Modified: return "MODIFIED";
    case Reason::Initial: return "INITIAL";
    case Reason::Recovered: return "RECOVERED";
    }
    return "";
}

// A catalogue error may have ended the transaction (SQLite rolls back on a
// full disk): going on would commit some records one by one and lose the
// rest. The run stops; the rollback leaves none of its records, and the
// copies already made are found again by the next run.
[[noreturn]] void catalogue_failed(const DatabaseError &e) {
    throw AppError(std::string("the catalogue could not be written: ") + e.what());
}

struct Planned {
    Reason reason;
    std::uint32_t entry;  // index into Comparison::entries
};

bool attribute_skippable(int err) {
    // Not supported there, not permitted, or gone since it was listed.
    return err == ENOTSUP || err == EPERM || err == EACCES || err == ENODATA;
}

// Extended attributes of one open file onto another.
void copy_xattrs(int from, int to, const std::string &to_path) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) {
        if (errno == ENOTSUP) return;  // the source cannot list attributes at all
        throw_errno();
    }
    if (size == 0) return;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) {
        if (errno == ENOTSUP) return;
        throw_errno();
    }
    names.resize(static_cast<std::size_t>(size));
    std::string value;
    for (std::size_t pos = 0; pos < names.size();) {
        const char *name = names.c_str() + pos;
        pos += std::char_traits<char>::length(name) + 1;
        ssize_t len = ::fgetxattr(from, name, nullptr, 0);
        if (len >= 0) {
            value.resize(static_cast<std::size_t>(len));
            len = ::fgetxattr(from, name, value.data(), value.size());
        }
        if (len < 0) {
            if (attribute_skippable(errno)) continue;
            throw_errno();
        }
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(len), 0) != 0) {
            if (attribute_skippable(errno)) continue;
            throw_errno(to_path);
        }
    }
}


// Owner and group of the source when the process may set them (root).
// Set-user-ID and set-group-ID bits go on only when the copy ended up with
// the source's owner and group: otherwise they would grant someone else's
// rights. The owner comes before the attributes, since a change of owner
// clears file capabilities.
mode_t take_owner(int out, const struct stat &st, uid_t euid, gid_t egid) {
    mode_t mode = st.st_mode & 07777;
    if (st.st_uid == euid && st.st_gid == egid) return mode;  // already so
    if (::fchown(out, st.st_uid, st.st_gid) == 0) return mode;
    const bool group = ::fchown(out, static_cast<uid_t>(-1), st.st_gid) == 0;
    if (!(group && st.st_uid == euid)) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    return mode;
}

// The partial file in its folder. The clean-up before the copies has
// removed earlier runs' partial files, so one is in the way only rarely
// (replace_stale). A folder removed since it was entered is entered (made)
// once more.
void open_partial(PartialFile &file, engine::WriteTarget &target, std::string_view rel_dir, int dir) {
    try {
        file.create(dir);
    } catch (const SystemError &e) {
        if (e.err != ENOENT) throw;
        target.refresh();
        file.create(target.folder(rel_dir));
    }
}

// A copy an interrupted run completed at its final name, to be taken as
// done: a regular file there (a link is not followed), with the source's
// size, modification time to the nanosecond and permission bits, and the
// source still as the scan saw it. Anything else is copied as usual.
bool complete_in_place(const struct stat &copy, const std::string &source_file, const Entry &e) {
    if (!S_ISREG(copy.st_mode)) return false;
    struct stat st {};
    if (::stat(source_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return copy.st_size == st.st_size && copy.st_mtim.tv_sec == st.st_mtim.tv_sec &&
           copy.st_mtim.tv_nsec == st.st_mtim.tv_nsec && (copy.st_mode & 07777) == (st.st_mode & 07777) &&
           st.st_size == e.size &&
           engine::same_time(e.mtime, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
}

}  // namespace

namespace engine {

// What the copying thread says of the file at `item` of the copy queue:
// in place, failed (with what the copy threw), or that the queue is done.
// The paths it formed travel along, so they are formed once.
struct CopyNote {
    enum class Kind : std::uint8_t { finished, failed, done };
    Kind kind = Kind::done;
    std::uint32_t item = 0;
    std::exception_ptr error;
    std::string source_file, copy;
    std::optional<FileMode> lost_mode;  // the source's, where the drive kept another
    std::string digest;  // of the bytes copied, when the run verifies
};

// Between the thread that copies the queue's files and the run's thread,
// which speaks for them (console and catalogue): the news in the order it
// happened, in a bounded ring, and the run's request to stop.
// The run's thread wakes for a full half ring or every WAIT, not for every
// note: a wake-up per file would cost as much as the copy's own calls.
class CopySink {
public:
    static constexpr std::size_t RING = 4096;
    static constexpr auto WAIT = std::chrono::milliseconds(20);

    CopySink() : ring_(RING) {}

    // The copying thread's side.
    void put(CopyNote note) {
        const CopyNote::Kind kind = note.kind;
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return count_ < RING || abandoned_; });
        if (abandoned_) return;  // nobody reads any more
        ring_[(first_ + count_) % RING] = std::move(note);
        ++count_;
        if (taker_waits_ && (count_ >= RING / 2 || kind != CopyNote::Kind::finished)) news_.notify_one();
    }
    void check_stop() const {
        if (stop_.load(std::memory_order_relaxed)) throw BackupCancelled();
    }

    // The run's thread's side: everything noted so far (waiting up to WAIT
    // when nothing is), in order.
    void take(std::vector<CopyNote> &out) {
        out.clear();
        std::unique_lock lock(mutex_);
        if (count_ == 0) {
            taker_waits_ = true;
            news_.wait_for(lock, WAIT, [&] { return count_ > 0; });
            taker_waits_ = false;
        }
        for (; count_ > 0; --count_, first_ = (first_ + 1) % RING) out.push_back(std::move(ring_[first_]));
        room_.notify_one();
    }
    // The copier stops at its next check; what it has copied is still told.
    void stop() { stop_.store(true, std::memory_order_relaxed); }
    // The run ends without reading further news: the copier stops at once.
    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        stop_.store(true, std::memory_order_relaxed);
        room_.notify_one();
    }

private:
    std::vector<CopyNote> ring_;
    std::size_t first_ = 0, count_ = 0;
    bool abandoned_ = false, taker_waits_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable news_, room_;
};

// A copy whose content and metadata are in its partial file, not yet
// flushed nor renamed into place.
struct StagedCopy {
    std::optional<PartialFile> file;  // in the copy's folder
    std::int64_t size = 0;
    // The source's mode and owner when the drive shows others on the copy.
    std::optional<FileMode> lost_mode;
    bool want_digest = false;  // asked for before the copy
    std::string digest;        // SHA-256 of the bytes copied, when asked for

    // Removes the partial file unless it was renamed.
    void clear() {
        file.reset();
        lost_mode.reset();
    }
};

// Reads the copy folder's listings while the source is compared, so that
// the listings made under the lock (the clean-up of partial files, the test
// whether unchanged files' copies are in place) find the folders' entries in
// memory instead of waiting for the disk. Nothing is kept or changed, links
// are not followed, and it stops where it is once the comparison is done.
class ListingAhead {
public:
    explicit ListingAhead(const std::string &copy_folder) {
        UniqueFd top(::open(copy_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!top) return;  // nothing there yet: nothing to read
        thread_ = std::thread([this, fd = top.release()] {
            // The comparison's own threads come first.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
            read(UniqueFd(fd));
        });
    }
    ListingAhead(const ListingAhead &) = delete;
    ListingAhead &operator=(const ListingAhead &) = delete;
    ~ListingAhead() {
        stop_.store(true, std::memory_order_relaxed);
        if (thread_.joinable()) thread_.join();
    }

private:
    void read(UniqueFd folder) {
        std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(folder.get()), ::closedir);
        if (!dir) return;
        const int fd = folder.release();
        std::vector<std::string> subfolders;
        while (const dirent *e = ::readdir(dir.get())) {
            if (stop_.load(std::memory_order_relaxed)) return;
            if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                subfolders.emplace_back(e->d_name);
        }
        // Where the first folders were all in memory the rest most likely
        // are too, and reading them twice would only take processor time
        // from the comparison.
        if (++folders_ == PROBE) {
            struct rusage usage {};
            if (::getrusage(RUSAGE_THREAD, &usage) == 0 && usage.ru_inblock == 0)
                stop_.store(true, std::memory_order_relaxed);
        }
        for (const std::string &name : subfolders) {
            if (stop_.load(std::memory_order_relaxed)) return;
            UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) read(std::move(sub));
        }
    }

    static constexpr int PROBE = 32;  // folders read before judging
    int folders_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Threads that flush partial files while the copying thread writes the
// next ones: a flush waits for the device, and several waiting together
// share its journal commits. Each flush is asked for and waited for by the
// copying thread, which renames the copies in queue order.
class FlushPool {
public:
    struct Job {
        int fd = -1;
        int error = 0;
        bool done = false;
    };

    explicit FlushPool(unsigned threads) {
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    FlushPool(const FlushPool &) = delete;
    FlushPool &operator=(const FlushPool &) = delete;
    // Flushes what was asked for, then ends the threads.
    ~FlushPool() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

    void submit(Job &job) {
        job.error = 0;
        job.done = false;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&job);
        }
        work_.notify_one();
    }
    bool finished(Job &job) {
        std::lock_guard lock(mutex_);
        return job.done;
    }
    // The flush's errno, 0 when the file is on the disk.
    int wait(Job &job) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return job.done; });
        return job.error;
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Job *job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const int error = ::fsync(job->fd) == 0 ? 0 : errno;
            lock.lock();
            job->error = error;
            job->done = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Job *> queue_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace engine

void BackupEngine::_stage_copy(const std::string &source, engine::WriteTarget &target, std::string_view relative_path,
                               const std::string &destination, TransferTotals &totals, engine::CopySink *sink,
                               engine::StagedCopy &staged) {
    const std::size_t slash = relative_path.rfind('/');
    const std::string_view rel_dir = slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
    PartialFile::Options options;
    options.replace_stale = true;
    PartialFile &file = staged.file.emplace(destination, std::move(options));
    const std::string &partial = file.partial_path();
    // Create, rename and clean up relative to one descriptor of the folder,
    // reached from the destination without following any link: all three
    // act on the same folder, inside the destination, whatever happens to
    // the paths meanwhile.
    int dir = target.folder(rel_dir);

    // The size comes from a status query that follows links: that of the
    // opened file, which saves a second walk of the path per file. When the
    // open fails, the path's own status decides, so the events are the same
    // as for a status query before the open: no file_started for a file that
    // is gone, file_started and then the error for one that cannot be opened.
    // Non-blocking, and refused unless still a regular file: a pipe or device
    // put in the file's place since the scan must not hang or flood the run.
    struct stat st;
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const int open_error = in ? 0 : errno;
    if (in ? ::fstat(in.get(), &st) != 0 : ::stat(source.c_str(), &st) != 0) throw_errno();
    const std::int64_t total = static_cast<std::int64_t>(st.st_size);
    staged.size = total;
    staged.digest.clear();
    const auto file_start = Clock::now();
    _emit_file_started(source, destination, total);
    if (!in) throw SystemError(open_error, {});
    if (!S_ISREG(st.st_mode)) throw AppError("not a regular file");
    // Exclusive and owner-only: the folder may be writable by others, and the
    // source's own mode bits are put on only once the content is complete.
    // With a descriptor of the folder of its own: the target's changes
    // folder with the next file, and this copy may be renamed after that.
    open_partial(file, target, rel_dir, dir);
    const int out = file.fd();

    const struct stat before = st;
    // The digest is taken of the very bytes written to the copy: a second
    // read could meet other content, or a file put in its place since.
    std::optional<Sha256> digest;
    if (staged.want_digest) digest.emplace();
    char *buffer = _chunk_buffer();
    std::int64_t copied = 0;
    while (true) {
        if (sink) {
            sink->check_stop();
        } else {
            _check_cancel();
        }
        ssize_t n = ::read(in.get(), buffer, CHUNK_SIZE);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (n == 0) break;
        file.write(buffer, static_cast<std::size_t>(n));
        if (digest) digest->update(buffer, static_cast<std::size_t>(n));
        copied += n;
        totals.bytes_done += n;
        _emit_file_progress(source, copied, total, file_start, totals);
    }

    // Metadata as the source stands now: owner, times, attributes, then mode
    // bits last, so a set-user-ID bit is not cleared by the writes before it.
    // All before the flush, which then holds them too.
    if (::fstat(in.get(), &st) != 0) throw_errno();
    // Written to while it was read: the copy may hold a mix of old and new
    // content. It fails like any copy (the previous copy and the record
    // stay), so the next run copies the file again.
    if (st.st_size != before.st_size || st.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != before.st_mtim.tv_nsec || copied != static_cast<std::int64_t>(st.st_size)) {
        const std::string what =
            st.st_size != before.st_size || copied != static_cast<std::int64_t>(st.st_size)
                ? "size " + std::to_string(before.st_size) + " -> " + std::to_string(st.st_size) + " bytes, " +
                      std::to_string(copied) + " read"
                : std::string("modification time changed");
        throw AppError("changed while it was being copied (" + what +
                       "); not backed up this time, the next run copies it again");
    }
    if (digest) staged.digest = digest->hex();
    const mode_t mode = take_owner(out, st, euid_, egid_);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) throw_errno(partial);
    copy_xattrs(in.get(), out, partial);
    if (::fchmod(out, mode) != 0) throw_errno(partial);
    // A drive that keeps no modes or owners (exFAT, FAT) accepts them and
    // goes on showing its own: the source's are then noted in the catalogue.
    struct stat got {};
    if (::fstat(out, &got) != 0) throw_errno(partial);
    const bool owner_lost = euid_ == 0 && (got.st_uid != st.st_uid || got.st_gid != st.st_gid);
    if ((got.st_mode & 07777) != mode || owner_lost) staged.lost_mode = FileMode{st.st_mode & 07777, st.st_uid, st.st_gid};
}

void BackupEngine::_place_copy(engine::StagedCopy &staged, engine::WriteTarget &target, std::string_view relative_path,
                               const std::string &source, const std::string &destination,
                               engine::VersionKeeper *keeper, bool always_keep) {
    PartialFile &file = *staged.file;
    file.close();
    const int dir = file.folder();
    const std::size_t slash = relative_path.rfind('/');
    const std::string_view rel_dir = slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
    target.check_name(dir, rel_dir, file.partial_name(), file.final_name(), destination);
    // The copy being replaced is kept (hard-linked) before the rename, so its
    // name always holds a whole file and the old content never leaves the drive.
    const bool moved = keeper && keeper->keep(dir, file.final_name(), file.partial_name(), relative_path, always_keep);
    try {
        file.commit();
    } catch (...) {
        if (moved) keeper->put_back(dir, file.final_name(), relative_path);
        throw;
    }
    target.renamed_in(rel_dir);
    _emit_file_finished(source, destination, staged.size);
}

void BackupEngine::_copy_file_atomic(const std::string &source, engine::WriteTarget &target,
                                     std::string_view relative_path, const std::string &destination,
                                     TransferTotals &totals, engine::VersionKeeper *keeper, bool always_keep,
                                     std::optional<FileMode> *lost_mode, std::string *digest) {
    engine::StagedCopy staged;
    staged.want_digest = digest != nullptr;
    _stage_copy(source, target, relative_path, destination, totals, nullptr, staged);
    staged.file->sync();
    _place_copy(staged, target, relative_path, source, destination, keeper, always_keep);
    if (lost_mode) *lost_mode = staged.lost_mode;
    if (digest) *digest = std::move(staged.digest);
}

void BackupEngine::_refuse_copy_over_source(const std::string &copy_folder, const std::string &root) {
    // Copies written over their own originals would replace every source
    // file by itself, owner and hard links lost.
    struct stat a {}, b {};
    if (::stat(copy_folder.c_str(), &a) == 0 && ::stat(root.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        throw RequestError("the backup of " + root + " would be written over " + root + " itself");
}

std::optional<std::string> BackupEngine::_prune_versions(const std::string &dest_folder, const std::string &source_name,
                                                         int days) {
    const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    fs::RemovedTally removed;
    try {
        removed = prune_versions(dest_folder, source_name, cutoff);
    } catch (const AppError &e) {
        // The backup itself goes on; the error names what stays.
        const std::string text = std::string("Old versions not removed: ") + e.what();
        if (log) log("ERROR " + text);
        return text;
    }
    if (removed.files > 0 && log)
        log("VERSIONS " + std::to_string(removed.files) + " kept version(s) older than " + std::to_string(days) +
            " days removed from " + join_path(dest_folder, versions_rel(source_name)) + ", " +
            std::to_string(removed.bytes) + " bytes freed");
    return std::nullopt;
}

namespace engine {

// One incremental run from its comparison to its report: what the steps of
// run_incremental hand on to one another.
struct IncrementalRun {
    std::int64_t set_id = 0;
    std::string set_name;
    std::string started_at;
    std::time_t start = 0;
    std::string dest_folder;
    std::string copy_folder;
    std::optional<int> keep_days;
    Comparison cmp;
    std::int64_t source_id = 0;
    Clock::time_point stage_start;  // of the copying
    std::optional<WriteTarget> target;    // the copy folder, locked once planned
    std::optional<ListingAhead> listing;  // while the source is compared
    std::optional<VersionKeeper> keeper;  // with kept versions only
    std::optional<FileModes> modes;       // what copies' drives could not keep
    std::string phase;                    // "initial" or "incremental"
    std::vector<Planned> queue;
    std::vector<Planned> in_place;  // complete copies an interrupted run left
    std::int64_t found = 0, found_bytes = 0;
    TransferTotals totals;
    bool verify_hash = false;  // a digest of each copy's bytes goes into its record
    bool cancelled = false;
    std::int64_t copies = 0, copied_bytes = 0, initial = 0, recovered = 0;
    Record errors;
};

}  // namespace engine

void BackupEngine::_compare_for_copy(engine::IncrementalRun &run, std::optional<std::int64_t> source_id) {
    // The copy folder is checked once the source is known to exist, before
    // its scan; it is locked once the comparison is complete, before
    // anything is written (a cancelled comparison writes nothing).
    _compare_into(run.cmp, run.set_id, source_id, [&](Comparison &c, SourceScan &scan) {
        const std::string name = last_component(c.root);
        run.copy_folder = name.empty() ? run.dest_folder : join_path(run.dest_folder, name);
        _refuse_copy_over_source(run.copy_folder, c.root);
        run.target.emplace(run.dest_folder, name, c.root);
        run.listing.emplace(run.copy_folder);
        if (!_leave_out_of_scan(scan, c.root, run.dest_folder)) _leave_out_of_scan(scan, c.root, run.copy_folder);
    });
}

void BackupEngine::_plan_copies(engine::IncrementalRun &run) {
    Comparison &cmp = run.cmp;
    run.source_id = cmp.source["id"].get<std::int64_t>();
    const bool backed_up = any_backed_up(db, run.set_id, run.source_id);
    run.phase = backed_up ? "incremental" : "initial";

    // The queue: new, then modified, then unchanged ones that were never
    // backed up or whose copy has gone, each in comparison order. The
    // comparison holds each relative path once, so no pair comes twice.
    auto enqueue = [&](Reason reason, std::uint32_t index) { run.queue.push_back({reason, index}); };
    const auto n_entries = static_cast<std::uint32_t>(cmp.entries.size());
    std::size_t most = 0;
    for (const Entry &e : cmp.entries)
        if (e.bucket != Bucket::Unchanged || cmp.records[e.old].last_backup == engine::NO_TEXT) ++most;
    run.queue.reserve(most);  // the recovered ones, rare, may add to it
    for (std::uint32_t i = 0; i < n_entries; ++i)
        if (cmp.entries[i].bucket == Bucket::New) enqueue(Reason::New, i);
    for (std::uint32_t i = 0; i < n_entries; ++i)
        if (cmp.entries[i].bucket == Bucket::Modified) enqueue(Reason::Modified, i);
    if (run.target && (!cmp.entries.empty() || engine::path_exists(run.copy_folder))) {
        const std::string note = run.target->lock();
        if (!note.empty() && log) log(note);
        // Under the lock every partial file in the folders this run reads
        // was left by an earlier run that was stopped. One listing of each
        // folder serves that clean-up and the test whether the copies of
        // unchanged files are still in place.
        engine::WriteTarget &target = *run.target;
        std::int64_t removed = target.survey({});
        std::string_view surveyed;
        std::vector<char> in_place;  // by entry, filled when one is found
        // A file to copy whose copy is already whole at its name (left by
        // a run that was stopped before its commit) is taken as it is.
        const auto found_in_place = [&](std::uint32_t i, std::string_view name) {
            struct stat copy {};
            if (!target.entry_status(name, copy) || !complete_in_place(copy, cmp.full_path(cmp.entries[i]), cmp.entries[i]))
                return;
            if (in_place.empty()) in_place.resize(n_entries);
            in_place[i] = 1;
        };
        for (std::uint32_t i = 0; i < n_entries; ++i) {
            const Entry &e = cmp.entries[i];
            const std::size_t slash = e.relative_path.rfind('/');
            const std::string_view dir = slash == std::string_view::npos ? std::string_view() : e.relative_path.substr(0, slash);
            const std::string_view name = slash == std::string_view::npos ? e.relative_path : e.relative_path.substr(slash + 1);
            if (dir != surveyed) {
                removed += target.survey(dir);
                surveyed = dir;
            }
            if (e.bucket != Bucket::Unchanged) {
                found_in_place(i, name);
                continue;
            }
            if (cmp.records[e.old].last_backup == engine::NO_TEXT) {
                enqueue(Reason::Initial, i);
                found_in_place(i, name);
            } else if (!target.has(name)) {
                enqueue(Reason::Recovered, i);
            }
        }
        if (removed > 0 && log)
            log("CLEAN " + std::to_string(removed) + " partial file(s) of earlier stopped runs removed from " +
                target.path_of({}));
        if (!in_place.empty()) {
            std::vector<Planned> to_copy;
            for (const Planned &p : run.queue) (in_place[p.entry] ? run.in_place : to_copy).push_back(p);
            run.queue = std::move(to_copy);
        }
        if (run.keep_days)
            if (auto error = _prune_versions(run.dest_folder, last_component(cmp.root), *run.keep_days))
                run.errors.push_back(*error);
    }
    // Versions of this run go below its start's stamp, as ZIP names do.
    if (run.keep_days && run.target)
        run.keeper.emplace(run.dest_folder, last_component(cmp.root), version_stamp(run.start), cmp.root);

    run.totals.files_total = static_cast<std::int64_t>(run.queue.size());
    for (const auto &p : run.queue) run.totals.bytes_total += cmp.entries[p.entry].size;
    _emit_plan(run.totals, run.phase);
    try {
        _check_space(run.dest_folder, run.totals.bytes_total);
    } catch (const BackupCancelled &) {
        run.cancelled = true;  // stopped before the first copy
    }
}

void BackupEngine::_copy_all(engine::IncrementalRun &run, engine::CopySink &sink) {
    Comparison &cmp = run.cmp;
    // The copying thread counts the bytes; the run's thread everything else.
    TransferTotals totals = run.totals;
    // A flush that waits for a device is handed to FLUSHERS threads, up to
    // AHEAD copies at once; each copy is still renamed and told in queue
    // order once its own flush is done. Where flushes cost next to nothing
    // (a filesystem in memory) the hand-over would cost more than the
    // flush: each is done here until most of them are seen to be slow
    // (slow_flush), three in four of at least 64.
    constexpr std::size_t AHEAD = 8;
    constexpr unsigned FLUSHERS = 4;
    std::int64_t flushes = 0, slow_flushes = 0;
    struct Pending {
        engine::CopyNote note;  // finished: staged, flushed or being flushed
        engine::StagedCopy staged;
        engine::FlushPool::Job flush;
    };
    std::vector<Pending> ring(AHEAD);
    std::size_t first = 0, count = 0;
    // After the ring, so its threads end before the files they flush are
    // closed, on every way out.
    std::optional<engine::FlushPool> pool;
    if (slow_flush.count() <= 0) pool.emplace(FLUSHERS);  // every flush counts as slow
    const auto place_first = [&] {
        Pending &p = ring[first];
        if (p.note.kind == engine::CopyNote::Kind::finished) {
            try {
                if (const int err = pool ? pool->wait(p.flush) : p.flush.error)
                    throw SystemError(err, p.staged.file->partial_path());
                const Planned &planned = run.queue[p.note.item];
                _place_copy(p.staged, *run.target, cmp.entries[planned.entry].relative_path, p.note.source_file,
                            p.note.copy, run.keeper ? &*run.keeper : nullptr, planned.reason == Reason::Modified);
                p.note.lost_mode = p.staged.lost_mode;
            } catch (...) {
                p.note.kind = engine::CopyNote::Kind::failed;
                p.note.error = std::current_exception();
            }
        }
        p.staged.clear();
        sink.put(std::move(p.note));
        first = (first + 1) % AHEAD;
        --count;
    };
    const auto flush = [&](engine::FlushPool::Job &job) {
        if (pool) {
            pool->submit(job);
            return;
        }
        const auto start = Clock::now();
        job.error = ::fsync(job.fd) == 0 ? 0 : errno;
        job.done = true;
        ++flushes;
        if (Clock::now() - start >= slow_flush) ++slow_flushes;
        // Decided on many flushes, so a few that waited for the processor
        // do not send a filesystem in memory to the threads.
        if (slow_flushes >= 64 && slow_flushes * 4 >= flushes * 3) pool.emplace(FLUSHERS);
    };
    for (std::uint32_t i = 0; i < run.queue.size(); ++i) {
        const Planned &planned = run.queue[i];
        const Entry &e = cmp.entries[planned.entry];
        // Copies whose flush is done go into place before the next copy
        // begins; all of them before a large file, whose copy outlasts their
        // flushes: a stopped run leaves as few partial files as it can.
        while (count > 0 && (count == AHEAD || e.size >= static_cast<std::int64_t>(CHUNK_SIZE) || !pool ||
                             ring[first].note.kind != engine::CopyNote::Kind::finished ||
                             pool->finished(ring[first].flush)))
            place_first();
        Pending &p = ring[(first + count) % AHEAD];
        ++count;
        p.note = engine::CopyNote{};
        p.note.item = i;
        p.note.source_file = cmp.full_path(e);
        try {
            sink.check_stop();
            p.note.copy = _destination_for(run.dest_folder, cmp.source, e.relative_path);
            p.staged.want_digest = run.verify_hash;
            _stage_copy(p.note.source_file, *run.target, e.relative_path, p.note.copy, totals, &sink, p.staged);
            p.note.digest = std::move(p.staged.digest);
            p.flush.fd = p.staged.file->fd();
            const bool pooled = pool.has_value();
            flush(p.flush);
            p.note.kind = engine::CopyNote::Kind::finished;
            if (!pooled) place_first();  // flushed already
        } catch (const BackupCancelled &) {
            // The copies completed before it are still placed and told.
            p.staged.clear();
            p.note.kind = engine::CopyNote::Kind::failed;
            p.note.error = std::current_exception();
            while (count > 0) place_first();
            return;
        } catch (...) {
            p.staged.clear();
            p.note.kind = engine::CopyNote::Kind::failed;
            p.note.error = std::current_exception();
        }
    }
    while (count > 0) place_first();
    engine::CopyNote done;
    done.item = static_cast<std::uint32_t>(run.queue.size());
    sink.put(std::move(done));
}

void BackupEngine::_settle_copy(engine::IncrementalRun &run, std::uint32_t item, FileRecordWriter &records,
                                bool verify_hash, const std::string &source_file, const CopyStep &copy_step,
                                const std::optional<FileMode> &lost_mode) {
    Comparison &cmp = run.cmp;
    const Planned &p = run.queue[item];
    Entry &e = cmp.entries[p.entry];
    try {
        std::string copied_digest;
        const std::string copy = copy_step(copied_digest);
        std::optional<std::string> digest;
        if (verify_hash) digest = std::move(copied_digest);
        const std::string backup_time = now_iso();
        records.copied(run.set_id, run.source_id, e.relative_path, e.size, e.mtime, digest, backup_time);
        if (lost_mode) run.modes->keep(e.relative_path, *lost_mode);
        else run.modes->drop(e.relative_path);
        e.copied = true;
        ++run.copies;
        run.copied_bytes += e.size;
        ++run.totals.files_done;
        if (p.reason == Reason::Initial) ++run.initial;
        if (p.reason == Reason::Recovered) ++run.recovered;
        _emit_overall(run.totals, run.stage_start);
        if (log) log(std::string("COPY [") + reason_tag(p.reason) + "] " + source_file + " -> " + copy);
    } catch (const BackupCancelled &) {
        run.cancelled = true;
    } catch (const DatabaseError &error) {
        catalogue_failed(error);  // the transaction may be gone: stop, record nothing
    } catch (const std::exception &error) {
        run.errors.push_back(engine::per_file_error(source_file, error));
        if (log) log("ERROR " + source_file + ": " + error.what());
    }
}

void BackupEngine::_copy_queue(engine::IncrementalRun &run, bool verify_hash) {
    FileRecordWriter records(db);
    run.modes.emplace(db, run.source_id);
    if (progress) {
        // Someone follows the events: each file is copied here, so every
        // event stands where the copy stands when it is sent.
        for (std::uint32_t i = 0; i < run.queue.size() && !run.cancelled; ++i) {
            const Planned &p = run.queue[i];
            const Entry &e = run.cmp.entries[p.entry];
            const std::string source_file = run.cmp.full_path(e);
            std::optional<FileMode> lost_mode;
            _settle_copy(
                run, i, records, verify_hash, source_file,
                [&](std::string &digest) {
                    _check_cancel();
                    std::string copy = _destination_for(run.dest_folder, run.cmp.source, e.relative_path);
                    _copy_file_atomic(source_file, *run.target, e.relative_path, copy, run.totals,
                                      run.keeper ? &*run.keeper : nullptr, p.reason == Reason::Modified, &lost_mode,
                                      verify_hash ? &digest : nullptr);
                    return copy;
                },
                lost_mode);
        }
    } else if (!run.cancelled && !run.queue.empty()) {
        // Nobody follows the events: the files are copied on a thread of
        // their own while this one writes the console lines and the records,
        // in queue order, each file's once its copy is in place.
        engine::CopySink sink;
        std::thread copier([&] { _copy_all(run, sink); });
        struct Join {
            engine::CopySink &sink;
            std::thread &copier;
            // On every way out (a catalogue failure included) the copying
            // stops at its next check and is waited for.
            ~Join() {
                sink.abandon();
                copier.join();
            }
        } join{sink, copier};
        // Cancellation is asked after every file and while waiting; the
        // copier stops at its next check, and the files it has completed
        // until then are still recorded.
        const auto poll_cancel = [&] {
            if (cancel_requested && cancel_requested()) sink.stop();
        };
        std::vector<engine::CopyNote> notes;
        bool done = false;
        while (!done && !run.cancelled) {
            sink.take(notes);
            if (notes.empty()) poll_cancel();
            for (engine::CopyNote &note : notes) {
                if (note.kind == engine::CopyNote::Kind::done) {
                    done = true;
                    break;
                }
                _settle_copy(
                    run, note.item, records, verify_hash, note.source_file,
                    [&](std::string &digest) {
                        if (note.kind == engine::CopyNote::Kind::failed) std::rethrow_exception(note.error);
                        digest = std::move(note.digest);
                        return std::move(note.copy);
                    },
                    note.lost_mode);
                if (run.cancelled) break;
                poll_cancel();
            }
        }
    }
    if (run.cancelled) {
        if (log) log("BACKUP cancellation requested; completed files preserved.");
        _emit_cancelled(OperationKind::incremental);
    }
}

void BackupEngine::_take_in_place(engine::IncrementalRun &run) {
    if (run.in_place.empty()) return;
    Comparison &cmp = run.cmp;
    try {
        // Recorded as a copy would be; without a digest, which keeps a stored
        // one only while size and time are those it was taken of.
        FileRecordWriter records(db);
        // The drive kept the copy's mode (it matched the source's): a noted one is stale.
        FileModes modes(db, run.source_id);
        engine::IsoClock clock;
        for (const Planned &p : run.in_place) {
            Entry &e = cmp.entries[p.entry];
            const std::string source_file = cmp.full_path(e);
            const std::string copy = _destination_for(run.dest_folder, cmp.source, e.relative_path);
            const std::string backup_time = clock.now();
            records.copied(run.set_id, run.source_id, e.relative_path, e.size, e.mtime, std::nullopt, backup_time);
            modes.drop(e.relative_path);
            e.copied = true;
            ++run.found;
            run.found_bytes += e.size;
            // Its rename may not be on the disk yet: the folder is flushed
            // with the others before the commit.
            const std::size_t slash = e.relative_path.rfind('/');
            run.target->renamed_in(slash == std::string_view::npos ? std::string_view()
                                                                    : e.relative_path.substr(0, slash));
            if (progress)
                _emit("file_in_place", Record{{"path", source_file}, {"destination", copy}, {"size", e.size}});
            if (log) log(std::string("FOUND [") + reason_tag(p.reason) + "] " + source_file + " -> " + copy);
        }
    } catch (const DatabaseError &error) {
        catalogue_failed(error);
    }
    if (log)
        log("RESUME " + std::to_string(run.found) + " file(s), " + std::to_string(run.found_bytes) +
            " bytes, found complete in " + run.copy_folder + " from an interrupted run; not copied again");
}

void BackupEngine::_mark_not_copied(const engine::IncrementalRun &run) {
    // Usually nearly every record: updated by runs of consecutive ids, one
    // statement per run instead of one per record.
    std::vector<std::int64_t> ids;
    for (const Entry &e : run.cmp.entries)
        if (e.bucket == Bucket::Unchanged && !e.copied) ids.push_back(run.cmp.records[e.old].id);
    std::sort(ids.begin(), ids.end());
    FileRecordWriter records(db);
    engine::IsoClock clock;
    for (std::size_t first = 0; first < ids.size();) {
        std::size_t last = first;
        while (last + 1 < ids.size() && ids[last + 1] == ids[last] + 1) ++last;
        records.unchanged(ids[first], ids[last], clock.now());
        first = last + 1;
    }
    for (const auto &r : run.cmp.records)
        if (!r.seen) records.missing(r.id);
}

// A run that took copies as found in place says how many, and their bytes,
// before its errors; other runs keep the report as it always was.
static void add_in_place(Record &report, const engine::IncrementalRun &run) {
    if (run.found == 0) return;
    Record errors = std::move(report["errors"]);
    report.erase("errors");
    report["files_in_place"] = run.found;
    report["bytes_in_place"] = run.found_bytes;
    report["errors"] = std::move(errors);
}

static Record incremental_report(engine::IncrementalRun &run) {
    const Comparison &cmp = run.cmp;
    return Record{{"schema", "quillmere.report/1"},
                  {"mode", "incremental"},
                  {"phase", run.phase},
                  {"backup_set", run.set_name},
                  {"destination", run.dest_folder},
                  {"started_at", run.started_at},
                  {"ended_at", now_iso()},
                  {"cancelled", run.cancelled},
                  {"files_scanned", cmp.scanned() + cmp.count_missing},
                  {"files_new", cmp.count_new},
                  {"files_modified", cmp.count_modified},
                  {"files_unchanged", cmp.count_unchanged},
                  {"files_missing", cmp.count_missing},
                  {"files_initial", run.initial},
                  {"files_recovered", run.recovered},
                  {"files_copied", run.copies},
                  {"bytes_copied", run.copied_bytes},
                  {"bytes_planned", run.totals.bytes_total},
                  {"errors", std::move(run.errors)}};
}

Record BackupEngine::run_incremental(std::int64_t set_id, const std::string &destination_base, bool verify_hash,
                                     std::optional<std::int64_t> source_id) {
    engine::IncrementalRun run;
    run.set_id = set_id;
    run.set_name = engine::set_name_of(db, set_id);
    run.start = std::time(nullptr);
    run.started_at = now_iso();
    run.dest_folder = normal_path(destination_base);
    _warn_shared_folder_name(set_id, source_id);
    run.keep_days = versions_days(db, set_id);
    run.verify_hash = verify_hash;
    _emit("phase", Record{{"phase", "SCANNING / COMPARING"}});

    _compare_for_copy(run, source_id);
    run.listing.reset();
    if (run.cmp.cancelled) {
        return _recorded(set_id, OperationKind::incremental, run.started_at,
                         Record{{"schema", "quillmere.report/1"},
                                {"mode", "incremental"},
                                {"cancelled", true},
                                {"files_copied", 0},
                                {"errors", Record::array()}});
    }
    run.errors = run.cmp.errors;
    _plan_copies(run);
    _emit("phase", Record{{"phase", "COPYING"}});

    run.stage_start = Clock::now();
    ChunkBufferRelease release_buffer(*this);
    // The write lock of the catalogue is taken before the first copy: a
    // second run on the same catalogue waits or fails before copying.
    std::optional<CatalogueTransaction> tx;
    try {
        tx.emplace(db, true);
    } catch (const DatabaseError &e) {
        catalogue_failed(e);
    }
    _take_in_place(run);
    _copy_queue(run, verify_hash);

    Record report;
    try {
        _mark_not_copied(run);
        report = incremental_report(run);
        add_in_place(report, run);
        // In the run's transaction: the history never claims uncommitted records.
        record_run(db, set_id, operation_name(OperationKind::incremental), run.started_at, report);
        // Records say BACKED_UP only once the renames behind them are on disk.
        if (run.target) run.target->sync_changed();
        if (run.keeper) run.keeper->sync();
        tx->commit();
    } catch (const DatabaseError &e) {
        catalogue_failed(e);
    }
    return report;
}

}  // namespace qm
