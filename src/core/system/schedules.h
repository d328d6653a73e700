// SPDX-License-Identifier: GPL-3.0-or-later
// Stored schedule definitions bound to systemd user units: a timer and a
// oneshot service per set, and a path unit that runs the set when its
// destination drive is plugged in. systemd does the scheduling; this module
// writes the units, asks `systemctl --user` to load them, and reads back
// what is installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "core/system/process.h"
#include "database/manager.h"

namespace qm {

// One stored definition of a set (the newest row when several exist).
struct ScheduleDefinition {
    std::int64_t set_id = 0;
    std::string set_name;
    std::string mode;         // "incremental" or "zip"
    std::string frequency;    // "hourly", "daily" or "weekly"
    std::string time_of_day;  // as typed in the form
    bool enabled = false;
};

std::optional<ScheduleDefinition> schedule_definition(DatabaseManager &db, std::int64_t set_id);

// The settings row that turns the plug-in run of a set on ("on") or off.
std::string plug_setting_key(std::int64_t set_id);
bool plug_enabled(DatabaseManager &db, std::int64_t set_id);
void set_plug_enabled(DatabaseManager &db, std::int64_t set_id, bool on);

// The OnCalendar value of a frequency at a time "HH:MM" (or "H:MM"); nullopt
// when the time is no time of day or the frequency is unknown.
std::optional<std::string> on_calendar(const std::string &frequency, const std::string &time_of_day);

// One argument of an Exec line in systemd's own syntax: double-quoted, with
// backslash, quote, control and non-UTF-8 bytes escaped, "%" as "%%" and "$"
// as "$$", so systemd hands the program exactly these bytes. The program's
// own path (`program`) keeps "$": systemd expands no variable there.
std::string systemd_exec_argument(std::string_view arg, bool program = false);

// The unit names of a set.
std::string timer_unit(std::int64_t set_id);
std::string service_unit(std::int64_t set_id);
std::string plug_path_unit(std::int64_t set_id);
std::string plug_service_unit(std::int64_t set_id);

// What the units are written with: the program they call, the catalogue
// they name, where they go and where each run's report lands.
struct ScheduleEnvironment {
    std::string cli;          // absolute path of quillmere-cli
    std::string db_path;      // absolute path of the catalogue
    std::string unit_dir;     // $XDG_CONFIG_HOME/systemd/user
    std::string reports_dir;  // reports/ beside the catalogue
};

// For this process: quillmere-cli beside the running program (links
// resolved), the catalogue made absolute, the XDG unit folder.
ScheduleEnvironment schedule_environment(const std::string &db_path);

// Hours since the last successful run after which a plug-in run goes ahead.
inline constexpr int PLUG_MIN_HOURS = 20;
// Seconds a plug-in run waits for the drive to be mounted.
inline constexpr int PLUG_WAIT_SECONDS = 120;
// Seconds a run started by a timer or a plugged drive waits for another run
// that holds the catalogue (nobody is there to start it again).
inline constexpr int UNIT_WAIT_CATALOGUE_SECONDS = 3600;

struct UnitFile {
    std::string name;
    std::string text;
};

// The timer and service of a definition. Throws RequestError naming the set
// when the definition cannot become units (time, frequency, mode), or the
// program when systemd could not run it at its path.
std::vector<UnitFile> schedule_units(const ScheduleEnvironment &env, const ScheduleDefinition &def,
                                     const std::vector<std::int64_t> &source_ids);
// The path unit on /dev/disk/by-uuid/{uuid} and the service it starts.
// Throws RequestError when the uuid holds characters no UUID has.
std::vector<UnitFile> plug_units(const ScheduleEnvironment &env, std::int64_t set_id, const std::string &set_name,
                                 const std::string &mode, const std::string &uuid,
                                 const std::vector<std::int64_t> &source_ids);

// Runs systemctl --user and systemd-analyze from argument lists. A seam so
// the window and tests can swap it; the default one spawns the programs
// found on PATH.
class SystemdTools {
public:
    virtual ~SystemdTools() = default;
    using Result = ProcessResult;  // status -1: the program could not be started
    virtual Result systemctl(const std::vector<std::string> &args);
    virtual Result analyze(const std::vector<std::string> &args);
};

struct ScheduleOutcome {
    std::vector<std::string> lines;     // what was done, one line each
    std::vector<std::string> errors;    // one per set that was refused or failed
    std::vector<std::string> commands;  // to be run by hand when no user manager answered
    bool manager = false;               // a user manager answered
};

// Writes, updates and removes the units of one set (or of every set, which
// also removes units of deleted sets written for this catalogue), then
// reloads and enables them. A set that is refused keeps its units as they
// were. Running it again with nothing changed writes and enables nothing.
ScheduleOutcome apply_schedules(DatabaseManager &db, const ScheduleEnvironment &env, SystemdTools &tools,
                                std::optional<std::int64_t> set_id);

// Disables and removes the units of one set, or of every set of this
// catalogue (also deleted ones) when `set_id` is absent.
ScheduleOutcome remove_schedules(DatabaseManager &db, const ScheduleEnvironment &env, SystemdTools &tools,
                                 std::optional<std::int64_t> set_id);

// Per set: the definition, the plug setting, whether its units are
// installed and enabled, and the next run ("next_run" null when unknown).
std::vector<Record> schedule_status(DatabaseManager &db, const ScheduleEnvironment &env, SystemdTools &tools,
                                    std::optional<std::int64_t> set_id = std::nullopt);

// The end of the newest run of a source that completed without an error
// (backup or snapshot, from either front end), as now_iso text; kept in a
// settings row because the run history is kept per set, not per source.
std::optional<std::string> last_success(DatabaseManager &db, std::int64_t source_id);
void note_success(DatabaseManager &db, std::int64_t source_id);
// Seconds since the epoch of a now_iso text, or nullopt.
std::optional<std::int64_t> iso_seconds(const std::string &text);

// One line for the window: installed state and next run of the set.
std::string schedule_state_line(const Record &status);

}  // namespace qm
