// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-cli: the catalogue commands and the four operations of QuillMere
// for terminals, scripts and timers, on the same catalogue as the window.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "cli/args.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/help.h"
#include "core/system/app_paths.h"
#include "database/manager.h"

namespace {

// The statuses that EXIT_STATUS lists as 2 and 3.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 3;

// Prints the reason, made terminal-safe for standard error, together with a pointer to --help, and
// returns status 2.
int usage_error(const std::string &reason) {
    using qm::cli::for_stderr;
    std::fprintf(stderr, "quillmere-cli: %s\nTry 'quillmere-cli --help'.\n", for_stderr(reason).c_str());
    return EXIT_USAGE;
}

}  // namespace

// Runs in two stages. The first parses the command line, answers --help and --version, and checks
// the report suffix, all without opening any catalogue. The second opens the catalogue and runs
// the command, whose return value becomes the exit status.
int main(int argc, char **argv) {
    using namespace qm::cli;
    Context ctx;
    try {
        ctx.inv = parse_command_line(argc, argv);
        ctx.paths = ctx.inv.db ? qm::with_catalogue(qm::app_paths(), *ctx.inv.db) : qm::app_paths();
        if (ctx.inv.help) {
            std::string text = command_help(ctx.inv.words);
            // Only the main help names the catalogue, which is the --db file when given.
            if (ctx.inv.words.empty()) text += "\nCatalogue in use: " + ctx.paths.db_path + "\n";
            print_out(text);
            return 0;
        }
        if (ctx.inv.version) {
            print_out(version_text());
            return 0;
        }
        // Checked before the catalogue opens, so a wrong --report suffix ends with status 2 and
        // nothing touched.
        check_report_suffix(ctx.inv.report);
    } catch (const UsageError &e) {
        return usage_error(e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return EXIT_FAILED;
    }

    try {
        qm::OpenOptions open;
        // Only commands whose spec allows it may create a missing catalogue file.
        open.create = ctx.inv.command->creates_catalogue;
        // Without --db the catalogue lies in the program's own data folder.
        open.own_folder = !ctx.inv.db;
        // A command that needs no catalogue still gets a DatabaseManager, an in-memory one, so
        // every run() receives a database.
        qm::DatabaseManager db(ctx.inv.command->needs_catalogue ? ctx.paths.db_path : qm::IN_MEMORY, open);
        return ctx.inv.command->run(ctx, db);
    } catch (const UsageError &e) {
        return usage_error(e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "error: %s\n", for_stderr(e.what()).c_str());
        return EXIT_FAILED;
    }
}
