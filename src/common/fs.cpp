// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/paths.h"

namespace qm::fs {

namespace {

// stat follows symbolic links, so a link to a folder counts as a folder here.
bool is_directory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// AT_SYMLINK_NOFOLLOW looks at the entry itself, so this is true only for the link.
bool is_link_at(int folder, const char *name) {
    struct stat st {};
    return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A component that would leave its parent or name nothing.
bool plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos; }

std::string joined(std::string_view base, std::string_view rel) {
    // An empty rel gives the base itself, and a base of "/" is not doubled, so "/" plus "a" gives
    // "/a".
    if (rel.empty()) return std::string(base);
    std::string out = base == "/" ? std::string() : std::string(base);
    out += '/';
    out.append(rel);
    return out;
}

}  // namespace

void UniqueFd::reset(int fd) {
    // The old descriptor is closed before the new one is adopted; passing the same descriptor
    // would close it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    // Gives 0 when nothing was held, otherwise the result of ::close on the released descriptor.
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
}

Pipe open_pipe() {
    int fds[2];
    // Both ends are close-on-exec. On failure a default Pipe comes back instead of an exception,
    // and errno stays as pipe2 left it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

LinkRefused::LinkRefused(const std::string &p) : AppError(p + " is a symbolic link and is not followed"), path(p) {}

void make_dirs(const std::string &path, mode_t mode) {
    // An empty path creates nothing.
    if (path.empty()) return;
    if (::mkdir(path.c_str(), mode) == 0) return;
    int err = errno;
    // On ENOENT the parents are created recursively and the mkdir is retried once. The recursion
    // stops at ".", at "/" and where parent_path returns the path unchanged.
    if (err == ENOENT) {
        const std::string parent = parent_path(path);
        if (parent != path && parent != "." && parent != "/") {
            make_dirs(parent, mode);
            if (::mkdir(path.c_str(), mode) == 0) return;
            err = errno;
        }
    }
    // EEXIST is accepted only when a folder is there, a link to one included; any other entry
    // becomes ENOTDIR.
    if (err == EEXIST) {
        if (is_directory(path)) return;
        err = ENOTDIR;
    }
    // create_error can give a clearer cause when a FAT or exFAT drive refuses the name.
    throw create_error(err, path);
}

UniqueFd open_folder(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder we may enter but not list still serves as a parent.
    if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // throw_errno reads errno from the last open tried, which is the O_PATH retry when the first
    // open hit EACCES.
    if (!fd) throw_errno(path);
    return fd;
}

UniqueFd enter_folder(int parent, const std::string &name, const std::string &path, bool create, mode_t mode,
                      bool *made) {
    if (made) *made = false;
    // plain_name refuses "", ".", ".." and any slash, so each call moves exactly one level below
    // parent.
    if (!plain_name(name)) throw AppError(path + ": not a plain folder name");
    if (create) {
        // An existing entry (EEXIST) is tolerated, and made then stays false, so the caller can
        // tell a new folder from an old one.
        if (::mkdirat(parent, name.c_str(), mode) == 0) {
            if (made) *made = true;
        } else if (errno != EEXIST) {
            throw create_error(errno, path);
        }
    }
    // O_NOFOLLOW makes a symbolic link in place fail rather than be entered. An ELOOP or ENOTDIR
    // error is then checked with fstatat and reported as LinkRefused when the entry is a link.
    constexpr int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | flags));
    if (!fd && errno == EACCES) fd.reset(::openat(parent, name.c_str(), O_PATH | flags));
    if (!fd) {
        const int err = errno;
        if ((err == ELOOP || err == ENOTDIR) && is_link_at(parent, name.c_str())) throw LinkRefused(path);
        throw SystemError(err, path);
    }
    return fd;
}

// The base is normalized once here, and every path_of result builds on it.
FolderTree::FolderTree(std::string base_path) : base_(normal_path(base_path)) {}

std::string FolderTree::path_of(std::string_view rel) const { return joined(base_, rel); }

void FolderTree::forget() {
    // Dropping the cached descriptors makes the next walk reopen the base and every level from
    // scratch.
    chain_.clear();
    names_.clear();
    base_fd_.reset();
}

int FolderTree::enter(std::string_view rel, bool create, const MadeFn &made) {
    // An empty std::function is passed as null, which also makes walk create folders with 0777
    // rather than 0700.
    return walk(rel, create, made ? &made : nullptr, false);
}

// find never creates anything and returns -1 when the base or any level is missing.
int FolderTree::find(std::string_view rel) { return walk(rel, false, nullptr, true); }

