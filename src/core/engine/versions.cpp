// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/versions.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.h"
#include "common/time_text.h"
#include "database/catalogue.h"

namespace qm {

namespace {

// Set 7 gives the settings key "versions.set_7"; zips_key likewise gives "zips.set_7".
std::string versions_key(std::int64_t set_id) { return "versions.set_" + std::to_string(set_id); }
std::string zips_key(std::int64_t set_id) { return "zips.set_" + std::to_string(set_id); }

// The whole text must be a number above zero: "30" gives 30, while "30d", "0", "-5", an empty text
// and a value too large for int (from_chars reports out of range) all give nullopt, which reads as
// off.
std::optional<int> positive(const std::optional<std::string> &text) {
    if (!text || text->empty()) return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value <= 0) return std::nullopt;
    return value;
}

// A value is stored as its decimal text; nullopt removes the row, so a later read finds the
// setting off.
void store(DatabaseManager &db, const std::string &key, std::optional<int> value) {
    if (value) db.set_setting(key, std::to_string(*value));
    else remove_setting(db, key);
}

bool digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// No error check: callers pass only texts already checked by digits(), so a failed parse leaving 0
// does not occur there.
int number(std::string_view text) {
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The names of one open folder's entries (a descriptor of its own, so the
// listing starts at the beginning), with their kind, links not followed.
std::vector<std::pair<std::string, unsigned char>> entries_of(int folder) {
    std::vector<std::pair<std::string, unsigned char>> out;
    // Opening "." again gives the listing its own descriptor and offset, so the caller's `folder`
    // keeps its position and stays open; after fdopendir succeeds the descriptor belongs to the
    // DIR and closedir closes it, hence the release.
    fs::UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return out;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd.get()), ::closedir);
    if (!dir) return out;
    fd.release();
    while (const dirent *e = ::readdir(dir.get())) {
        unsigned char type = e->d_type;
        // Some filesystems leave d_type unfilled; the kind then comes from fstatat without
        // following links, and anything but a folder, file or link stays DT_UNKNOWN. The "." and
        // ".." entries are listed too and drop out at the callers' name tests.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        out.emplace_back(e->d_name, type);
    }
    return out;
}

}  // namespace

std::optional<int> versions_days(const DatabaseManager &db, std::int64_t set_id) {
    return positive(db.setting(versions_key(set_id)));
}

void set_versions_days(DatabaseManager &db, std::int64_t set_id, std::optional<int> days) {
    store(db, versions_key(set_id), days);
}

std::optional<int> zips_kept(const DatabaseManager &db, std::int64_t set_id) {
    return positive(db.setting(zips_key(set_id)));
}

void set_zips_kept(DatabaseManager &db, std::int64_t set_id, std::optional<int> count) {
    store(db, zips_key(set_id), count);
}

std::string versions_rel(std::string_view source_name) {
    std::string rel(VERSIONS_FOLDER);
    if (!source_name.empty()) {
        rel += '/';
        rel.append(source_name);
    }
    return rel;
}

// In UTC through gmtime_r: time 0 gives "19700101_000000Z", sixteen characters.
std::string version_stamp(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%SZ", &tm);
    return text;
}

// The older form, in local time without an offset.
static bool is_local_stamp(std::string_view s) {
    // Fifteen characters, "_" at index 8, digits on both sides, as in "20240501_140322"; the field
    // values are not range-checked here.
    return s.size() == 15 && s[8] == '_' && digits(s.substr(0, 8)) && digits(s.substr(9));
}

// The UTC form is the fifteen-character form followed by "Z".
bool is_stamp(std::string_view s) {
    return is_local_stamp(s) || (s.size() == 16 && s.back() == 'Z' && is_local_stamp(s.substr(0, 15)));
}

// Year, month, day, hour, minute and second read at the given offsets of a
// checked text (the year four digits, the others two).
static std::tm calendar_fields(std::string_view s, const std::size_t (&at)[6]) {
    // No range checks: timegm and mktime normalise any value that is out of range.
    std::tm tm{};
    tm.tm_year = number(s.substr(at[0], 4)) - 1900;
    tm.tm_mon = number(s.substr(at[1], 2)) - 1;
    tm.tm_mday = number(s.substr(at[2], 2));
    tm.tm_hour = number(s.substr(at[3], 2));
    tm.tm_min = number(s.substr(at[4], 2));
    tm.tm_sec = number(s.substr(at[5], 2));
    return tm;
}

