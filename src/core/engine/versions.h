// SPDX-License-Identifier: GPL-3.0-or-later
// What a backup keeps beyond its current copies, per set and off by default:
// the earlier content of replaced copies under DEST/.quillmere-versions, and
// the newest N ZIP snapshots of each source. The settings, the keeping, the
// pruning by age, the listing and the choice of a version for a given time.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "core/engine/write_target.h"
#include "database/manager.h"

namespace qm {

// The folder of kept versions, directly below the destination.
inline constexpr std::string_view VERSIONS_FOLDER = ".quillmere-versions";

// Per-set settings rows `versions.set_{id}` (days) and `zips.set_{id}`
// (snapshots kept); no row, or a value that is not a positive number, is off.
std::optional<int> versions_days(const DatabaseManager &db, std::int64_t set_id);
void set_versions_days(DatabaseManager &db, std::int64_t set_id, std::optional<int> days);
std::optional<int> zips_kept(const DatabaseManager &db, std::int64_t set_id);
void set_zips_kept(DatabaseManager &db, std::int64_t set_id, std::optional<int> count);

// "{VERSIONS_FOLDER}/{source name}" below the destination; the source "/"
// (empty name) keeps its stamps straight in VERSIONS_FOLDER.
std::string versions_rel(std::string_view source_name);

// The run stamp of kept versions: "YYYYmmdd_HHMMSSZ", the time in UTC, so
// that stamps sort and compare in absolute time across time-zone and
// daylight-saving changes, and an hour repeated by the clock going back
// gives no stamp twice. Folders of the older form "YYYYmmdd_HHMMSS" (local
// time) are still read.
std::string version_stamp(std::time_t when);
// True for either form; its time, or nullopt for anything else.
bool is_stamp(std::string_view text);
std::optional<std::time_t> stamp_time(std::string_view stamp);
// A stamp as the user reads it: local time with its UTC offset,
// "2024-05-01 14:03:22 +02:00"; the stamp itself when it is none.
std::string stamp_local_text(std::string_view stamp);
// The time of a now_iso() text ("2024-05-01T14:03:22+02:00"); nullopt when
// it is not one.
std::optional<std::time_t> iso_time(std::string_view text);

// "YYYY-mm-dd HH:MM" as a local time; nullopt for any other text and for
// dates that do not exist (31 February).
std::optional<std::time_t> local_minute(std::string_view text);

// The run stamps below the versions folder of one source, oldest first (by
// time, so both forms mix in order).
// Links and other entries are left out.
std::vector<std::string> version_stamps(fs::FolderTree &destination, std::string_view source_name);

// Removes the run folders of one source's versions whose stamp lies before
// `cutoff`, never following a link. Throws AppError naming what could not
// be removed; what went before stays removed.
fs::RemovedTally prune_versions(const std::string &destination, std::string_view source_name, std::time_t cutoff);

// One kept version of a file, or its current copy (empty stamp).
struct KeptVersion {
    std::string stamp;
    std::string path;
    std::int64_t size = 0;
    struct timespec mtime {};
};

// Every kept version of `relative_path`, oldest stamp first, then its
// current copy when there is one. Regular files only, reached without
// following a link.
std::vector<KeptVersion> kept_versions(const std::string &destination, std::string_view source_name,
                                       std::string_view relative_path);

// ZIP retention in the open archive folder `folder` (named `folder_path`):
// removes "{source name}_YYYYmmdd_HHMMSS.zip" files beyond the newest
// `keep`, and nothing else. Returns the names removed, oldest first.
std::vector<std::string> prune_archives(int folder, const std::string &folder_path, std::string_view source_name,
                                        int keep);

namespace engine {

// linkat(2), replaceable by tests that need a filesystem without hard links.
extern int (*link_at)(int, const char *, int, const char *, int);

// Keeps copies that a run is about to replace at
// DEST/.quillmere-versions/NAME/{stamp}/relative path.
class VersionKeeper {
public:
    VersionKeeper(const std::string &destination, std::string_view source_name, const std::string &stamp,
                  const std::string &source_root);

    // Called with the copy's folder and name just before the complete
    // partial file `partial` is renamed over it. `always` for a modified
    // file; otherwise only a copy that differs from the partial is kept.
    // Returns true when the copy was moved away (no hard links on this
    // filesystem): the caller renames at once and, should that fail, calls
    // put_back().
    bool keep(int dir, const std::string &name, const std::string &partial, std::string_view relative_path,
              bool always);
    void put_back(int dir, const std::string &name, std::string_view relative_path);

    // Flushes the folders that received a version, before the catalogue commit.
    void sync() { target_.sync_changed(); }

private:
    WriteTarget target_;
};

}  // namespace engine

}  // namespace qm
