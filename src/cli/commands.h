// The command handlers of quillmere-cli: catalogue commands and the four
// operations. Each returns the process exit status; usage mistakes throw
// UsageError, failed requests throw the error that stopped them.
#pragma once

#include <cstdint>
#include <string>

#include "cli/args.h"
#include "common/record.h"
#include "core/app_paths.h"
#include "database/manager.h"

namespace qm::cli {

struct Context {
    Invocation inv;
    AppPaths paths;  // the catalogue in use and where a baseline writes its manifest
};

int run_catalogue_command(const Context &ctx, DatabaseManager &db);
int run_operation(const Context &ctx, DatabaseManager &db);
// schedule apply|list|remove|plug
int schedule_command(const Context &ctx, DatabaseManager &db, const std::string &sub);
// The operation once its set and source are known; run_operation adds the
// history row of a failure around it. `ran` turns true once the engine has
// returned its result (and so written the run's own row).
int run_operation_on(const Context &ctx, DatabaseManager &db, const Record &set, std::int64_t source_id, bool &ran);
// Writes a run report by the file's suffix: .json, .html, else PDF.
void save_report_file(const Record &report, const std::string &path);
// history, report and status (history_commands.cpp).
int run_history_command(const Context &ctx, DatabaseManager &db);
// A --report FILE must end in .json, .html or .pdf (any case); else UsageError.
void check_report_suffix(const std::optional<std::string> &report);

// SET: a set id, or a set's exact name; the set's row. Unknown: UsageError.
Record resolve_set(DatabaseManager &db, const std::string &text);
// SOURCE: an id passes unchecked (the engine judges it); a path must be one
// the set holds exactly. Unknown path: UsageError.
std::int64_t resolve_source(DatabaseManager &db, std::int64_t set_id, const std::string &text);
// Non-empty decimal digits that fit an id, or nullopt.
std::optional<std::int64_t> parse_id(const std::string &text);

// The path made absolute against the current folder when it is relative;
// an absolute path is kept exactly as given.
std::string absolute_path(const std::string &path);

// Writes bytes to standard output as they are and flushes them; a failed
// write throws SystemError ("cannot write to standard output: {reason}").
void print_out(const std::string &text);
// Flushes standard output and throws as print_out when anything written to
// it since the start was lost.
void check_out();

}  // namespace qm::cli
