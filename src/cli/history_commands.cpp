// SPDX-License-Identifier: GPL-3.0-or-later
// The run history from the command line: `history` lists past runs,
// `report` writes one run's stored report, `status` prints the Dashboard's
// lines and exits 1 when a set needs attention, for monitoring scripts.
#include <ctime>
#include <string>

#include "cli/commands.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "core/operations/run_status.h"
#include "database/run_history.h"
#include "reports/generator.h"

namespace qm::cli {

namespace {

// Rows listed when --limit is not given.
constexpr int DEFAULT_HISTORY_LIMIT = 20;

}  // namespace

// An optional SET argument narrows the list to one set. --limit is checked to lie between 1 and
// 1000000, so the cast to int cannot overflow. Output is either a JSON array of the rows or one
// tab-separated line per run.
int show_history(const Context &ctx, DatabaseManager &db) {
    std::optional<std::int64_t> set_id;
    if (!ctx.inv.args.empty()) set_id = resolve_set(db, ctx.inv.args[0]).at("id").get<std::int64_t>();
    int limit = DEFAULT_HISTORY_LIMIT;
    if (ctx.inv.limit) {
        auto n = parse_id(*ctx.inv.limit);
        if (!n || *n < 1 || *n > 1000000) throw UsageError("--limit must be a whole number from 1 to 1000000");
        limit = static_cast<int>(*n);
    }
    const auto runs = run_history(db, set_id, limit);
    if (ctx.inv.json) {
        Record array = Record::array();
        for (const auto &r : runs) array.push_back(r.to_record());
        print_out(to_json_text(array) + "\n");
        return 0;
    }
    std::string out;
    // Nine fields in this order: id, set name, mode, start, end, outcome, files copied, bytes
    // copied, errors.
    for (const auto &r : runs)
        out += std::to_string(r.id) + "\t" + r.set_name + "\t" + r.mode + "\t" + r.started_at + "\t" + r.ended_at +
               "\t" + r.outcome + "\t" + std::to_string(r.files_copied) + "\t" + std::to_string(r.bytes_copied) +
               "\t" + std::to_string(r.errors) + "\n";
    print_out(out);
    return 0;
}

// args[0] is the run id and args[1] the output file. The suffix is checked before the catalogue is
// read, and both a bad suffix and an unknown run end as usage errors (status 2).
int write_run_report(const Context &ctx, DatabaseManager &db) {
    const auto id = parse_id(ctx.inv.args[0]);
    if (!id) throw UsageError("RUN_ID must be a number, not '" + ctx.inv.args[0] + "'");
    const std::string &file = ctx.inv.args[1];
    check_report_suffix(file);
    const auto stored = stored_report(db, *id);
    if (!stored) throw UsageError("no run with id " + std::to_string(*id));
    save_report_file(*stored, file);
    print_out("Report saved: " + file + "\n");
    return 0;
}

// The exit status comes from the warnings alone: 1 when any line warns, with --json or without it.
int show_status(const Context &ctx, DatabaseManager &db) {
    const auto lines = status_lines(db, std::time(nullptr));
    bool attention = false;
    for (const auto &l : lines) attention = attention || l.warning();
    if (ctx.inv.json) {
        Record array = Record::array();
        for (const auto &l : lines) array.push_back(l.to_record());
        print_out(to_json_text(array) + "\n");
    } else {
        std::string out;
        // Empty values get placeholders, "never" for no success and "none" for no outcome. Unknown
        // free space leaves its field empty, so every line keeps six fields.
        for (const auto &l : lines)
            out += l.set_name + "\t" + l.source_path + "\t" + (l.last_success.empty() ? "never" : l.last_success) +
                   "\t" + (l.last_outcome.empty() ? "none" : l.last_outcome) + "\t" + l.drive + "\t" +
                   (l.free_bytes ? std::to_string(*l.free_bytes) : std::string()) + "\n";
        print_out(out);
    }
    return attention ? 1 : 0;
}

}  // namespace qm::cli
