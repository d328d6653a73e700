// SPDX-License-Identifier: GPL-3.0-or-later
// Installing, removing and reading back the schedule units: files written
// through a partial file and a rename in the user's unit folder, and
// systemctl --user run from argument lists when a user manager answers.
#include "core/system/schedules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/errors.h"
#include "common/fs.h"
#include "common/partial_file.h"
#include "common/paths.h"
#include "common/record_fields.h"

namespace qm {

namespace {

// Strips spaces, tabs, CR and LF from both ends, so "enabled\n" becomes "enabled"; text made only
// of blanks gives an empty string.
std::string trimmed(std::string text) {
    const char *blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Joins with single spaces, for command lines shown to the user and in error messages.
std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const auto &w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Only timer and path units are enabled or disabled; the services are started through them.
bool is_trigger(const std::string &unit) {
    return unit.ends_with(".timer") || unit.ends_with(".path");
}

// Any name that does not end in ".timer" is taken to be a path unit.
std::string wants_folder(const std::string &unit) {
    return unit.ends_with(".timer") ? "timers.target.wants" : "paths.target.wants";
}

// The set id of one of our unit names, or nullopt.
std::optional<std::int64_t> unit_set_id(const std::string &name) {
    // Only "quillmere-set-" plus digits plus one of the four suffixes this code writes is
    // accepted: "quillmere-set-12-plug.path" gives 12, while "quillmere-set-.timer" and
    // "quillmere-set-12.socket" give nullopt.
    static const std::string prefix = "quillmere-set-";
    if (!name.starts_with(prefix)) return std::nullopt;
    std::size_t i = prefix.size(), start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    // At most 18 digits, so std::stoll cannot overflow (the int64 maximum has 19).
    if (i == start || i - start > 18) return std::nullopt;
    const std::string rest = name.substr(i);
    if (rest != ".service" && rest != ".timer" && rest != "-plug.service" && rest != "-plug.path")
        return std::nullopt;
    return std::stoll(name.substr(start, i - start));
}

std::vector<std::string> set_unit_names(std::int64_t set_id) {
    return {service_unit(set_id), timer_unit(set_id), plug_service_unit(set_id), plug_path_unit(set_id)};
}

// The user's unit folder, opened once; files in it are read and written
// through its descriptor without following a link at their own name.
class UnitFolder {
public:
    // Without `create`, a missing folder leaves fd_ empty and exists() false; with it, the folders
    // are made first.
    UnitFolder(const std::string &path, bool create) : path_(path) {
        struct stat st {};
        if (!create && ::stat(path.c_str(), &st) != 0) return;
        if (create) fs::make_dirs(path);
        fd_ = fs::open_folder(path);
    }

    bool exists() const { return static_cast<bool>(fd_); }
    std::string path_of(const std::string &name) const { return join_path(path_, name); }

    std::optional<std::string> read(const std::string &name) const {
        if (!fd_) return std::nullopt;
        // O_NOFOLLOW refuses a link at the name, O_NONBLOCK keeps a FIFO there from blocking the
        // open, and the fstat below rejects anything that is not a regular file.
        fs::UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return std::nullopt;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        std::string text;
        char buf[8192];
        // Reads to end of file, retrying on EINTR; any other read error throws with the unit's
        // full path.
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) text.append(buf, static_cast<std::size_t>(n));
            else if (n == 0) break;
            else if (errno != EINTR) throw_errno(path_of(name));
        }
        return text;
    }

    void write(const std::string &name, const std::string &text) {
        PartialFile::Options options;
        options.mode = 0644;
        options.replace_stale = true;  // left by a run that died here
        options.shown = path_of(name);
        // The text goes into a partial file in the same folder and commit renames it over the
        // name, so a reader sees either the old unit or the new one.
        PartialFile file(fd_.get(), path_of(name), std::move(options));
        file.write(text);
        // fchmod is not subject to the umask, so the unit ends up 0644 whatever mode creation left
        // it with.
        if (::fchmod(file.fd(), 0644) != 0) throw_errno(path_of(name));
        file.sync();
        file.commit();
        // Syncing the folder makes the rename itself durable.
        fs::sync_folder(fd_.get(), path_);
    }

