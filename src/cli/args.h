// SPDX-License-Identifier: GPL-3.0-or-later
// Command-line parsing for quillmere-cli: the words matched against the table
// of commands, options that may stand anywhere before "--", and strict checks
// that turn every mistake into a usage error (exit status 2).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::cli {

// A mistake in the command line; the message names it in one line.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum Option : unsigned {
    OPT_JSON = 1u << 0,
    OPT_GLOBAL = 1u << 1,
    OPT_VERIFY = 1u << 2,
    OPT_REPORT = 1u << 3,
    OPT_EVENTS = 1u << 4,
    OPT_QUIET = 1u << 5,
    OPT_VERBOSE = 1u << 6,
    OPT_LEVELS = OPT_QUIET | OPT_VERBOSE,  // operations take both console levels
    OPT_REPAIR = 1u << 7,
    OPT_TO = 1u << 8,
    OPT_PATH = 1u << 9,
    OPT_OVERWRITE = 1u << 10,
    OPT_DRY_RUN = 1u << 11,
    OPT_AS_OF = 1u << 12,
    OPT_ALL = 1u << 15,
    OPT_WAIT_DEVICE = 1u << 16,
    OPT_IF_OLDER = 1u << 17,
    OPT_NOTIFY = 1u << 18,
    OPT_REQUIRE_SPACE = 1u << 19,
    OPT_LIMIT = 1u << 20,
    OPT_WAIT_CATALOGUE = 1u << 21,
    OPT_LAST = OPT_WAIT_CATALOGUE,  // the highest bit in use
};

struct CommandSpec;  // cli/command_table.h

struct Invocation {
    std::optional<std::string> db;
    bool help = false;
    bool version = false;
    bool json = false;
    bool global = false;
    bool verify = false;
    std::optional<std::string> report;
    std::optional<std::string> events;
    bool quiet = false;    // -q: nothing on standard error but errors
    bool verbose = false;  // -v: per-file lines on a terminal too
    bool repair = false;
    std::optional<std::string> to;   // restore target folder
    std::vector<std::string> paths;  // --path, repeatable
    bool overwrite = false;
    bool dry_run = false;
    std::optional<std::string> as_of;  // restore: "YYYY-mm-dd HH:MM"
    bool all = false;                              // schedule remove --all
    std::optional<int> wait_for_device;            // seconds to wait for the saved drive
    std::optional<int> if_older_than;              // hours: skip a run when the last success is newer
    std::optional<int> wait_catalogue;             // seconds to wait for another run's hold on the catalogue
    bool notify = false;
    bool require_space = false;
    std::optional<std::string> limit;
    // The words of the command line that are not options, in order.
    std::vector<std::string> words;

    const CommandSpec *command = nullptr;  // set when the words name a command
    std::vector<std::string> args;         // the words after the command name
};

// Splits argv into options and words and matches the command. Throws
// UsageError; with --help or --version set it checks nothing else.
Invocation parse_command_line(int argc, char **argv);

}  // namespace qm::cli
