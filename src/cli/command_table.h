// SPDX-License-Identifier: GPL-3.0-or-later
// The commands of quillmere-cli as data: one entry per command carries its
// name, its arguments and options, its handler and its help, so that the
// parser, the usage texts (and the man page made from them) and the
// dispatch all read the same place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "core/engine/operation_kind.h"
#include "database/manager.h"

namespace qm::cli {

struct Context;

// Runs the command; returns the process exit status.
using Handler = int (*)(const Context &ctx, DatabaseManager &db);

// How many words a command takes after its name.
struct ArgCount {
    std::size_t min = 0;
    std::size_t max = 0;
};

struct CommandSpec {
    const char *name;      // "set create", "backup", ...
    const char *synopsis;  // arguments after the name, for usage lines
    std::size_t min_args = 0;
    std::size_t max_args = 0;
    unsigned options = 0;     // Option bits the command accepts (--db and --help always)
    const char *summary = "";  // one line for the overviews
    Handler run = nullptr;
    // The engine operation that run_operation carries out for it.
    std::optional<OperationKind> operation = std::nullopt;
    // Listed under "Operations" in the main help, not among the catalogue commands.
    bool listed_as_operation = false;
    const char *exit_status = nullptr;  // the help's "Exit status:" text; the plain one when null
    std::string help;                   // what it does, its arguments and options
    // Example lines of its help; a command of a group shows the group's.
    const char *examples = nullptr;
    // Usage lines in place of the one made from name and synopsis.
    const char *usage = nullptr;
    // The word count when it depends on the options given.
    ArgCount (*arg_count)(const Invocation &inv) = nullptr;
    // Checks after the shared ones; throws UsageError.
    void (*check)(const Invocation &inv) = nullptr;
    // Starts a new catalogue where none exists (it adds what a new one
    // begins with); every other command refuses a missing catalogue, so
    // that a mistyped --db is said rather than made.
    bool creates_catalogue = false;
    // False for a command that never touches the catalogue (devices): it
    // runs on an empty one in memory, whatever --db names.
    bool needs_catalogue = true;
};

const std::vector<CommandSpec> &commands();
const CommandSpec *find_command(const std::string &name);

// Words that only group subcommands: set, source, exclude, export, schedule.
bool is_group(const std::string &word);
// The example lines of a group's help and of its commands' helps.
const char *group_examples(const std::string &group);

}  // namespace qm::cli