int FolderTree::walk(std::string_view rel, bool create, const MadeFn *made, bool missing_ok) {
    // The base is opened lazily on the first walk and kept for later ones; with create it is made
    // first.
    if (!base_fd_) {
        try {
            if (create) make_dirs(base_);
            base_fd_ = open_folder(base_);
        } catch (const SystemError &e) {
            if (missing_ok && e.err == ENOENT) return -1;
            throw;
        }
    }
    // Keep the part of the chain the new folder shares with the last one.
    std::size_t depth = 0, pos = 0;
    // Empty components are skipped, so "a//b/" yields "a" and "b". A previous chain a/b/c and a
    // new rel a/b/d share depth 2, so only d is opened.
    std::vector<std::string_view> parts;
    while (pos <= rel.size()) {
        std::size_t slash = rel.find('/', pos);
        if (slash == std::string_view::npos) slash = rel.size();
        if (slash > pos) parts.push_back(rel.substr(pos, slash - pos));
        pos = slash + 1;
    }
    while (depth < parts.size() && depth < names_.size() && names_[depth] == parts[depth]) ++depth;
    // Shrinking chain_ closes the descriptors of the deeper levels that are no longer shared.
    chain_.resize(depth);
    names_.resize(depth);
    std::string walked;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) walked += '/';
        walked.append(parts[i]);
        // walked grows through the shared levels too, so path_of always gets the full relative
        // path for messages.
        if (i < depth) continue;
        const int parent = i == 0 ? base_fd_.get() : chain_.back().get();
        bool was_made = false;
        UniqueFd fd;
        try {
            // Folders get mode 0700 when a made callback is given and 0777 otherwise, both reduced
            // by the umask.
            fd = enter_folder(parent, std::string(parts[i]), path_of(walked), create, made ? 0700 : 0777, &was_made);
        } catch (const SystemError &e) {
            if (missing_ok && e.err == ENOENT) return -1;
            throw;
        }
        // made sees only folders this walk created. entered_ sees only folders that already
        // existed and were newly opened, never the levels kept from the last walk.
        if (was_made && made) (*made)(fd.get(), walked);
        if (!was_made && entered_) entered_(parent, std::string(parts[i]), fd.get(), walked);
        chain_.push_back(std::move(fd));
        names_.emplace_back(parts[i]);
    }
    // An empty rel gives the base descriptor. The tree owns every descriptor it returns, which
    // stays valid only until a later walk moves away from it or forget runs.
    return chain_.empty() ? base_fd_.get() : chain_.back().get();
}

UniqueFd open_file_below(FolderTree &tree, std::string_view rel) {
    // Splits at the last slash, so "a/b/c.txt" gives folder "a/b" and name "c.txt", while "c.txt"
    // gives an empty folder, which is the base.
    const std::size_t slash = rel.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    const std::string path = tree.path_of(rel);
    if (!plain_name(name)) throw AppError(path + ": not a plain file name");
    const int dir = tree.enter(folder);
    // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW turns a final link into
    // ELOOP, reported as LinkRefused.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        if (err == ELOOP && is_link_at(dir, name.c_str())) throw LinkRefused(path);
        throw SystemError(err, path);
    }
    return fd;
}

UniqueFd create_partial(int folder, const std::string &name, const std::string &path, mode_t mode, bool read_back) {
    const int access = read_back ? O_RDWR : O_WRONLY;
    // O_EXCL makes an existing name fail with EEXIST instead of being truncated; read_back selects
    // O_RDWR.
    UniqueFd fd(::openat(folder, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) throw create_error(errno, path);
    return fd;
}

void rename_in_folder(int folder, const std::string &from, const std::string &to, const std::string &path) {
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) throw_errno(path);
}

// These are assignable pointers that start at the libc calls, and rename_noreplace calls through
// whatever they hold.
int (*rename_at2)(int, const char *, int, const char *, unsigned int) = ::renameat2;
int (*link_at)(int, const char *, int, const char *, int) = ::linkat;

bool rename_noreplace(int folder, const std::string &from, const std::string &to, const std::string &path) {
    // The result is false when the target name is already taken, and true when the entry was
    // moved.
    if (rename_at2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    // EINVAL: the filesystem has no such rename (FUSE answers so).
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP)
        throw SystemError(err, path);
    // A link fails when the name is taken, atomically, as the rename would.
    if (link_at(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
        // After the link both names exist. The unlink removes the partial name, and if that fails
        // an error is thrown although the target is already in place.
        if (::unlinkat(folder, from.c_str(), 0) != 0) {
            const int unlink_err = errno;
            throw SystemError(unlink_err, path,
                              std::string("in place, but its partial file could not be removed: ") +
                                  std::strerror(unlink_err));
        }
        return true;
    }
    err = errno;
    if (err == EEXIST) return false;
    // Only these codes mean hard links are unavailable and lead to the last fallback; any other
    // code is thrown.
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS)
        throw SystemError(err, path);
    struct stat st {};
    // Last fallback: any entry at the target, even a symbolic link, returns false, and only ENOENT
    // allows the plain renameat.
    if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (errno != ENOENT) throw_errno(path);
    if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) throw_errno(path);
    return true;
}

