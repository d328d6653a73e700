// SPDX-License-Identifier: GPL-3.0-or-later
// The text of the systemd units of a schedule. Everything taken from the
// catalogue (names, paths) is escaped for the unit syntax, so no set name or
// folder name can add a directive or change the command that runs.
#include "core/system/schedules.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/errors.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "core/system/app_paths.h"
#include "database/catalogue.h"

namespace qm {

namespace {

// Seconds systemd waits after SIGTERM: the run stops at its next chunk, but a
// slow drive may still be flushing the last one.
constexpr int STOP_TIMEOUT_SECONDS = 300;

// ASCII digits only, whatever the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A text for Description=: one line, specifiers disabled, bytes that are not
// UTF-8 or are control characters shown as "?".
std::string description_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(text, i, cp);
        // A byte that does not start valid UTF-8 becomes one "?" and is skipped alone; C0
        // controls, DEL and C1 controls are replaced too, so a newline in a name cannot end the
        // line and start a directive.
        if (n == 0 || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
            out += '?';
            i += n ? n : 1;
            continue;
        }
        // "%" is doubled so systemd does not read a specifier.
        if (cp == '%') out += "%%";
        else out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

// Example: set 3 named Photos gives `set 3 "Photos"`.
std::string set_title(std::int64_t set_id, const std::string &set_name) {
    return "set " + std::to_string(set_id) + " \"" + description_text(set_name) + "\"";
}

// Each argument is quoted on its own; only the first is treated as the program.
std::string exec_line(const std::vector<std::string> &argv) {
    std::string line = "ExecStart=";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) line += ' ';
        line += systemd_exec_argument(argv[i], i == 0);
    }
    return line + "\n";
}

// systemd refuses to run a program whose path holds a quote, a backslash, a
// control character or a byte that is not UTF-8; say so instead of writing
// a unit that never runs.
void check_program(const ScheduleEnvironment &env) {
    // Any rejected character throws before a single unit is written.
    for (std::size_t i = 0; i < env.cli.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(env.cli, i, cp);
        if (n == 0 || cp < 0x20 || cp == 0x7f || cp == '"' || cp == '\'' || cp == '\\')
            throw RequestError("cannot install schedules: systemd cannot run a program at " + env.cli +
                               " (quotes, backslashes, control characters and bytes that are not UTF-8 are "
                               "not allowed in its path)");
        i += n;
    }
}

// The mark that tells units written for this catalogue from others.
std::string catalogue_comment(const ScheduleEnvironment &env) {
    // The second line is what catalogue_mark in schedule_install.cpp looks for; changing either
    // one stops units from being recognised as ours.
    return "# Written by quillmere-cli schedule apply; apply and remove rewrite it.\n"
           "# Catalogue: " +
           systemd_exec_argument(env.db_path) + "\n";
}

std::string operation_of(const std::string &mode, std::int64_t set_id, const std::string &set_name) {
    // "incremental" runs the backup command and "zip" the zip command; any other mode refuses the
    // set and names it.
    if (mode == "incremental") return "backup";
    if (mode == "zip") return "zip";
    throw RequestError("backup set '" + set_name + "' (" + std::to_string(set_id) + "): mode '" + mode +
                       "' is neither incremental nor zip; nothing installed for it");
}

// One report per source, named by ids: set 2, source 7 gives set-2-source-7.html in the reports
// folder.
std::string report_path(const ScheduleEnvironment &env, std::int64_t set_id, std::int64_t source_id) {
    return join_path(env.reports_dir,
                     "set-" + std::to_string(set_id) + "-source-" + std::to_string(source_id) + ".html");
}

