// SPDX-License-Identifier: GPL-3.0-or-later
// The command handlers of quillmere-cli: catalogue commands and the
// operations. Each returns the process exit status; usage mistakes throw
// UsageError, failed requests throw the error that stopped them.
#pragma once

#include <cstdint>
#include <string>

#include "cli/args.h"
#include "cli/command_table.h"
#include "common/record.h"
#include "core/operations/operation_runner.h"
#include "core/system/app_paths.h"
#include "database/manager.h"

namespace qm::cli {

struct Context {
    Invocation inv;
    AppPaths paths;  // the catalogue in use and where a baseline writes its manifest
};

// The handlers of the command table (cli/command_table.cpp), one per command.
int set_list(const Context &ctx, DatabaseManager &db);
int set_create(const Context &ctx, DatabaseManager &db);
int set_delete(const Context &ctx, DatabaseManager &db);
int set_destination(const Context &ctx, DatabaseManager &db);
int set_resolve(const Context &ctx, DatabaseManager &db);
int set_versions(const Context &ctx, DatabaseManager &db);
int set_keep_zips(const Context &ctx, DatabaseManager &db);
int source_add(const Context &ctx, DatabaseManager &db);
int source_list(const Context &ctx, DatabaseManager &db);
int source_remove(const Context &ctx, DatabaseManager &db);
int exclude_add(const Context &ctx, DatabaseManager &db);
int exclude_list(const Context &ctx, DatabaseManager &db);
int exclude_remove(const Context &ctx, DatabaseManager &db);
int list_devices(const Context &ctx, DatabaseManager &db);
int export_set_manifest(const Context &ctx, DatabaseManager &db);
int export_configuration(const Context &ctx, DatabaseManager &db);
// schedule_commands.cpp
int schedule_apply(const Context &ctx, DatabaseManager &db);
int schedule_list(const Context &ctx, DatabaseManager &db);
int schedule_remove(const Context &ctx, DatabaseManager &db);
int schedule_plug(const Context &ctx, DatabaseManager &db);
// operations.cpp: the engine operation of the command's entry.
int run_operation(const Context &ctx, DatabaseManager &db);
int versions_command(const Context &ctx, DatabaseManager &db);
// history_commands.cpp
int show_history(const Context &ctx, DatabaseManager &db);
int write_run_report(const Context &ctx, DatabaseManager &db);
int show_status(const Context &ctx, DatabaseManager &db);
// The operation once its set and source are known; run_operation adds the
// history row of a failure around it. `ran` turns true once the engine has
// returned its result (and so written the run's own row).
int run_operation_on(const Context &ctx, DatabaseManager &db, const Record &set, OperationRunner &runner, bool &ran);
// Writes a run report by the file's suffix: .json, .html, else PDF.
void save_report_file(const Record &report, const std::string &path);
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
