// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/operations/run_status.h"

#include <cstdio>

#include <sys/statvfs.h>

#include "common/paths.h"
#include "common/record_fields.h"
#include "core/system/devices.h"
#include "database/run_history.h"

namespace qm {

namespace {

// Free bytes of the filesystem that holds path, or of its nearest existing
// parent when the folder is not made yet.
std::optional<std::int64_t> free_bytes_at(std::string path) {
    // Walks up one parent at a time until statvfs succeeds: for a folder missing two levels deep,
    // the third call reaches an existing parent. It gives up when parent_path returns the same
    // text or an empty one, so the climb cannot spin at the top.
    struct statvfs vfs {};
    while (::statvfs(path.c_str(), &vfs) != 0) {
        const std::string parent = parent_path(path);
        if (parent == path || parent.empty()) return std::nullopt;
        path = parent;
    }
    // Blocks available to an unprivileged writer, times the fragment size. Both are widened to 64
    // bits before multiplying, so large drives do not overflow.
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

// Drive fields for one set. "none" stays when the set has no saved destination, and free_bytes is
// filled only when the destination resolves.
struct DriveState {
    std::string drive = "none";
    std::string destination;
    std::optional<std::int64_t> free_bytes;
};

DriveState drive_state(const std::string &saved, const std::string &uuid, const std::string &mount) {
    DriveState out;
    if (saved.empty()) return out;
    out.destination = saved;
    auto [resolved, device] = resolve_saved_destination(saved, uuid, mount);
    if (!resolved) {
        out.drive = "absent";
        return out;
    }
    out.destination = *resolved;
    // "moved" needs three things: a saved UUID, a device that was found, and a device mount that
    // differs from the saved mount once both are normalised. For example, saved /media/a with the
    // device now at /media/b gives "moved"; any other resolved case gives "present".
    out.drive = !uuid.empty() && device && normal_path(device->mount) != normal_path(mount) ? "moved" : "present";
    out.free_bytes = free_bytes_at(*resolved);
    return out;
}

}  // namespace

Record StatusLine::to_record() const {
    // Empty texts and absent optionals become null, so readers can tell "never" and "none" apart
    // from an empty value.
    return Record{{"backup_set_id", set_id},
                  {"backup_set", set_name},
                  {"source_id", source_id ? Record(*source_id) : Record(nullptr)},
                  {"source", source_path},
                  {"last_success", last_success.empty() ? Record(nullptr) : Record(last_success)},
                  {"last_outcome", last_outcome.empty() ? Record(nullptr) : Record(last_outcome)},
                  {"drive", drive},
                  {"destination", destination.empty() ? Record(nullptr) : Record(destination)},
                  {"free_bytes", free_bytes ? Record(*free_bytes) : Record(nullptr)},
                  {"overdue", overdue},
                  {"failed", failed}};
}

std::vector<StatusLine> status_lines(DatabaseManager &db, std::time_t now) {
    std::vector<StatusLine> lines = catalogue_status(db, now);
    locate_drives(lines);
    return lines;
}

void locate_drives(std::vector<StatusLine> &lines) {
    // Only the first line of each set asks for the drive state, and later lines copy it. This
    // relies on catalogue_status keeping the lines of one set adjacent.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The sources of one set follow each other and share its destination.
        if (i > 0 && lines[i].set_id == lines[i - 1].set_id) {
            lines[i].drive = lines[i - 1].drive;
            lines[i].destination = lines[i - 1].destination;
            lines[i].free_bytes = lines[i - 1].free_bytes;
            continue;
        }
        const DriveState state = drive_state(lines[i].saved_path, lines[i].saved_uuid, lines[i].saved_mount);
        lines[i].drive = state.drive;
        lines[i].destination = state.destination;
        lines[i].free_bytes = state.free_bytes;
    }
}

std::vector<StatusLine> catalogue_status(DatabaseManager &db, std::time_t now) {
    std::vector<StatusLine> out;
    LastSuccessQuery success(db);
    for (const Record &set : db.backup_sets()) {
        const std::int64_t set_id = set.at("id").get<std::int64_t>();
        // base holds the per-set figures once. Each source line is a copy of it, so all lines of a
        // set share the same success time, outcome and flags.
        StatusLine base;
        base.set_id = set_id;
        base.set_name = text_field(set, "name");
        if (auto ended = success.of(set_id)) base.last_success = std::move(*ended);
        // The outcome comes from run_history limited to one entry. failed is true only for the
        // exact text "failed".
        const auto last = run_history(db, set_id, 1);
        if (!last.empty()) {
            base.last_outcome = last.front().outcome;
            base.failed = base.last_outcome == "failed";
        }
        const auto when = parse_iso_time(base.last_success);
        // A success time that cannot be parsed counts as overdue. An age of exactly
        // OVERDUE_SECONDS is not overdue; one second more is.
        base.overdue = !when || now - *when > OVERDUE_SECONDS;
        base.saved_path = text_field(set, "destination_path");
        base.saved_uuid = text_field(set, "device_uuid");
        base.saved_mount = text_field(set, "device_mount");
        // destination starts as the saved path, so a caller using only the catalogue half still
        // shows one; locate_drives overwrites it.
        base.destination = base.saved_path;

        const auto sources = db.sources(set_id);
        // A set without sources still yields one line, with no source_id.
        if (sources.empty()) out.push_back(base);
        for (const Record &source : sources) {
            StatusLine line = base;
            line.source_id = source.at("id").get<std::int64_t>();
            line.source_path = text_field(source, "source_path");
            out.push_back(std::move(line));
        }
    }
    return out;
}

std::optional<std::time_t> parse_iso_time(const std::string &text) {
    int y, mo, d, h, mi, s, oh, om;
    char sign;
    int used = 0;
    // Exactly nine conversions are needed (%n is not counted), and used must reach the end of the
    // text. So trailing text, fractional seconds and a "Z" suffix are all refused, as is any sign
    // character other than '+' or '-'.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om,
                    &used) != 9 ||
        static_cast<std::size_t>(used) != text.size() || (sign != '+' && sign != '-'))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, and the offset is then taken away. A reading marked +02:00
    // (offset 7200) therefore yields a time two hours earlier.
    const std::time_t utc_reading = ::timegm(&tm);
    const std::time_t offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    return utc_reading - offset;
}

std::string age_text(std::int64_t seconds) {
    auto unit = [](std::int64_t n, const char *one) {
        return std::to_string(n) + " " + one + (n == 1 ? "" : "s") + " ago";
    };
    // Whole units, rounded down: 59 gives "just now", 90 gives "1 minute ago", 7200 gives "2 hours
    // ago" and 172800 gives "2 days ago". Negative values also give "just now".
    if (seconds < 60) return "just now";
    if (seconds < 3600) return unit(seconds / 60, "minute");
    if (seconds < 86400) return unit(seconds / 3600, "hour");
    return unit(seconds / 86400, "day");
}

}  // namespace qm
