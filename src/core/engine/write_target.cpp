// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/write_target.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/partial_file.h"
#include "common/paths.h"
#include "core/engine/engine_internal.h"
#include "core/scan/scanner.h"

namespace qm::engine {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string_view parent_of(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// "YYYYmmdd_HHMMSS"
bool is_stamp(std::string_view s) {
    if (s.size() != 15 || s[8] != '_') return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
    return true;
}

// A partial archive whose full name would pass the file system's limit is
// written under a cut of "{archive_prefix}{stamp}" and a hash of all of it
// (hidden_partial_name). The cut always ends inside the prefix (a name long
// enough to be cut leaves no room for the stamp), and the hash cannot be
// checked without the stamp: such a name is recognised by the cut, "~",
// 16 hexadecimal digits and the suffix.
class CutPartialArchive {
public:
    explicit CutPartialArchive(std::string_view archive_prefix) {
        const std::string base = std::string(archive_prefix) + "00000000_000000";
        const std::string sample = hidden_partial_name(base, PARTIAL_ZIP_SUFFIX);
        if (sample.size() == 1 + base.size() + PARTIAL_ZIP_SUFFIX.size()) return;  // not cut: the plain form applies
        head_ = sample.substr(0, sample.size() - TAG - PARTIAL_ZIP_SUFFIX.size());
    }

    bool matches(std::string_view name) const {
        if (head_.empty() || name.size() != head_.size() + TAG + PARTIAL_ZIP_SUFFIX.size()) return false;
        if (name.substr(0, head_.size()) != head_ || name[head_.size()] != '~' || !ends_with(name, PARTIAL_ZIP_SUFFIX))
            return false;
        for (const char c : name.substr(head_.size() + 1, TAG - 1))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    }

private:
    static constexpr std::size_t TAG = 17;  // "~" and 16 hexadecimal digits
    std::string head_;                      // "." and the cut; empty: names of this prefix are never cut
};

}  // namespace

WriteTarget::WriteTarget(std::string destination, std::string target_rel, std::string source_root)
    : tree_(std::move(destination)), target_rel_(std::move(target_rel)), source_root_(std::move(source_root)) {
    tree_.on_entered([this](int parent, const std::string &name, int fd, std::string_view rel) {
        entered(parent, name, fd, rel);
    });
}

namespace {

// The names of an open folder (a descriptor of its own, so the listing
// starts at the beginning); false when it cannot be listed.
bool list_names(int dir, std::unordered_set<std::string> &names) {
    fs::UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(::fdopendir(fd.get()), ::closedir);
    if (!listing) return false;
    fd.release();
    names.clear();
    while (const dirent *e = ::readdir(listing.get())) names.emplace(e->d_name);
    return true;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool same_but_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !(ascii_letter(a[i]) && (a[i] ^ 0x20) == b[i])) return false;
    return true;
}

}  // namespace

void CaseFold::learn(int dir, const std::string &name, const struct stat &entry) {
    std::string turned = name;
    for (char &c : turned)
        if (ascii_letter(c)) c ^= 0x20;
    if (turned == name) return;  // nothing to turn: ask again with another name
    struct stat st {};
    if (::fstatat(dir, turned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        folds = 0;
        return;
    }
    if (st.st_dev == entry.st_dev && st.st_ino == entry.st_ino) {
        folds = 1;
        return;
    }
    // Two entries, or one that FUSE numbers anew under each spelling of its
    // name: the listing tells which.
    std::unordered_set<std::string> listed_now;
    folds = list_names(dir, listed_now) && !listed_now.count(turned) ? 1 : 0;
}

std::string CaseFold::other_name(int dir, const std::string &name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};  // free
    if (listed && names.count(name)) return {};
    // Listed anew when the name is not known: an entry made since is no clash.
    listed = list_names(dir, names);
    if (!listed || names.count(name)) return {};
    for (const std::string &other : names)
        if (same_but_case(other, name)) return other;
    return "another entry";  // folded beyond ASCII letters
}

std::string case_clash_message(const std::string &path, const std::string &other, const std::string &name,
                               const std::string &where, const std::string &not_done) {
    return (path.empty() ? std::string() : path + ": ") + "the " + where + " folder cannot hold both \"" + other + "\" and \"" + name +
           "\", since its filesystem does not tell upper and lower case apart; not " + not_done;
}

