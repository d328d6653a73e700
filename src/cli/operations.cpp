// SPDX-License-Identifier: GPL-3.0-or-later
// The operations run from the command line: one engine, console lines
// and a progress line on standard error, events as JSON lines, the result
// record on standard output, and SIGINT/SIGTERM/SIGHUP as the cancel request.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/json_line.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "core/engine/backup_engine.h"
#include "core/engine/destinations.h"
#include "core/engine/versions.h"
#include "core/operations/operation_runner.h"
#include "common/record_fields.h"
#include "core/system/schedules.h"
#include "database/run_history.h"
#include "database/catalogue.h"
#include "notify/desktop_notification.h"
#include "reports/generator.h"
#include "transport/json_io.h"

namespace qm::cli {

namespace {

volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

// SIGINT, SIGTERM and SIGHUP (the terminal closed) only set the flag that the
// engine's cancel callback polls; SA_RESTART lets a write in progress (an
// event line, the result) finish instead of failing. SIGPIPE is ignored so
// that a closed reader of --events - cannot kill a run half-way through a
// file.
void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

// Event lines, flushed one by one so that a reader sees each as it happens.
// A failed write does not stop the run: the sink stops writing, keeps the
// reason, and check() reports it before the result would go out.
class EventSink {
public:
    explicit EventSink(const std::optional<std::string> &target) {
        if (!target) return;
        if (*target == "-") {
            file_ = stdout;
            name_ = "standard output";
            return;
        }
        file_ = std::fopen(target->c_str(), "we");
        if (!file_) throw_errno(*target);
        name_ = *target;
        owned_ = true;
    }
    ~EventSink() {
        if (owned_) std::fclose(file_);
    }
    EventSink(const EventSink &) = delete;
    EventSink &operator=(const EventSink &) = delete;

    bool active() const { return file_ != nullptr; }

    void write(const std::string &name, const Record &payload) {
        if (!file_ || failed_ != 0) return;
        Record line = Record::object();
        line["event"] = name;
        line["payload"] = payload;
        const std::string text = to_json_line(line) + "\n";
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0)
            failed_ = errno != 0 ? errno : EIO;
    }