PartialGuard::~PartialGuard() {
    // Only an armed guard unlinks the name, and the result of the unlink is ignored.
    if (armed_) ::unlinkat(folder_, name_.c_str(), 0);
}

void write_all(int fd, const char *data, std::size_t size, const std::string &path) {
    while (size > 0) {
        // The loop carries on after short writes and EINTR; for example, 10 000 bytes may go out
        // as 8192 and then 1808.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void sync_folder(int fd, const std::string &path) {
    if (::fsync(fd) == 0) return;
    // A descriptor opened only for search (EBADF) or a filesystem without
    // folder flushes (EINVAL) has nothing more to give.
    if (errno == EBADF || errno == EINVAL) return;
    throw_errno(path);
}

bool list_folder(const std::string &folder, std::vector<ListedEntry> &entries) {
    // The DIR is closed by the unique_ptr on every return path.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return false;
    const int dfd = ::dirfd(dir.get());
    // errno is reset before each readdir, so a null return with errno 0 means the end and any
    // other value means failure.
    errno = 0;
    while (dirent *d = ::readdir(dir.get())) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") {
            errno = 0;
            continue;
        }
        ListedEntry e;
        e.name = name;
        // fstatat follows links, so a link to a folder is listed as a folder. A dangling link
        // (ENOENT) or a loop (ELOOP) stays listed with stat_ok false. Any other failure returns
        // false, leaving the entries already added in place.
        if (::fstatat(dfd, d->d_name, &e.st, 0) == 0) {
            e.stat_ok = true;
            e.is_dir = S_ISDIR(e.st.st_mode);
        } else if (errno != ENOENT && errno != ELOOP) {
            return false;
        }
        entries.push_back(std::move(e));
        errno = 0;
    }
    return errno == 0;  // otherwise readdir itself failed
}

namespace {

// Removes what lies inside the open folder `fd` (named `path` for messages),
// never following a symbolic link; stops at the first entry it cannot remove.
void remove_contents(UniqueFd fd, const std::string &path, RemovedTally *tally = nullptr) {
    DIR *opened = ::fdopendir(fd.get());
    if (!opened) throw_errno(path);
    // Once fdopendir succeeds the DIR owns the descriptor, so UniqueFd must give it up or it would
    // be closed twice.
    fd.release();  // the DIR owns it now
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opened, ::closedir);
    const int dfd = ::dirfd(opened);
    // All names are read before anything is removed, so removals cannot disturb the readdir
    // stream.
    std::vector<std::string> names;
    errno = 0;
    while (dirent *d = ::readdir(opened)) {
        const std::string_view name = d->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) throw_errno(path);
    for (const std::string &name : names) {
        const std::string child = joined(path, name);
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Entries that vanished in between are skipped, both here and at unlink.
            if (errno == ENOENT) continue;
            throw_errno(child);
        }
        // Subfolders are emptied first because AT_REMOVEDIR needs an empty folder; O_NOFOLLOW
        // keeps a link that was swapped in from being entered.
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) throw_errno(child);
            remove_contents(std::move(sub), child, tally);
        }
        if (::unlinkat(dfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            if (errno == ENOENT) continue;
            throw_errno(child);
        }
        // Every non-folder is counted, but bytes only for regular files with a single link, since
        // other links keep the data reachable.
        if (tally && !S_ISDIR(st.st_mode)) {
            ++tally->files;
            if (S_ISREG(st.st_mode) && st.st_nlink == 1) tally->bytes += static_cast<std::int64_t>(st.st_size);
        }
    }
}

}  // namespace

void remove_path(const std::string &path) {
    struct stat st {};
    // A path that cannot be stat'ed, or is not a folder, is unlinked directly, which for a
    // symbolic link removes the link itself.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) throw_errno(path);
        return;
    }
    struct stat lst {};
    // stat followed links, so lstat is needed to refuse a link that points to a folder.
    if (::lstat(path.c_str(), &lst) != 0) throw_errno(path);
    if (S_ISLNK(lst.st_mode)) throw AppError("Cannot delete through a symbolic link to a folder: " + path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw_errno(path);
    remove_contents(std::move(fd), path);
    // rmdir works only after the contents are gone.
    if (::rmdir(path.c_str()) != 0) throw_errno(path);
}

void remove_folder_at(int parent, const std::string &name, const std::string &path, RemovedTally &tally) {
    if (!plain_name(name)) throw AppError(path + ": not a plain folder name");
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if ((errno == ELOOP || errno == ENOTDIR) && is_link_at(parent, name.c_str())) throw LinkRefused(path);
        throw_errno(path);
    }
    remove_contents(std::move(fd), path, &tally);
    // A folder that vanished after its contents were removed is not an error.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw_errno(path);
}

}  // namespace qm::fs
