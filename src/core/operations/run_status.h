// SPDX-License-Identifier: GPL-3.0-or-later
// The state of every set at a glance, for the Dashboard and `quillmere-cli
// status`: last successful backup, last outcome, whether the destination's
// drive is there now and how much room it has. Asks lsblk once per set with
// a saved device, so callers in the window run it off the interface thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "database/manager.h"

namespace qm {

// A set whose last successful backup or snapshot is older than this is overdue.
inline constexpr std::int64_t OVERDUE_SECONDS = 7 * 24 * 3600;

struct StatusLine {
    std::int64_t set_id = 0;
    std::string set_name;
    std::optional<std::int64_t> source_id;  // absent for a set without sources
    std::string source_path;
    std::string last_success;  // ended_at of the newest completed backup or snapshot; empty: never
    std::string last_outcome;  // of the newest run of any kind; empty: no runs
    std::string drive;         // "present", "moved" (mounted elsewhere), "absent", or "none" (no destination)
    std::string destination;   // where the destination is now, else as saved
    std::optional<std::int64_t> free_bytes;  // when the drive is there
    bool overdue = false;      // never, or more than OVERDUE_SECONDS ago
    bool failed = false;       // the last run failed
    // The set's saved destination, as read from the catalogue.
    std::string saved_path, saved_uuid, saved_mount;

    bool warning() const { return overdue || failed; }
    Record to_record() const;
};

// One line per set and source, sets by name, sources by path. Runs are kept
// per set, so the sources of one set share its run figures. Reads the
// catalogue, then locates the drives.
std::vector<StatusLine> status_lines(DatabaseManager &db, std::time_t now);

// The catalogue half: everything but drive, destination and free space.
// Reads only, so it never waits for a running backup's write lock.
std::vector<StatusLine> catalogue_status(DatabaseManager &db, std::time_t now);

// The device half: asks lsblk (once per set) and statvfs; touches no
// catalogue, so it can run on any thread.
void locate_drives(std::vector<StatusLine> &lines);

// Seconds since the epoch of a now_iso() text, or absent when it is not one.
std::optional<std::time_t> parse_iso_time(const std::string &text);

// "just now", "1 minute ago", "3 hours ago", "2 days ago".
std::string age_text(std::int64_t seconds);

}  // namespace qm