std::string service_text(const ScheduleEnvironment &env, const std::string &description, const std::string &operation,
                         std::int64_t set_id, const std::vector<std::int64_t> &source_ids,
                         const std::vector<std::string> &extra_args, const std::string &unit_extra) {
    // unit_extra goes in [Unit] (the plug-in condition); Type=oneshot lets several ExecStart lines
    // run one after another.
    std::string text = catalogue_comment(env) + "[Unit]\nDescription=" + description + "\n" + unit_extra +
                       "\n[Service]\nType=oneshot\n";
    // Ids rather than names: a renamed set or a moved drive keeps its units.
    for (std::int64_t source_id : source_ids) {
        // Order: program, --db and its path, operation, set id, source id, then the extra
        // arguments, then --report and its path.
        std::vector<std::string> argv{env.cli, "--db", env.db_path, operation, std::to_string(set_id),
                                      std::to_string(source_id)};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        argv.insert(argv.end(), {"--report", report_path(env, set_id, source_id)});
        text += exec_line(argv);
    }
    // Status 1 is a run that completed with some failed files (they are in
    // the report); the set's other sources still run after it.
    text += "SuccessExitStatus=1\n"
            "TimeoutStartSec=infinity\n"
            "TimeoutStopSec=" +
            std::to_string(STOP_TIMEOUT_SECONDS) + "\n";
    return text;
}

std::string unit_name(std::int64_t set_id, const char *suffix) {
    return "quillmere-set-" + std::to_string(set_id) + suffix;
}

}  // namespace

// nullopt when the set is gone or has no schedule row.
std::optional<ScheduleDefinition> schedule_definition(DatabaseManager &db, std::int64_t set_id) {
    const auto set = db.backup_set(set_id);
    if (!set) return std::nullopt;
    const std::optional<Record> latest = latest_schedule(db, set_id);
    if (!latest) return std::nullopt;
    ScheduleDefinition def;
    def.set_id = set_id;
    def.set_name = set->at("name").get<std::string>();
    const Record &row = *latest;
    def.mode = row.at("mode").get<std::string>();
    def.frequency = row.at("frequency").get<std::string>();
    def.time_of_day = row.at("time_of_day").get<std::string>();
    // Only a non-zero integer enables; a string or null counts as off.
    def.enabled = row.at("enabled").is_number_integer() && row.at("enabled").get<std::int64_t>() != 0;
    return def;
}

// Example: set 5 is stored under "schedule_plug.set_5".
std::string plug_setting_key(std::int64_t set_id) { return "schedule_plug.set_" + std::to_string(set_id); }

bool plug_enabled(DatabaseManager &db, std::int64_t set_id) {
    // Missing or any value other than "on" means off.
    return db.setting(plug_setting_key(set_id), "off") == "on";
}

void set_plug_enabled(DatabaseManager &db, std::int64_t set_id, bool on) {
    db.set_setting(plug_setting_key(set_id), on ? "on" : "off");
}

namespace {
std::string success_key(std::int64_t source_id) { return "last_success.source_" + std::to_string(source_id); }
}  // namespace

std::optional<std::string> last_success(DatabaseManager &db, std::int64_t source_id) {
    return db.setting(success_key(source_id));
}

// Stores now_iso(), the form iso_seconds reads back.
void note_success(DatabaseManager &db, std::int64_t source_id) { db.set_setting(success_key(source_id), now_iso()); }

std::optional<std::int64_t> iso_seconds(const std::string &text) {
    // 2024-05-01T14:03:22+02:00
    if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || (text[19] != '+' && text[19] != '-') || text[22] != ':')
        return std::nullopt;
    // Returns -1 on any non-digit, which the check below rejects.
    auto number = [&](std::size_t at, std::size_t len) -> int {
        int n = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (!is_digit(text[i])) return -1;
            n = n * 10 + (text[i] - '0');
        }
        return n;
    };
    // In order: year, month, day, hour, minute, second, offset hours, offset minutes.
    const int fields[] = {number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2),
                          number(20, 2), number(23, 2)};
    for (int f : fields)
        if (f < 0) return std::nullopt;
    struct tm tm {};
    tm.tm_year = fields[0] - 1900;
    tm.tm_mon = fields[1] - 1;
    tm.tm_mday = fields[2];
    tm.tm_hour = fields[3];
    tm.tm_min = fields[4];
    tm.tm_sec = fields[5];
    // A time ahead of UTC has its offset subtracted: 14:03:22+02:00 is 12:03:22 UTC.
    const std::int64_t offset = (fields[6] * 3600 + fields[7] * 60) * (text[19] == '-' ? -1 : 1);
    // timegm reads the fields as UTC.
    return static_cast<std::int64_t>(::timegm(&tm)) - offset;
}