std::optional<std::time_t> stamp_time(std::string_view s) {
    if (!is_stamp(s)) return std::nullopt;
    // Both forms put their fields at the same offsets, so one table serves; the sixteen-character
    // form is UTC and goes through timegm.
    std::tm tm = calendar_fields(s, {0, 4, 6, 9, 11, 13});
    if (s.size() == 16) return ::timegm(&tm);
    // An older stamp: the local time it was written in is all there is.
    tm.tm_isdst = -1;
    // tm_isdst of -1 lets mktime decide whether daylight saving applied at that local time;
    // mktime's -1 failure value becomes nullopt.
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

std::string stamp_local_text(std::string_view stamp) {
    const auto t = stamp_time(stamp);
    // A text that is not a stamp is returned unchanged.
    if (!t) return std::string(stamp);
    std::tm tm{};
    localtime_r(&*t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text) + " " + utc_offset_text(tm);
}

// For "2024-05-01T14:03:22+02:00" the fields are first read as UTC, offset is (2*60+0)*60 = 7200,
// and a "+" subtracts it, giving 12:03:22 UTC; a "-" offset is added instead.
std::optional<std::time_t> iso_time(std::string_view s) {
    // 2024-05-01T14:03:22+02:00
    if (s.size() != 25 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        (s[19] != '+' && s[19] != '-') || s[22] != ':')
        return std::nullopt;
    // Every numeric field is checked at its offset, the year with four digits and the others with
    // two, before any is parsed.
    for (std::size_t i : {0u, 5u, 8u, 11u, 14u, 17u, 20u, 23u})
        if (!digits(s.substr(i, i == 0 ? 4 : 2))) return std::nullopt;
    std::tm tm = calendar_fields(s, {0, 5, 8, 11, 14, 17});
    const long offset = (number(s.substr(20, 2)) * 60L + number(s.substr(23, 2))) * 60L;
    return ::timegm(&tm) - (s[19] == '+' ? offset : -offset);
}

std::optional<std::time_t> local_minute(std::string_view s) {
    if (s.size() != 16 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || !digits(s.substr(0, 4)) ||
        !digits(s.substr(5, 2)) || !digits(s.substr(8, 2)) || !digits(s.substr(11, 2)) || !digits(s.substr(14, 2)))
        return std::nullopt;
    const int month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
    const int hour = number(s.substr(11, 2)), minute = number(s.substr(14, 2));
    // Hour and minute are bounded here; month and day are tested after mktime instead.
    if (hour > 23 || minute > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = number(s.substr(0, 4)) - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    // Month 13 or month 00 is normalised into another year's month, and 2024-02-31 into 2 March,
    // so the comparison of tm_mon and tm_mday with what was given refuses them all.
    const std::time_t t = std::mktime(&tm);
    // mktime moves 31 February on to March: such a date is refused.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mon != month - 1 || tm.tm_mday != day) return std::nullopt;
    return t;
}

std::vector<std::string> version_stamps(fs::FolderTree &destination, std::string_view source_name) {
    std::vector<std::string> stamps;
    int folder = -1;
    try {
        // find throws when a link stands on the way; a negative result means the folder does not
        // exist, and both cases yield no stamps.
        folder = destination.find(versions_rel(source_name));
    } catch (const AppError &) {
        return stamps;  // a link where the folder belongs holds nothing of ours
    }
    if (folder < 0) return stamps;
    for (auto &[name, type] : entries_of(folder))
        if (type == DT_DIR && is_stamp(name)) stamps.push_back(std::move(name));
    // Ordered by absolute time, so a local stamp and a UTC stamp interleave correctly; names
    // settle ties, and a stamp whose time cannot be had counts as time 0 and sorts first.
    std::sort(stamps.begin(), stamps.end(), [](const std::string &a, const std::string &b) {
        const auto ta = stamp_time(a), tb = stamp_time(b);
        if (ta.value_or(0) != tb.value_or(0)) return ta.value_or(0) < tb.value_or(0);
        return a < b;
    });
    return stamps;
}

fs::RemovedTally prune_versions(const std::string &destination, std::string_view source_name, std::time_t cutoff) {
    fs::RemovedTally tally;
    fs::FolderTree tree(destination);
    const std::string rel = versions_rel(source_name);
    // Stamps at or after the cutoff, and any whose time cannot be read, are kept. The versions
    // folder is found again for each removal, and the loop stops once it is gone.
    for (const std::string &stamp : version_stamps(tree, source_name)) {
        const auto when = stamp_time(stamp);
        if (!when || *when >= cutoff) continue;
        const int folder = tree.find(rel);
        if (folder < 0) break;
        fs::remove_folder_at(folder, stamp, tree.path_of(rel + "/" + stamp), tally);
    }
    return tally;
}

std::vector<KeptVersion> kept_versions(const std::string &destination, std::string_view source_name,
                                       std::string_view relative_path) {
    std::vector<KeptVersion> out;
    fs::FolderTree tree(destination);
    // Splits the path below the destination at its last "/", so "a/b/c.txt" looks for "c.txt" in
    // "a/b"; a link on the way (find throws), a missing folder, or a leaf that is not a regular
    // file adds nothing.
    auto look = [&](const std::string &below, const std::string &stamp) {
        const std::size_t slash = below.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : below.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? below : below.substr(slash + 1);
        int fd = -1;
        try {
            fd = tree.find(folder);
        } catch (const AppError &) {
            return;
        }
        struct stat st {};
        if (fd < 0 || ::fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        out.push_back({stamp, tree.path_of(below), static_cast<std::int64_t>(st.st_size), st.st_mtim});
    };
    const std::string rel(relative_path);
    // Kept versions come first in stamp order, then the current copy with an empty stamp, which
    // sits below the source's name or, for the "/" source, straight below the destination.
    for (const std::string &stamp : version_stamps(tree, source_name))
        look(versions_rel(source_name) + "/" + stamp + "/" + rel, stamp);
    look(source_name.empty() ? rel : std::string(source_name) + "/" + rel, {});
    return out;
}

std::vector<std::string> prune_archives(int folder, const std::string &folder_path, std::string_view source_name,
                                        int keep) {
    const std::string prefix = std::string(source_name) + "_";
    constexpr std::string_view suffix = ".zip";
    std::vector<std::string> archives;
    for (auto &[name, type] : entries_of(folder)) {
        // The length test admits only the fifteen-character stamp form: source "docs" matches
        // "docs_20240501_140322.zip", 28 characters.
        if (type != DT_REG || name.size() != prefix.size() + 15 + suffix.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        if (is_stamp(std::string_view(name).substr(prefix.size(), 15))) archives.push_back(std::move(name));
    }
    // Equal-length digit stamps sort by name in time order.
    std::sort(archives.begin(), archives.end());  // the stamp orders them by time
    std::vector<std::string> removed;
    if (keep <= 0 || archives.size() <= static_cast<std::size_t>(keep)) return removed;
    // The newest `keep` names are dropped from the list and the rest are removed: five archives
    // with keep 3 remove the two oldest.
    archives.resize(archives.size() - static_cast<std::size_t>(keep));
    for (const std::string &name : archives) {
        // A file already gone counts as neither removed nor an error; any other failure throws
        // naming the file, and what was removed before stays removed.
        if (::unlinkat(folder, name.c_str(), 0) == 0) removed.push_back(name);
        else if (errno != ENOENT) throw_errno(join_path(folder_path, name));
    }
    return removed;
}

namespace engine {

// Points at the real linkat by default.
int (*link_at)(int, const char *, int, const char *, int) = ::linkat;

namespace {

// Filesystems without hard links (FAT, exFAT) say so with one of these.
bool links_unsupported(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS; }

// Compares the first `size` bytes in 64 KiB chunks; the caller has already found both sizes equal.
// O_NOFOLLOW makes a link fail to open, and a failed open or a short read gives false, so the copy
// is then kept; EINTR is retried, and a size of 0 gives true without reading.
bool same_content(int dir, const std::string &a, const std::string &b, std::int64_t size) {
    fs::UniqueFd fa(::openat(dir, a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    fs::UniqueFd fb(::openat(dir, b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fa || !fb) return false;
    constexpr std::size_t CHUNK = 1 << 16;
    std::unique_ptr<char[]> x(new char[CHUNK]), y(new char[CHUNK]);
    std::int64_t left = size;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, CHUNK));
        for (auto [fd, buf] : {std::pair{fa.get(), x.get()}, std::pair{fb.get(), y.get()}}) {
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n = ::read(fd, buf + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                got += static_cast<std::size_t>(n);
            }
        }
        if (std::memcmp(x.get(), y.get(), want) != 0) return false;
        left -= static_cast<std::int64_t>(want);
    }
    return true;
}

}  // namespace

// Versions of this run go to versions_rel(source)/stamp below the destination.
VersionKeeper::VersionKeeper(const std::string &destination, std::string_view source_name, const std::string &stamp,
                             const std::string &source_root)
    : target_(destination, versions_rel(source_name) + "/" + stamp, source_root) {}

bool VersionKeeper::keep(int dir, const std::string &name, const std::string &partial, std::string_view relative_path,
                         bool always) {
    struct stat old {};
    // A missing copy needs nothing kept; any other stat failure throws, naming the place where its
    // version would go.
    if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;  // nothing to replace
        throw_errno(target_.path_of(relative_path));
    }
    if (!S_ISREG(old.st_mode)) return false;  // only copies are kept, never a link put there
    struct stat fresh {};
    // Sizes that differ, or a partial that cannot be stat'ed, mean the copy is kept without any
    // content test.
    if (::fstatat(dir, partial.c_str(), &fresh, AT_SYMLINK_NOFOLLOW) == 0 && fresh.st_size == old.st_size) {
        // A modified file whose copy already holds this very state of it (a
        // run stopped after its rename, before the catalogue commit) has
        // nothing to keep; any other file is compared byte for byte.
        if (always && fresh.st_mtim.tv_sec == old.st_mtim.tv_sec && fresh.st_mtim.tv_nsec == old.st_mtim.tv_nsec)
            return false;
        if (!always && same_content(dir, name, partial, old.st_size)) return false;
    }
    // "a/b/c.txt" gives the kept folder "a/b" and the leaf "c.txt"; a path without "/" gives the
    // folder "".
    const std::size_t slash = relative_path.rfind('/');
    const std::string_view rel_dir = slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
    const std::string leaf(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
    const std::string shown = target_.path_of(relative_path);
    const int vdir = target_.folder(rel_dir);
    struct stat there {};
    // An existing entry is never overwritten: the same inode means a hard link from a stopped
    // earlier run, which is already the kept version; anything else stops the copy.
    if (::fstatat(vdir, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        // Left by a run of the same second that was stopped after keeping it.
        if (there.st_dev == old.st_dev && there.st_ino == old.st_ino) return false;
        throw AppError("a kept version already stands at " + shown + "; the copy was not replaced");
    }
    // A hard link keeps the old content under its kept name while the copy's own name stays in
    // place for the rename, so nothing moved and the result is false; renamed_in records the
    // folder for sync().
    if (link_at(dir, name.c_str(), vdir, leaf.c_str(), 0) == 0) {
        target_.renamed_in(rel_dir);
        return false;
    }
    const int err = errno;
    // Only errors that show a filesystem without hard links fall through to the rename; any other
    // error is thrown with its errno.
    if (!links_unsupported(err)) throw SystemError(err, shown);
    // No hard links here: the copy moves to its kept place just before the
    // new copy's rename. Between the two renames the copy's own name is
    // empty for a moment; a stop there leaves the old content kept and the
    // next run copies the file again.
    if (::renameat(dir, name.c_str(), vdir, leaf.c_str()) != 0) throw_errno(shown);
    target_.renamed_in(rel_dir);
    return true;
}

void VersionKeeper::put_back(int dir, const std::string &name, std::string_view relative_path) {
    const std::size_t slash = relative_path.rfind('/');
    const std::string_view rel_dir = slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
    const std::string leaf(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
    try {
        const int vdir = target_.folder(rel_dir);
        // Best effort; the version stays kept otherwise.
        if (::renameat2(vdir, leaf.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0 && errno == EINVAL) {
            // No such rename here (FUSE): only while the name is still free.
            struct stat st {};
            // Any other failure, including an AppError from finding the kept folder, is ignored
            // and leaves the version where it is.
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                (void)::renameat(vdir, leaf.c_str(), dir, name.c_str());
        }
    } catch (const AppError &) {
    }
}

}  // namespace engine

}  // namespace qm