    void remove(const std::string &name) {
        // ENOENT is ignored, so removing a unit that is already gone is not an error.
        if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw_errno(path_of(name));
    }

    // The link `enable` leaves in {target}.wants; removed by hand when no
    // manager can disable the unit.
    bool has_wants_link(const std::string &unit) const {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW means a dangling link still counts as present.
        return fd_ && ::fstatat(fd_.get(), (wants_folder(unit) + "/" + unit).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    void remove_wants_link(const std::string &unit) {
        const std::string rel = wants_folder(unit) + "/" + unit;
        struct stat st {};
        // Only a symbolic link is removed; a regular file at that path is left where it is.
        if (::fstatat(fd_.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            if (::unlinkat(fd_.get(), rel.c_str(), 0) != 0) throw_errno(path_of(rel));
    }

    std::vector<std::string> names() const {
        std::vector<fs::ListedEntry> entries;
        std::vector<std::string> out;
        if (fd_ && fs::list_folder(path_, entries))
            for (const auto &e : entries) out.push_back(e.name);
        // Sorted, so orphan removal and the lines reported come in the same order on every run.
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string path_;
    fs::UniqueFd fd_;
};

// Must equal the second line of catalogue_comment in schedule_units.cpp; both quote the database
// path with systemd_exec_argument, so the same catalogue yields identical text.
std::string catalogue_mark(const ScheduleEnvironment &env) {
    return "\n# Catalogue: " + systemd_exec_argument(env.db_path) + "\n";
}

// Ours: written for this catalogue (another catalogue's units are left alone).
bool ours(const UnitFolder &folder, const ScheduleEnvironment &env, const std::string &name) {
    const auto text = folder.read(name);
    // The leading "\n" lets the mark match even on a file's first line; the trailing "\n" of the
    // mark makes only the whole line match. A missing or unreadable file is never ours.
    return text && ("\n" + *text).find(catalogue_mark(env)) != std::string::npos;
}

class Session {
public:
    Session(const ScheduleEnvironment &env, SystemdTools &tools, bool create)
        : env_(env), tools_(tools), folder_(env.unit_dir, create) {
        // Asked once per session. Status -1 (systemctl not started), an empty answer, "offline" or
        // "unknown" mean no user manager; then links are handled by hand and the commands are
        // listed instead of run.
        const auto state = tools_.systemctl({"--user", "is-system-running"});
        const std::string answer = trimmed(state.out);
        out.manager = state.status >= 0 && answer != "offline" && answer != "unknown" && !answer.empty();
    }

    // Brings the set's units to `desired`; units of the set not in it go.
    void converge(std::int64_t set_id, const std::vector<UnitFile> &desired) {
        // Unwanted units go first, so a unit dropped from `desired` (plug-in turned off, for one)
        // is disabled and deleted before the others are written.
        std::vector<std::string> remove;
        for (const auto &name : set_unit_names(set_id)) {
            const bool wanted = std::any_of(desired.begin(), desired.end(),
                                            [&](const UnitFile &u) { return u.name == name; });
            // A file with our name but another catalogue's mark is left untouched.
            if (!wanted && ours(folder_, env_, name)) remove.push_back(name);
        }
        remove_units(remove);
        for (const auto &unit : desired) {
            // An unchanged file is not rewritten and does not set changed_, so no reload follows;
            // a trigger that is not enabled is still queued for enabling.
            if (folder_.read(unit.name) == unit.text) {
                if (is_trigger(unit.name) && !enabled(unit.name)) to_enable_.push_back(unit.name);
                continue;
            }
            folder_.write(unit.name, unit.text);
            out.lines.push_back("Written: " + folder_.path_of(unit.name));
            changed_ = true;
            // Only triggers are queued; services run through them.
            if (is_trigger(unit.name)) to_enable_.push_back(unit.name);
        }
    }

    void remove_units(const std::vector<std::string> &names) {
        if (names.empty()) return;
        std::vector<std::string> triggers;
        for (const auto &n : names)
            if (is_trigger(n)) triggers.push_back(n);
        // disable --now stops each trigger and removes its wants link in one call; if it fails,
        // the error is recorded and the files are still deleted below.
        if (out.manager && !triggers.empty()) {
            std::vector<std::string> args{"--user", "disable", "--now"};
            args.insert(args.end(), triggers.begin(), triggers.end());
            call(args);
        }
        for (const auto &n : names) {
            // With no manager to disable it, the wants link is removed by hand so that no dangling
            // link is left in the wants folder.
            if (!out.manager && is_trigger(n)) folder_.remove_wants_link(n);
            folder_.remove(n);
            out.lines.push_back("Removed: " + folder_.path_of(n));
        }
        // Makes finish reload the manager.
        changed_ = true;
    }

    // Reload once and enable what needs it; without a manager, the commands.
    void finish() {
        // Built up front, so the same text is run or shown to the user.
        std::vector<std::string> reload{"--user", "daemon-reload"};
        std::vector<std::string> enable{"--user", "enable", "--now"};
        enable.insert(enable.end(), to_enable_.begin(), to_enable_.end());
        if (out.manager) {
            if (changed_) call(reload);
            // "Enabled" lines are reported only when the enable command succeeded.
            if (!to_enable_.empty() && call(enable))
                for (const auto &u : to_enable_) out.lines.push_back("Enabled: " + u);
            return;
        }
        // Without a manager nothing is run; the user is given the reload and enable commands to
        // run later.
        if (changed_ || !to_enable_.empty()) out.commands.push_back("systemctl " + joined(reload));
        if (!to_enable_.empty()) out.commands.push_back("systemctl " + joined(enable));
    }

    // Without a manager, enabled means the wants link exists; with one, is-enabled must print
    // exactly "enabled", so "disabled" or "static" do not count.
    bool enabled(const std::string &unit) {
        if (!out.manager) return folder_.has_wants_link(unit);
        return trimmed(tools_.systemctl({"--user", "is-enabled", unit}).out) == "enabled";
    }

    // On failure the reason is the trimmed standard error, or fixed text when systemctl did not
    // start, giving e.g. "systemctl --user daemon-reload failed: <reason>".
    bool call(const std::vector<std::string> &args) {
        const auto r = tools_.systemctl(args);
        if (r.status == 0) return true;
        std::string reason = trimmed(r.err);
        if (r.status < 0) reason = "systemctl could not be started";
        out.errors.push_back("systemctl " + joined(args) + " failed" + (reason.empty() ? "" : ": " + reason));
        return false;
    }

    const UnitFolder &folder() const { return folder_; }

    // Filled by each step and returned to the caller.
    ScheduleOutcome out;

private:
    // Held by reference: a session must not outlive the environment it was given.
    const ScheduleEnvironment &env_;
    SystemdTools &tools_;
    UnitFolder folder_;
    std::vector<std::string> to_enable_;
    bool changed_ = false;
};

// A source row with no "enabled" field counts as enabled.
std::vector<std::int64_t> enabled_sources(DatabaseManager &db, std::int64_t set_id) {
    std::vector<std::int64_t> ids;
    for (const auto &row : db.sources(set_id))
        if (row.value("enabled", std::int64_t{1}) != 0) ids.push_back(row.at("id").get<std::int64_t>());
    return ids;
}

// The units a set should have now. Throws RequestError naming the set.
std::vector<UnitFile> desired_units(DatabaseManager &db, const ScheduleEnvironment &env, const Record &set) {
    const std::int64_t set_id = set.at("id").get<std::int64_t>();
    const std::string name = text_field(set, "name");
    const std::string who = "backup set '" + name + "' (" + std::to_string(set_id) + ")";
    const auto def = schedule_definition(db, set_id);
    const bool plug = plug_enabled(db, set_id);
    const bool scheduled = def && def->enabled;
    std::vector<UnitFile> units;
    // Neither timer nor plug-in: the empty list makes converge remove the set's existing units.
    if (!scheduled && !plug) return units;
    const auto sources = enabled_sources(db, set_id);
    // These checks come only after something would be installed, so a set with no schedule is
    // never refused for them.
    if (sources.empty()) throw RequestError(who + " has no source to back up; nothing installed for it");
    if (text_field(set, "destination_path").empty())
        throw RequestError(who + " has no saved destination; nothing installed for it");
    if (scheduled) units = schedule_units(env, *def, sources);
    if (plug) {
        // A plug-in set without a schedule row runs incrementally.
        auto more = plug_units(env, set_id, name, def ? def->mode : "incremental", text_field(set, "device_uuid"),
                               sources);
        units.insert(units.end(), more.begin(), more.end());
    }
    return units;
}

// No id means every set; an unknown id throws instead of giving an empty list.
std::vector<Record> sets_in_scope(DatabaseManager &db, std::optional<std::int64_t> set_id) {
    if (!set_id) return db.backup_sets();
    auto row = db.backup_set(*set_id);
    if (!row) throw RequestError("no backup set with id " + std::to_string(*set_id));
    return {*row};
}

// Units of this catalogue whose set no longer exists.
std::vector<std::string> orphans(DatabaseManager &db, const ScheduleEnvironment &env, const UnitFolder &folder) {
    std::vector<std::string> out;
    for (const auto &name : folder.names()) {
        const auto id = unit_set_id(name);
        // The name must parse as a set unit, its set must be missing from the catalogue and the
        // file must carry this catalogue's mark.
        if (id && !db.backup_set(*id) && ours(folder, env, name)) out.push_back(name);
    }
    return out;
}

}  // namespace

SystemdTools::Result SystemdTools::systemctl(const std::vector<std::string> &args) {
    return run_process("systemctl", args);
}

SystemdTools::Result SystemdTools::analyze(const std::vector<std::string> &args) {
    return run_process("systemd-analyze", args);
}

ScheduleOutcome apply_schedules(DatabaseManager &db, const ScheduleEnvironment &env, SystemdTools &tools,
                                std::optional<std::int64_t> set_id) {
    const auto sets = sets_in_scope(db, set_id);
    struct Plan {
        std::int64_t id;
        std::vector<UnitFile> units;
    };
    std::vector<Plan> plans;
    std::vector<std::string> refused;
    bool any_units = false;
    for (const auto &set : sets) {
        try {
            // When desired_units throws, no plan is added, so the refused set's units already
            // installed are left as they are.
            plans.push_back({set.at("id").get<std::int64_t>(), desired_units(db, env, set)});
            any_units = any_units || !plans.back().units.empty();
        } catch (const RequestError &e) {
            refused.push_back(e.what());
        }
    }
    // The program and the reports folder are checked only when some unit would be written;
    // removing units needs neither.
    if (any_units) {
        if (::access(env.cli.c_str(), X_OK) != 0)
            throw RequestError("cannot install schedules: the program the units would run, " + env.cli +
                               ", is missing or not executable");
        fs::make_dirs(env.reports_dir);
    }
    // The unit folder is created only when something will be installed.
    Session session(env, tools, any_units);
    session.out.errors = refused;
    // With no folder, no units of ours exist and none are wanted.
    if (!session.folder().exists()) return session.out;  // nothing installed, nothing to install
    for (const auto &plan : plans) session.converge(plan.id, plan.units);
    // Orphans are swept only when every set is applied; applying one set leaves other sets' units
    // alone.
    if (!set_id) session.remove_units(orphans(db, env, session.folder()));
    session.finish();
    return session.out;
}

ScheduleOutcome remove_schedules(DatabaseManager &db, const ScheduleEnvironment &env, SystemdTools &tools,
                                 std::optional<std::int64_t> set_id) {
    // Never creates the folder.
    Session session(env, tools, false);
    if (!session.folder().exists()) return session.out;
    std::vector<std::string> names;
    if (set_id) {
        for (const auto &n : set_unit_names(*set_id))
            if (ours(session.folder(), env, n)) names.push_back(n);
    } else {
        // Every unit named like a set unit and carrying this catalogue's mark goes, whether or not
        // its set still exists.
        for (const auto &n : session.folder().names())
            if (unit_set_id(n) && ours(session.folder(), env, n)) names.push_back(n);
    }
    (void)db;
    session.remove_units(names);
    session.finish();
    return session.out;
}

std::vector<Record> schedule_status(DatabaseManager &db, const ScheduleEnvironment &env, SystemdTools &tools,
                                    std::optional<std::int64_t> set_id) {
    // The folder is not created; when it is missing, reads give nullopt and every set shows as not
    // installed.
    Session session(env, tools, false);
    const UnitFolder &folder = session.folder();
    std::vector<Record> rows;
    for (const auto &set : sets_in_scope(db, set_id)) {
        const std::int64_t id = set.at("id").get<std::int64_t>();
        const auto def = schedule_definition(db, id);
        Record row = Record::object();
        row["set_id"] = id;
        row["set"] = text_field(set, "name");
        row["frequency"] = def ? Record(def->frequency) : Record();
        row["time_of_day"] = def ? Record(def->time_of_day) : Record();
        row["mode"] = def ? Record(def->mode) : Record();
        row["schedule_enabled"] = def && def->enabled;
        row["plug"] = plug_enabled(db, id);
        // Installed only when both the timer and its service carry this catalogue's mark.
        const bool installed = ours(folder, env, timer_unit(id)) && ours(folder, env, service_unit(id));
        row["installed"] = installed;
        row["timer_enabled"] = installed && session.enabled(timer_unit(id));
        row["plug_installed"] = ours(folder, env, plug_path_unit(id)) && ours(folder, env, plug_service_unit(id));
        row["plug_enabled"] = row["plug_installed"].get<bool>() && session.enabled(plug_path_unit(id));
        std::string next;
        // With a manager, systemd's own next elapse time; "n/a" means none is planned.
        if (installed && session.out.manager) {
            next = trimmed(tools.systemctl({"--user", "show", "--property=NextElapseUSecRealtime", "--value",
                                            timer_unit(id)})
                               .out);
            if (next == "n/a") next.clear();
        } else if (installed) {
            // What the installed timer says, which may differ from the stored row.
            const std::string text = *folder.read(timer_unit(id));
            const auto at = text.find("\nOnCalendar=");
            if (at != std::string::npos) {
                // 12 is the length of "\nOnCalendar=", so `start` is the first character of the
                // calendar expression.
                const auto start = at + 12;
                const std::string calendar = text.substr(start, text.find('\n', start) - start);
                const auto r = tools.analyze({"calendar", "--iterations=1", calendar});
                const auto label = r.out.find("Next elapse: ");
                if (r.status == 0 && label != std::string::npos)
                    next = trimmed(r.out.substr(label + 13, r.out.find('\n', label) - label - 13));
            }
        }
        // No time known is stored as null, which schedule_state_line then leaves out.
        row["next_run"] = next.empty() ? Record() : Record(next);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Reads a row built by schedule_status; a missing key counts as false.
std::string schedule_state_line(const Record &status) {
    const bool installed = status.value("installed", false);
    const bool plug = status.value("plug_installed", false);
    if (!installed && !plug) return "Not installed on this computer.";
    std::string line;
    if (installed) {
        line = status.value("timer_enabled", false) ? "Timer installed and enabled" : "Timer installed, not enabled";
        const auto next = status.find("next_run");
        if (next != status.end() && next->is_string()) line += "; next run " + next->get<std::string>();
    } else {
        line = "No timer installed";
    }
    if (plug) line += status.value("plug_enabled", false) ? "; runs when the drive is plugged in" :
                                                            "; plug-in run installed, not enabled";
    return line + ".";
}

}  // namespace qm