std::optional<std::string> on_calendar(const std::string &frequency, const std::string &time_of_day) {
    const std::string &t = time_of_day;
    const auto colon = t.find(':');
    // Accepts H:MM or HH:MM: the colon at index 1 or 2, followed by exactly two characters; "7:05"
    // has its colon at 1 and size 4.
    if (colon == std::string::npos || colon == 0 || colon > 2 || t.size() != colon + 3) return std::nullopt;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (i != colon && !is_digit(t[i])) return std::nullopt;
    // Only digits remain, so std::stoi cannot throw here.
    const int hour = std::stoi(t.substr(0, colon));
    const int minute = std::stoi(t.substr(colon + 1));
    if (hour > 23 || minute > 59) return std::nullopt;
    char hh_mm[32];
    std::snprintf(hh_mm, sizeof hh_mm, "%02d:%02d", hour, minute);
    // hh_mm + 3 is the minute part; hourly runs every hour at that minute and ignores the hour, so
    // "7:05" gives "*-*-* *:05:00".
    if (frequency == "hourly") return "*-*-* *:" + std::string(hh_mm + 3) + ":00";
    if (frequency == "daily") return "*-*-* " + std::string(hh_mm) + ":00";
    // Weekly runs on Mondays; any other frequency gives nullopt.
    if (frequency == "weekly") return "Mon *-*-* " + std::string(hh_mm) + ":00";
    return std::nullopt;
}

std::string systemd_exec_argument(std::string_view arg, bool program) {
    static const char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < arg.size();) {
        const unsigned char c = static_cast<unsigned char>(arg[i]);
        char32_t cp = 0;
        const std::size_t n = c >= 0x80 ? utf8_sequence(arg, i, cp) : 1;
        // Valid multi-byte UTF-8 is copied as is; a bad lead byte gets n of 0 and falls through to
        // the \x escape.
        if (c >= 0x80 && n > 0) {  // well-formed UTF-8 stays readable
            out.append(arg.substr(i, n));
            i += n;
            continue;
        }
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '%') out += "%%";
        else if (c == '$') out += program ? "$" : "$$";  // the program's path is never expanded
        else if (c < 0x20 || c >= 0x7f) {
            // Example: byte 0x1b is written as \x1b.
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else out += static_cast<char>(c);
        ++i;
    }
    return out + "\"";
}

std::string timer_unit(std::int64_t set_id) { return unit_name(set_id, ".timer"); }
std::string service_unit(std::int64_t set_id) { return unit_name(set_id, ".service"); }
std::string plug_path_unit(std::int64_t set_id) { return unit_name(set_id, "-plug.path"); }
std::string plug_service_unit(std::int64_t set_id) { return unit_name(set_id, "-plug.service"); }

ScheduleEnvironment schedule_environment(const std::string &db_path) {
    ScheduleEnvironment env;
    // The command-line program is expected beside the running executable.
    env.cli = join_path(executable_folder(), "quillmere-cli");
    std::string db = db_path;
    if (!is_absolute(db)) {
        // Failure of getcwd throws; the resize cuts the buffer at the terminating NUL.
        std::string cwd(4096, '\0');
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) throw_errno("getcwd");
        cwd.resize(std::char_traits<char>::length(cwd.c_str()));
        db = join_path(cwd, db);
    }
    // A relative path is made absolute first, so the catalogue mark does not depend on the working
    // directory.
    env.db_path = normal_path(db);
    // Reports go beside the catalogue.
    env.reports_dir = join_path(parent_path(env.db_path), "reports");
    // The XDG rule: a relative XDG_CONFIG_HOME is invalid and ignored.
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string base =
        xdg && is_absolute(xdg) ? std::string(xdg) : join_path(process_environment().home, ".config");
    // Without XDG_CONFIG_HOME this is ~/.config/systemd/user.
    env.unit_dir = join_path(base, "systemd/user");
    return env;
}