void WriteTarget::check_name(int dir, std::string_view rel_dir, const std::string &partial, const std::string &name,
                             const std::string &path) {
    CaseFold &fc = case_of(below(rel_dir));
    if (fc.folds < 0) {
        struct stat entry {};
        if (::fstatat(dir, partial.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) fc.learn(dir, partial, entry);
    }
    if (fc.folds != 1) return;
    const std::string other = fc.other_name(dir, name);
    if (!other.empty()) throw AppError(case_clash_message(path, other, name, "destination", "copied"));
    if (fc.listed) fc.names.insert(name);
}

void WriteTarget::entered(int parent, const std::string &name, int fd, std::string_view rel) {
    CaseFold &fc = case_of(std::string(parent_of(rel)));
    if (fc.folds < 0) {
        struct stat entry {};
        if (::fstat(fd, &entry) == 0) fc.learn(parent, name, entry);
    }
    if (fc.folds != 1) return;
    const std::string other = fc.other_name(parent, name);
    if (!other.empty()) throw AppError(case_clash_message(tree_.path_of(rel), other, name, "destination", "copied"));
}

std::string WriteTarget::below(std::string_view rel) const {
    if (target_rel_.empty()) return std::string(rel);
    std::string out = target_rel_;
    if (!rel.empty()) {
        out += '/';
        out.append(rel);
    }
    return out;
}

std::string WriteTarget::lock() {
    const int fd = folder({});
    const std::string path = path_of({});
    // A descriptor of our own: the lock lives as long as the run, whatever
    // the walk keeps open meanwhile.
    lock_.reset(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int err = !lock_ ? errno : ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (err == 0) return {};
    if (err == EWOULDBLOCK)
        throw RequestError("Another backup is writing into " + path + " at this moment; try again once it has ended");
    lock_.reset();
    return "LOCK not available for " + path + " (" + std::strerror(err) +
           "): a second run into this folder at the same time is not prevented";
}

void WriteTarget::made(int fd, std::string_view rel) {
    // A new folder's entry lives in its parent: flushed with the renames.
    const std::string parent(parent_of(rel));
    changed_.insert(parent);
    if (auto it = cases_.find(parent); it != cases_.end() && it->second.listed) {
        const std::size_t slash = rel.rfind('/');
        it->second.names.emplace(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    }
    // Folders at or below the target mirror a source folder.
    std::string source;
    if (rel == target_rel_) {
        source = source_root_;
    } else if (target_rel_.empty()) {
        source = join_path(source_root_, rel);
    } else if (rel.size() > target_rel_.size() && rel.substr(0, target_rel_.size()) == target_rel_ &&
               rel[target_rel_.size()] == '/') {
        source = join_path(source_root_, rel.substr(target_rel_.size() + 1));
    } else {
        ::fchmod(fd, 0755);
        return;
    }
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        ::fchmod(fd, 0700);  // nothing to copy from: the safe choice
        return;
    }
    // Owner and group when the process may set them (root); the source's
    // permission bits, keeping the owner's own so later runs can write in.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    ::fchmod(fd, (st.st_mode & 0777) | 0700);
}

int WriteTarget::folder(std::string_view rel_dir) {
    return tree_.enter(below(rel_dir), true, [this](int fd, std::string_view rel) { made(fd, rel); });
}

std::int64_t WriteTarget::survey(std::string_view rel_dir) {
    surveyed_.reset();
    surveyed_text_.clear();
    surveyed_names_.clear();
    surveyed_links_.clear();
    const std::string folder_rel = below(rel_dir);
    int folder = -1;
    try {
        folder = tree_.find(folder_rel);
    } catch (const AppError &) {
        return 0;  // a link or an unreadable folder on the way: no usable copy, nothing of ours to clean
    }
    if (folder < 0) return 0;
    // A descriptor of its own, so the listing starts at the beginning.
    fs::UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return 0;
    surveyed_.reset(::fdopendir(fd.get()));
    if (!surveyed_) return 0;
    fd.release();
    // Names back to back, each with its kind in front; views are taken
    // once the text has stopped growing.
    std::vector<std::string> partials;
    while (const dirent *e = ::readdir(surveyed_.get())) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (e->d_type != DT_DIR && is_partial_name(name) && !ends_with(name, PARTIAL_ZIP_SUFFIX)) {
            partials.emplace_back(name);  // a link is removed, never followed
            continue;
        }
        const bool link = e->d_type == DT_LNK || e->d_type == DT_UNKNOWN;
        surveyed_text_ += link ? 'l' : 'f';
        surveyed_text_.append(name);
        surveyed_text_ += '\0';
    }
    for (std::size_t pos = 0; pos < surveyed_text_.size();) {
        const char kind = surveyed_text_[pos++];
        const std::size_t end = surveyed_text_.find('\0', pos);
        const std::string_view name(surveyed_text_.data() + pos, end - pos);
        (kind == 'l' ? surveyed_links_ : surveyed_names_).insert(name);
        pos = end + 1;
    }
    return remove_names(::dirfd(surveyed_.get()), folder_rel, partials);
}

bool WriteTarget::has(std::string_view name) const {
    if (surveyed_names_.count(name)) return true;
    if (!surveyed_ || !surveyed_links_.count(name)) return false;
    // A link at the copy's own name is followed: a dangling one is no copy.
    struct stat st;
    return ::fstatat(::dirfd(surveyed_.get()), std::string(name).c_str(), &st, 0) == 0;
}

bool WriteTarget::entry_status(std::string_view name, struct stat &st) const {
    if (!surveyed_ || (!surveyed_names_.count(name) && !surveyed_links_.count(name))) return false;
    return ::fstatat(::dirfd(surveyed_.get()), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void WriteTarget::renamed_in(std::string_view rel_dir) {
    if (rel_dir == last_changed_) return;  // files come folder by folder
    last_changed_.assign(rel_dir);
    changed_.insert(below(rel_dir));
}

void WriteTarget::sync_changed() {
    std::vector<std::string> folders(changed_.begin(), changed_.end());
    std::sort(folders.begin(), folders.end());  // neighbours share the walk
    for (const std::string &rel : folders) {
        int fd = -1;
        try {
            fd = tree_.find(rel);
        } catch (const AppError &) {
            continue;  // swapped for a link since: nothing of ours to flush there
        }
        if (fd >= 0) fs::sync_folder(fd, tree_.path_of(rel));
    }
    changed_.clear();
    last_changed_.clear();
}

template <class Match>
std::int64_t WriteTarget::remove_matching(int folder, const std::string &folder_rel, Match &&match) {
    // A descriptor of its own, so the listing starts at the beginning.
    fs::UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return 0;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd.get()), ::closedir);
    if (!dir) return 0;
    fd.release();
    std::vector<std::string> names;
    while (const dirent *e = ::readdir(dir.get()))
        if (e->d_type != DT_DIR && match(std::string_view(e->d_name)))  // a link is removed, never followed
            names.emplace_back(e->d_name);
    return remove_names(::dirfd(dir.get()), folder_rel, names);
}

std::int64_t WriteTarget::remove_names(int folder, const std::string &folder_rel, const std::vector<std::string> &names) {
    std::int64_t removed = 0;
    for (const std::string &name : names) {
        if (::unlinkat(folder, name.c_str(), 0) == 0) {
            ++removed;
        } else if (errno != ENOENT && errno != EISDIR) {
            throw_errno(join_path(tree_.path_of(folder_rel), name));
        }
    }
    // The removals are entries of the folder: flushed with the renames.
    if (removed) changed_.insert(folder_rel);
    return removed;
}

std::int64_t WriteTarget::remove_partial_archives(std::string_view archive_prefix) {
    const std::string folder_rel = below({});
    const int fd = tree_.enter(folder_rel);
    const CutPartialArchive cut(archive_prefix);
    return remove_matching(fd, folder_rel, [&](std::string_view name) {
        if (cut.matches(name)) return true;
        if (!ends_with(name, PARTIAL_ZIP_SUFFIX) || name.size() < 1 + archive_prefix.size()) return false;
        if (name[0] != '.' || name.substr(1, archive_prefix.size()) != archive_prefix) return false;
        return is_stamp(
            name.substr(1 + archive_prefix.size(), name.size() - 1 - archive_prefix.size() - PARTIAL_ZIP_SUFFIX.size()));
    });
}

}  // namespace qm::engine