    // Throws when an event line was lost, or when the file cannot be closed
    // with everything in it.
    void check() {
        if (owned_) {
            owned_ = false;
            if (std::fclose(file_) != 0 && failed_ == 0) failed_ = errno != 0 ? errno : EIO;
        }
        if (failed_ != 0) throw SystemError(failed_, "cannot write the events to " + name_);
    }

private:
    std::FILE *file_ = nullptr;
    std::string name_;
    bool owned_ = false;
    int failed_ = 0;
};

std::string lower_suffix(const std::string &path) {
    const std::string name = last_component(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string suffix = name.substr(dot);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return suffix;
}

// Fails before a long run when the report could not be written afterwards.
void check_report_folder(const std::string &report) {
    const std::string folder = parent_path(report);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) throw_errno(report);
    if (!S_ISDIR(st.st_mode)) throw SystemError(ENOTDIR, report);
    if (::access(folder.c_str(), W_OK) != 0) throw_errno(report);
}

// DEST when given, else the set's saved destination found on its device;
// with --wait-for-device, asked again every second until the drive is
// mounted or the time is up (a drive just plugged in is mounted a little
// later by the desktop).
std::string destination_for(const Context &ctx, DatabaseManager &db, const Record &set) {
    if (ctx.inv.args.size() >= 3) return ctx.inv.args[2];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ctx.inv.wait_for_device.value_or(0));
    bool announced = false;
    for (;;) {
        auto saved = load_saved_destination(db, set.at("id").get<std::int64_t>());
        if (!saved)
            throw RequestError("backup set '" + text_field(set, "name") +
                               "' has no saved destination; give DEST or run 'quillmere-cli set destination'");
        if (saved->resolved) return *saved->resolved;
        if (std::chrono::steady_clock::now() >= deadline)
            throw RequestError("BACKUP DEVICE NOT FOUND for saved configuration");
        if (!announced && !ctx.inv.quiet) {
            const std::string line = "Waiting up to " + std::to_string(*ctx.inv.wait_for_device) +
                                     " seconds for the drive of backup set '" + text_field(set, "name") + "'";
            std::fprintf(stderr, "%s\n", for_stderr(line).c_str());
            announced = true;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// --if-older-than: the line saying why nothing runs, when the source's last
// successful run is newer than the given hours.
std::optional<std::string> recent_success(const Context &ctx, DatabaseManager &db, std::int64_t source_id) {
    if (!ctx.inv.if_older_than) return std::nullopt;
    const auto last = last_success(db, source_id);
    const auto at = last ? iso_seconds(*last) : std::nullopt;
    if (!at) return std::nullopt;
    const std::int64_t age = static_cast<std::int64_t>(std::time(nullptr)) - *at;
    if (age < 0 || age >= std::int64_t{*ctx.inv.if_older_than} * 3600) return std::nullopt;
    return "Skipped: the last successful run of source " + std::to_string(source_id) + " ended " + *last +
           ", less than " + std::to_string(*ctx.inv.if_older_than) + " hours ago";
}

// "YYYY-mm-dd HH:MM" in local time; UsageError for anything else.
std::time_t parse_as_of(const std::string &text) {
    const auto t = local_minute(text);
    if (!t) throw UsageError("--as-of '" + text + "' is no date and time of the form \"YYYY-mm-dd HH:MM\"");
    return *t;
}

std::string local_text(const struct timespec &t) {
    std::tm tm{};
    localtime_r(&t.tv_sec, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// `versions`: every kept version of one file and its current copy.
int list_kept_versions(const Context &ctx, DatabaseManager &db, std::int64_t set_id, std::int64_t source_id,
                       const std::string &destination) {
    Record source;
    for (const Record &row : db.sources(set_id))
        if (row.at("id").get<std::int64_t>() == source_id) source = row;
    if (source.is_null())
        throw RequestError("no source with id " + std::to_string(source_id) + " in backup set " + std::to_string(set_id));
    std::string rel = normal_path(ctx.inv.paths.front());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    const std::string folder = normal_path(destination);
    const std::string name = last_component(normal_path(source.at("source_path").get<std::string>()));
    const std::vector<KeptVersion> found = kept_versions(folder, name, rel);
    if (found.empty()) throw RequestError("no copy and no kept version of " + rel + " in " + folder);
    if (ctx.inv.json) {
        Record rows = Record::array();
        for (const KeptVersion &v : found)
            rows.push_back(Record{{"stamp", v.stamp.empty() ? Record() : Record(v.stamp)},
                                  {"kept_at", v.stamp.empty() ? Record() : Record(stamp_local_text(v.stamp))},
                                  {"current", v.stamp.empty()},
                                  {"path", v.path},
                                  {"size", v.size},
                                  {"mtime", static_cast<double>(v.mtime.tv_sec) + v.mtime.tv_nsec / 1e9}});
        print_out(to_json_text(rows) + "\n");
        return 0;
    }
    std::string out;
    for (const KeptVersion &v : found)
        out += (v.stamp.empty() ? std::string("current") : stamp_local_text(v.stamp)) + "\t" + std::to_string(v.size) + "\t" +
               local_text(v.mtime) + "\t" + v.path + "\n";
    print_out(out);
    return 0;
}

// The notification of --notify: title by outcome, the set's name as text.
void notify_end(const Context &ctx, const Record &set, bool failed, bool cancelled, std::int64_t errors) {
    if (!ctx.inv.notify) return;
    send_desktop_notification(run_end_title(failed, cancelled, errors), text_field(set, "name"), true);
}

// The files a run leaves besides its result: a baseline's manifest (as in
// the window, also after a cancelled baseline) and the --report file.
void after_run(const Context &ctx, DatabaseManager &db, const OperationRequest &plan, const Record &result,
               Console &console) {
    if (plan.kind == OperationKind::baseline) {
        const std::string manifest = baseline_manifest_path(ctx.paths, plan.set_id);
        write_manifest(db, plan.set_id, manifest);
        console.line(LineKind::note, "Manifest exported: " + manifest);
    }
    if (ctx.inv.report) {
        save_report_file(result, *ctx.inv.report);
        console.line(LineKind::note, "Report saved: " + *ctx.inv.report);
    }
}

// For --if-older-than: a backup or snapshot without errors. A catalogue that
// cannot take the row now costs a later plug-in run, not this run's result.
void note_clean_run(DatabaseManager &db, const OperationRequest &plan, const Record &result, Console &console) {
    if ((plan.kind != OperationKind::incremental && plan.kind != OperationKind::zip) || was_cancelled(result) ||
        !result.contains("errors") || !result["errors"].empty())
        return;
    try {
        note_success(db, plan.source_id.value_or(0));
    } catch (const std::exception &e) {
        console.line(LineKind::error, std::string("Last successful run not recorded: ") + e.what());
    }
}

// The result says what happened: a signal that came after the last file
// cancelled nothing.
int exit_status(const Context &ctx, const Record &set, OperationKind kind, const Record &result) {
    const bool cancelled = was_cancelled(result);
    if (kind == OperationKind::verify || kind == OperationKind::repair) {
        // After a repair only what it could not put right still counts.
        auto unrepaired = result.find("not_repairable");
        const std::int64_t problems =
            unrepaired != result.end() ? static_cast<std::int64_t>(unrepaired->size())
                                       : result.value("files_missing", std::int64_t{0}) +
                                             result.value("files_damaged", std::int64_t{0});
        if (cancelled) return 130;
        return problems > 0 ? 1 : 0;
    }
    const std::int64_t errors = error_count(result);
    notify_end(ctx, set, false, cancelled, errors);
    if (cancelled) return 130;
    return errors > 0 ? 1 : 0;
}

}  // namespace

void save_report_file(const Record &report, const std::string &path) {
    const std::string suffix = lower_suffix(path);
    if (suffix == ".json") save_json(report, path);
    else if (suffix == ".html") save_html(report, path);
    else save_pdf(report, path);
}

void check_report_suffix(const std::optional<std::string> &report) {
    if (!report) return;
    const std::string suffix = lower_suffix(*report);
    if (suffix != ".json" && suffix != ".html" && suffix != ".pdf")
        throw UsageError("report file '" + *report + "' must end in .json, .html or .pdf");
}

// Operations that write the catalogue in one transaction (held to their
// end) must have its write lock: another run holding it is said at once,
// before any work, or waited for with --wait-catalogue. The wait also holds
// for the run's own later writes.
void claim_catalogue(const Context &ctx, DatabaseManager &db) {
    const int wait = ctx.inv.wait_catalogue.value_or(0);
    const auto try_lock = [&](int timeout_ms) { return write_lock_free(db, timeout_ms); };
    if (try_lock(0)) return;
    if (wait > 0 && !ctx.inv.quiet) {
        const std::string line = "Waiting up to " + std::to_string(wait) +
                                 " seconds for the catalogue " + db.db_path + ", which another run is writing to";
        std::fprintf(stderr, "%s\n", for_stderr(line).c_str());
    }
    if (try_lock(db.busy_timeout_ms)) return;
    throw catalogue_busy_error("The catalogue " + db.db_path +
                               " is in use: another run is writing to it (database is locked). This run did not "
                               "start; try again when that run ends, or let this one wait with --wait-catalogue "
                               "SECONDS. The history shows this run once the catalogue is free.");
}

bool holds_catalogue(const Context &ctx, OperationKind kind) {
    return kind == OperationKind::baseline || kind == OperationKind::incremental || kind == OperationKind::repair ||
           (kind == OperationKind::verify && ctx.inv.repair);
}

int versions_command(const Context &ctx, DatabaseManager &db) {
    const Record set = resolve_set(db, ctx.inv.args[0]);
    const std::int64_t set_id = set.at("id").get<std::int64_t>();
    const std::int64_t source_id = resolve_source(db, set_id, ctx.inv.args[1]);
    return list_kept_versions(ctx, db, set_id, source_id, destination_for(ctx, db, set));
}

int run_operation(const Context &ctx, DatabaseManager &db) {
    OperationRequest request;
    request.kind = ctx.inv.command->operation.value();
    // A verify with --repair copies again what it finds missing or damaged.
    if (request.kind == OperationKind::verify && ctx.inv.repair) request.kind = OperationKind::repair;
    // restore-zip reads an archive only: no set, no source, and so no
    // history row (every row belongs to a set).
    const bool from_archive = !has_history_row(request.kind);
    Record set;
    if (!from_archive) {
        set = resolve_set(db, ctx.inv.args[0]);
        request.set_id = id_of(set);
        request.source_id = resolve_source(db, request.set_id, ctx.inv.args[1]);
    }
    OperationRunner runner(db, std::move(request));
    bool ran = false;
    try {
        // The wait holds for every write of the run, its history row included.
        if (ctx.inv.wait_catalogue > 0) db.set_busy_timeout(std::max(db.busy_timeout_ms, *ctx.inv.wait_catalogue * 1000));
        if (!from_archive && holds_catalogue(ctx, runner.request().kind)) claim_catalogue(ctx, db);
        return run_operation_on(ctx, db, set, runner, ran);
    } catch (const UsageError &) {
        throw;
    } catch (const std::exception &e) {
        // The run has its row when it ran; what failed came after it.
        if (ran) throw;
        runner.record_failure(e);
        if (!from_archive) notify_end(ctx, set, true, false, 0);
        throw;
    }
}

int run_operation_on(const Context &ctx, DatabaseManager &db, const Record &set, OperationRunner &runner,
                     bool &ran) {
    OperationRequest &plan = runner.request();
    const bool from_archive = plan.kind == OperationKind::restore_zip;
    const std::int64_t source_id = plan.source_id.value_or(0);

    if (auto skipped = recent_success(ctx, db, source_id)) {
        if (!ctx.inv.quiet) std::fprintf(stderr, "%s\n", for_stderr(*skipped).c_str());
        return 0;
    }
    // Baselines and comparisons read the source only.
    if (from_archive) plan.destination = ctx.inv.args[0];
    else if (plan.kind != OperationKind::baseline && plan.kind != OperationKind::compare)
        plan.destination = destination_for(ctx, db, set);
    plan.verify = ctx.inv.verify;
    if (ctx.inv.to) plan.restore_target = *ctx.inv.to;
    plan.restore.paths = ctx.inv.paths;
    plan.restore.overwrite = ctx.inv.overwrite;
    plan.restore.dry_run = ctx.inv.dry_run;
    if (ctx.inv.as_of) plan.restore.as_of = parse_as_of(*ctx.inv.as_of);
    if (ctx.inv.report) check_report_folder(*ctx.inv.report);
    EventSink events(ctx.inv.events);
    Console console(ctx.inv.quiet     ? Verbosity::quiet
                    : ctx.inv.verbose ? Verbosity::verbose
                                      : Verbosity::normal);

    install_signal_handlers();
    RunHooks hooks;
    hooks.log = [&](const std::string &line) { console.engine_line(line); };
    // Without a reader of the events the engine need not form them at all.
    if (events.active() || console.live())
        hooks.progress = [&](const std::string &name, Record payload) {
            events.write(name, payload);
            console.event(name, payload);
        };
    hooks.cancel_requested = [] { return g_stop_signal != 0; };
    if (ctx.inv.require_space)
        hooks.space_short = [](std::int64_t free_bytes, std::int64_t needed) {
            throw RequestError("The destination has " + human_size(free_bytes) + " free; this run needs " +
                               human_size(needed) + " (--require-space).");
        };
    // The comparison goes out as text while it is formed (as one Record, a
    // million files would take gigabytes); the result then holds only its
    // errors and cancelled flag.
    const bool streamed = plan.kind == OperationKind::compare;
    if (streamed)
        hooks.compare_text = [&](std::string_view piece) {
            console.finish();
            std::fwrite(piece.data(), 1, piece.size(), stdout);
        };

    RunResult run;
    try {
        run = runner.run(hooks);
    } catch (...) {
        console.finish();
        throw;
    }
    ran = true;
    console.finish();
    const Record &result = run.record;

    after_run(ctx, db, plan, result, console);
    // A lost event line fails the request before the result goes out.
    events.check();
    note_clean_run(db, plan, result, console);
    print_out(streamed ? std::string("\n") : to_json_text(result) + "\n");
    if (auto summary = summary_text(plan.kind, result, run.ending, SummaryStyle::terminal, console.compare_counts()))
        console.line(LineKind::summary, *summary);
    return exit_status(ctx, set, plan.kind, result);
}

}  // namespace qm::cli