std::vector<UnitFile> schedule_units(const ScheduleEnvironment &env, const ScheduleDefinition &def,
                                     const std::vector<std::int64_t> &source_ids) {
    // Checked before anything else, so a bad program path refuses the whole set.
    check_program(env);
    const std::string who = "backup set '" + def.set_name + "' (" + std::to_string(def.set_id) + ")";
    const auto calendar = on_calendar(def.frequency, def.time_of_day);
    // on_calendar gives no reason, so this tells a bad frequency from a bad time for the message.
    if (!calendar) {
        if (def.frequency != "hourly" && def.frequency != "daily" && def.frequency != "weekly")
            throw RequestError(who + ": frequency '" + def.frequency +
                               "' is not hourly, daily or weekly; nothing installed for it");
        throw RequestError(who + ": time '" + def.time_of_day +
                           "' is not a valid time of day (HH:MM); nothing installed for it");
    }
    const std::string operation = operation_of(def.mode, def.set_id, def.set_name);
    const std::string title = set_title(def.set_id, def.set_name);

    // The timer's service waits for the catalogue and notifies, but never skips a recent backup.
    UnitFile service{service_unit(def.set_id),
                     service_text(env, "QuillMere backup of " + title, operation, def.set_id, source_ids,
                                  {"--notify", "--wait-catalogue", std::to_string(UNIT_WAIT_CATALOGUE_SECONDS)}, {})};
    // Unit= ties the timer to its service; WantedBy=timers.target puts the enable link in
    // timers.target.wants, the folder wants_folder names.
    UnitFile timer{timer_unit(def.set_id),
                   catalogue_comment(env) + "[Unit]\nDescription=QuillMere " + def.frequency + " schedule of " +
                       title + "\n\n[Timer]\nOnCalendar=" + *calendar +
                       "\n"
                       // A run missed while the computer was off happens at the next start.
                       "Persistent=true\n"
                       "RandomizedDelaySec=5min\n"
                       "Unit=" +
                       service.name + "\n\n[Install]\nWantedBy=timers.target\n"};
    return {service, timer};
}

std::vector<UnitFile> plug_units(const ScheduleEnvironment &env, std::int64_t set_id, const std::string &set_name,
                                 const std::string &mode, const std::string &uuid,
                                 const std::vector<std::int64_t> &source_ids) {
    check_program(env);
    const std::string who = "backup set '" + set_name + "' (" + std::to_string(set_id) + ")";
    // At most 64 ASCII letters, digits or dashes, so the UUID can add no slash or other character
    // to the device path or the unit lines.
    bool uuid_ok = !uuid.empty() && uuid.size() <= 64;
    for (char c : uuid)
        if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) uuid_ok = false;
    if (!uuid_ok)
        throw RequestError(who + ": the saved destination has no drive UUID to watch" +
                           (uuid.empty() ? std::string() : " ('" + uuid + "' is not one"));
    // This path exists only while the drive is attached; it is both the watched path and the
    // condition.
    const std::string device = "/dev/disk/by-uuid/" + uuid;
    const std::string title = set_title(set_id, set_name);
    const std::string operation = operation_of(mode, set_id, set_name);

    // Its own service: a plug-in run waits for the mount and skips a recent
    // backup, which the timer's runs must never do. The condition keeps the
    // change made by pulling the drive out from starting a run.
    UnitFile service{plug_service_unit(set_id),
                     service_text(env, "QuillMere backup of " + title + " when its drive is plugged in", operation,
                                  set_id, source_ids,
                                  {"--wait-for-device", std::to_string(PLUG_WAIT_SECONDS), "--if-older-than",
                                   std::to_string(PLUG_MIN_HOURS), "--notify", "--wait-catalogue",
                                   std::to_string(UNIT_WAIT_CATALOGUE_SECONDS)},
                                  "ConditionPathExists=" + device + "\n")};
    // PathChanged, not PathExists: the latter starts the service again and
    // again for as long as the drive stays plugged in.
    UnitFile path{plug_path_unit(set_id),
                  catalogue_comment(env) + "[Unit]\nDescription=QuillMere drive of " + title +
                      "\n\n[Path]\nPathChanged=" + device + "\nUnit=" + service.name +
                      "\n\n[Install]\nWantedBy=paths.target\n"};
    return {service, path};
}

}  // namespace qm
