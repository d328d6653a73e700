// SPDX-License-Identifier: GPL-3.0-or-later
// schedule apply, list, remove and plug: the stored schedule definitions
// bound to systemd user units on this computer.
#include <cstdio>

#include "cli/commands.h"
#include "cli/console.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/record_fields.h"
#include "core/system/schedules.h"

namespace qm::cli {

namespace {

// Prints what was done, the commands left to run, and every refusal; status
// 3 when something was refused or failed, after the rest was done.
int report_outcome(const ScheduleOutcome &outcome) {
    // All stdout text is built into one string so it goes out in a single print_out call: the done
    // lines first, then any commands to run by hand.
    std::string out;
    for (const auto &line : outcome.lines) out += line + "\n";
    // A non-empty commands list means the work could not be finished through a systemd user
    // manager, so each command is shown indented for the user to run.
    if (!outcome.commands.empty()) {
        out += "No systemd user manager answered. To finish, run:\n";
        for (const auto &c : outcome.commands) out += "  " + c + "\n";
    }
    print_out(out);
    // Errors go to stderr only after stdout is printed, each passed through for_stderr; any error
    // gives status 3 even though the lines above were carried out.
    for (const auto &e : outcome.errors) std::fprintf(stderr, "error: %s\n", for_stderr(e).c_str());
    return outcome.errors.empty() ? 0 : 3;
}

std::string definition_text(const Record &row) {
    // A row whose frequency is not a string has no stored definition; otherwise frequency, time of
    // day and mode are joined by spaces and followed by "enabled" or "disabled".
    if (!row["frequency"].is_string()) return "none";
    return row["frequency"].get<std::string>() + " " + row["time_of_day"].get<std::string>() + " " +
           row["mode"].get<std::string>() + (row["schedule_enabled"].get<bool>() ? " enabled" : " disabled");
}

std::string installed_text(const Record &row) {
    // Three states result: "not installed"; "installed" when the unit is there but its timer is
    // not enabled; "enabled".
    if (!row["installed"].get<bool>()) return "not installed";
    return row["timer_enabled"].get<bool>() ? "enabled" : "installed";
}

}  // namespace

int schedule_apply(const Context &ctx, DatabaseManager &db) {
    const ScheduleEnvironment env = schedule_environment(ctx.paths.db_path);
    SystemdTools tools;
    std::optional<std::int64_t> set_id;
    // With no argument set_id stays empty and every set is applied; with one, the named set is
    // resolved to its id.
    if (!ctx.inv.args.empty()) set_id = id_of(resolve_set(db, ctx.inv.args[0]));
    return report_outcome(apply_schedules(db, env, tools, set_id));
}

int schedule_remove(const Context &ctx, DatabaseManager &db) {
    const ScheduleEnvironment env = schedule_environment(ctx.paths.db_path);
    SystemdTools tools;
    std::optional<std::int64_t> set_id;
    // Unless all sets were asked for, a first argument is required here.
    if (!ctx.inv.all) {
        // A deleted set is named by its id: its units may still be there.
        const std::string &named = ctx.inv.args[0];
        auto id = parse_id(named);
        // When the name parses as an id that no backup set row holds any more, that id is used as
        // it stands; otherwise the name is resolved like any other. For example, "12" with set 12
        // deleted gives 12 without a lookup.
        set_id = id && !db.backup_set(*id) ? *id : id_of(resolve_set(db, named));
    }
    return report_outcome(remove_schedules(db, env, tools, set_id));
}

int schedule_plug(const Context &ctx, DatabaseManager &db) {
    const auto &a = ctx.inv.args;
    const Record set = resolve_set(db, a[0]);
    // The on/off word is checked after the set is resolved, so an unknown set is reported before a
    // bad word.
    if (a[1] != "on" && a[1] != "off") throw UsageError("expected 'on' or 'off', not '" + a[1] + "'");
    const bool on = a[1] == "on";
    // Only turning on needs a drive UUID; turning off is always allowed.
    if (on && text_field(set, "device_uuid").empty())
        throw RequestError("backup set '" + text_field(set, "name") +
                           "' has no saved destination on a drive with a UUID; save its destination first");
    // Only the stored flag changes here; the units on this computer stay as they are until
    // schedule apply runs.
    set_plug_enabled(db, id_of(set), on);
    print_out("Backup when the drive is plugged in: " + a[1] + " for backup set '" + text_field(set, "name") +
              "'. Run 'quillmere-cli schedule apply " + std::to_string(id_of(set)) + "' to install it.\n");
    return 0;
}

int schedule_list(const Context &ctx, DatabaseManager &db) {
    const ScheduleEnvironment env = schedule_environment(ctx.paths.db_path);
    SystemdTools tools;
    const auto rows = schedule_status(db, env, tools);
    if (ctx.inv.json) {
        // In JSON mode the status rows are emitted unchanged as one array.
        Record array = Record::array();
        for (const auto &r : rows) array.push_back(r);
        print_out(to_json_text(array) + "\n");
        return 0;
    }
    std::string out;
    for (const auto &r : rows) {
        // A next_run that is not a string, such as null, is shown as "-".
        const Record &next = r.at("next_run");
        // One tab-separated line per set: id, name, definition, plug on/off, installed state, next
        // run.
        out += std::to_string(r.at("set_id").get<std::int64_t>()) + "\t" + r.at("set").get<std::string>() + "\t" +
               definition_text(r) + "\tplug " + (r.at("plug").get<bool>() ? "on" : "off") + "\t" +
               installed_text(r) + "\t" + (next.is_string() ? next.get<std::string>() : "-") + "\n";
    }
    print_out(out);
    return 0;
}

}  // namespace qm::cli
