// SPDX-License-Identifier: GPL-3.0-or-later
// Files and folders through descriptors: the one descriptor owner, folder
// creation, and the walk below a base folder that never follows a link, so
// whatever is written below a destination or restore target stays inside it
// even when a folder is swapped for a link while a run goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/errors.h"

namespace qm::fs {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes and reports the result, for files whose close must succeed.
    int close();

private:
    int fd_ = -1;
};

// Both ends of a pipe, close-on-exec; both closed when the pipe could not be
// made (errno then says why).
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Pipe open_pipe();

// A symbolic link met where only a real folder or file is accepted.
struct LinkRefused : AppError {
    explicit LinkRefused(const std::string &path);
    std::string path;
};

// Creates the folder and its missing parents (links on the way are followed:
// for paths the user names). An existing folder is fine; an existing
// non-folder is ENOTDIR. Throws SystemError naming the folder that failed.
void make_dirs(const std::string &path, mode_t mode = 0777);

// Opens a folder the user named, following a link there (the user's choice),
// readable so that it can be listed, locked and flushed. Throws SystemError
// naming the folder.
UniqueFd open_folder(const std::string &path);

// Enters the folder `name` of `parent` without following a link; with
// `create` a missing one is made first with `mode` (and `*made` set).
// `path` names it in messages. Throws LinkRefused or SystemError.
UniqueFd enter_folder(int parent, const std::string &name, const std::string &path, bool create, mode_t mode = 0777,
                      bool *made = nullptr);

// Folders below one base, entered component by component relative to the
// parent's descriptor with O_NOFOLLOW: a link anywhere below the base is
// refused, never followed. The base itself is opened as named, links
// included. The descriptors of the last folder's chain are kept, so files
// that come folder by folder cost one lookup per new folder.
class FolderTree {
public:
    // Called for each folder the tree creates, with its descriptor and its
    // path below the base: the place to give it its mode and owner.
    using MadeFn = std::function<void(int fd, std::string_view rel)>;

    // Called for each existing folder the walk enters anew (not made by
    // it), with its parent's descriptor, its name, its own descriptor and
    // its path below the base; may throw to refuse it.
    using EnteredFn = std::function<void(int parent, const std::string &name, int fd, std::string_view rel)>;

    explicit FolderTree(std::string base_path);
    void on_entered(EnteredFn fn) { entered_ = std::move(fn); }

    // Descriptor of the folder `rel` ("/"-separated, "" for the base),
    // valid until the next call. Missing folders are created with `create`
    // (mode 0700 when `made` is given, which then sets the real mode; 0777
    // minus umask otherwise). Throws LinkRefused naming the link, or
    // SystemError naming the folder.
    int enter(std::string_view rel, bool create = false, const MadeFn &made = {});
    // Like enter() without creating; -1 when a folder on the way is missing.
    int find(std::string_view rel);
    // Drops the kept descriptors, e.g. after a folder on the chain was removed.
    void forget();

    const std::string &base() const { return base_; }
    // base + "/" + rel, for messages.
    std::string path_of(std::string_view rel) const;

private:
    int walk(std::string_view rel, bool create, const MadeFn *made, bool missing_ok);

    std::string base_;
    UniqueFd base_fd_;
    std::vector<std::string> names_;  // components of the kept chain
    std::vector<UniqueFd> chain_;     // chain_[i] is the folder names_[0..i]
    EnteredFn entered_;
};

// Opens the file `rel` below the tree's base for reading; no link is
// followed, neither on the way nor at the file. Non-blocking, so a pipe in a
// file's place cannot hang the caller. Throws LinkRefused or SystemError.
UniqueFd open_file_below(FolderTree &tree, std::string_view rel);

// Creates `name` in `folder` for writing (and reading with `read_back`):
// exclusive, no link followed, owner-only until its content is complete.
// Throws SystemError naming `path`.
UniqueFd create_partial(int folder, const std::string &name, const std::string &path, mode_t mode = 0600,
                        bool read_back = false);

// Renames `from` to `to` inside one folder, replacing `to`. Throws
// SystemError naming `path` (the final file).
void rename_in_folder(int folder, const std::string &from, const std::string &to, const std::string &path);

// renameat2(2) and linkat(2), replaceable by tests that need a filesystem
// without the no-replace rename or without hard links.
extern int (*rename_at2)(int, const char *, int, const char *, unsigned int);
extern int (*link_at)(int, const char *, int, const char *, int);

// Renames `from` to `to` inside one folder unless something stands at `to`;
// false when something does. Where the filesystem refuses the no-replace
// rename (FUSE filesystems, some network shares) a hard link and an unlink
// keep the promise; where it has no hard links either (FAT, exFAT), a test
// just before a plain rename does, which only a writer racing inside that
// folder can defeat. Throws SystemError naming `path` (the final file).
bool rename_noreplace(int folder, const std::string &from, const std::string &to, const std::string &path);

// Removes the partial file `name` of `folder` unless dismissed: the one
// clean-up of every write that goes through a partial file and a rename.
// Works through the folder's descriptor, so it reaches the file even when
// the folder's path no longer leads there.
class PartialGuard {
public:
    PartialGuard(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
    PartialGuard(const PartialGuard &) = delete;
    PartialGuard &operator=(const PartialGuard &) = delete;
    ~PartialGuard();
    void dismiss() { armed_ = false; }

private:
    int folder_;
    std::string name_;
    bool armed_ = true;
};

// Writes all bytes, retrying after signals. Throws SystemError naming `path`.
void write_all(int fd, const char *data, std::size_t size, const std::string &path);

// Flushes a folder's entries (renames, creations) to the disk.
void sync_folder(int fd, const std::string &path);

// One entry of a folder listing; `st` follows links (stat_ok false when the
// entry vanished or is a dangling or looping link).
struct ListedEntry {
    std::string name;
    bool is_dir = false;
    bool stat_ok = false;
    struct stat st {};
};

// Lists a folder in directory order, without "." and "..". False when the
// folder cannot be listed, the listing fails part-way, or an entry's kind
// cannot be told for another reason than those above.
bool list_folder(const std::string &folder, std::vector<ListedEntry> &entries);

// Deletes a folder with everything below it without following any link, or
// one directory entry of another kind. A link to a folder is refused.
// Throws AppError naming what could not be removed.
void remove_path(const std::string &path);

// What a removal took away: files (and other non-folders) and the bytes of
// those that had no other link, i.e. the space given back.
struct RemovedTally {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

// Removes the folder `name` of the open folder `parent` with everything
// below it, never following a link; `path` names it in messages. Stops at
// the first entry it cannot remove (AppError naming it); what went before
// stays removed and counted.
void remove_folder_at(int parent, const std::string &name, const std::string &path, RemovedTally &tally);

}  // namespace qm::fs
