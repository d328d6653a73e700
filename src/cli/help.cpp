// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/help.h"

#include "cli/command_table.h"
#include "cli/help_texts.h"
#include "common/version.h"

namespace qm::cli {

namespace {

// Builds the one-line usage "quillmere-cli [--db FILE] NAME SYNOPSIS". An empty synopsis (first
// character '\0') adds nothing, so no space is left at the end; the synopsis pointer must not be
// null.
std::string usage_line(const CommandSpec &c) {
    std::string line = "quillmere-cli [--db FILE] " + std::string(c.name);
    if (*c.synopsis) line += " " + std::string(c.synopsis);
    return line;
}

// The first word of a command name: "set create" gives "set". A name without a space has no space
// to find, so substr(0, npos) returns the whole name.
std::string group_of(const std::string &name) { return name.substr(0, name.find(' ')); }

// Lists every command whose first word is the group, with the group and its space cut from the
// name ("set create" under "set" shows as "create"). Each summary goes on its own line, indented
// six spaces, under the subcommand.
std::string group_help(const std::string &group) {
    std::string out = "Usage: quillmere-cli [--db FILE] " + group + " SUBCOMMAND [ARGS...]\n\nSubcommands:\n";
    for (const auto &c : commands()) {
        if (group_of(c.name) != group) continue;
        std::string left = std::string(c.name).substr(group.size() + 1);
        if (*c.synopsis) left += " " + std::string(c.synopsis);
        out += "  " + left + "\n      " + c.summary + "\n";
    }
    out += "\nRun 'quillmere-cli " + group + " SUBCOMMAND --help' for one subcommand.\n\n";
    out += "Options:\n" + std::string(DB_OPTION);
    out += "\nExamples:\n" + std::string(group_examples(group));
    return out;
}

}  // namespace

// The version line that --version prints, ending in a line break.
std::string version_text() { return std::string("quillmere-cli ") + VERSION + "\n"; }

std::string main_help() {
    std::string out =
        "Usage: quillmere-cli [--db FILE] COMMAND [ARGS...]\n"
        "       quillmere-cli COMMAND --help\n\n"
        "Manages QuillMere backup sets and runs baselines, comparisons, incremental\n"
        "backups and ZIP snapshots from a terminal, a script or a timer. It uses the\n"
        "same catalogue as the desktop program beside it.\n";
    // Appends one heading and then the commands whose listed_as_operation equals `operations`.
    // Names of up to 30 characters are padded to 32 after the two-space indent, so summaries start
    // at column 34: "set create NAME" (15 characters) gets 17 spaces. Longer names, 31 or more,
    // stand alone with the summary on the next line at the same column, which keeps a gap of at
    // least two spaces.
    auto section = [&](const char *title, bool operations) {
        out += std::string("\n") + title + "\n";
        for (const auto &c : commands()) {
            if (c.listed_as_operation != operations) continue;
            std::string left = c.name;
            if (*c.synopsis) left += " " + std::string(c.synopsis);
            if (left.size() > 30) out += "  " + left + "\n" + std::string(34, ' ') + c.summary + "\n";
            else out += "  " + left + std::string(32 - left.size(), ' ') + c.summary + "\n";
        }
    };
    // The flag is a bool, so each command lands in exactly one of the two sections: catalogue
    // commands first, operations second.
    section("Catalogue commands:", false);
    section("Operations, on one source of one set:", true);
    out +=
        "\nArguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
        "  DEST     a destination folder; without it, the set's saved destination\n"
        "\nOptions (anywhere before '--'):\n" + DB_OPTION +
        "  --json          list commands: print the rows as a JSON array\n"
        "  --global        exclude add: add a pattern for every set\n"
        "  --verify        backup: store the SHA-256 digest of every copied file\n"
        "  --report FILE   backup, zip, verify: also write the result (.json/.html/.pdf)\n"
        "  --repair        verify: copy missing and damaged files again\n"
        "  --to FOLDER     restore, restore-zip: the folder to restore into\n"
        "  --path REL      restore, restore-zip: only this file or folder (repeatable)\n"
        "  --overwrite     restore, restore-zip: replace target files that differ\n"
        "  --dry-run       restore, restore-zip: list what would happen, write nothing\n"
        "  --as-of TIME    restore: files as backed up at \"YYYY-mm-dd HH:MM\"\n"
        "  --all           schedule remove: the units of every set\n"
        "  --wait-for-device SECONDS\n"
        "                  backup, zip: wait for the saved destination's drive\n"
        "  --if-older-than HOURS\n"
        "                  backup, zip: skip when the last success is more recent\n"
        "  --wait-catalogue SECONDS\n"
        "                  baseline, backup, zip, verify: wait for another run's\n"
        "                  hold on the catalogue\n"
        "  --events FILE   operations: write progress events as JSON lines ('-': stdout)\n"
        "  -q, --quiet     operations: nothing on standard error but errors\n"
        "  -v, --verbose   operations: a line per file on a terminal too\n"
        "  --require-space backup: stop before copying when the destination lacks room\n"
        "  --notify        backup, zip: desktop notification when the run ends\n"
        "  --limit N       history: list at most N runs\n"
        "  -h, --help      show this help, or a command's help after the command\n"
        "  --version       show the version\n"
        "\nOutput:\n"
        "  List commands print one line per row with tab-separated fields. Operations\n"
        "  print their result record as JSON on standard output, and their console\n"
        "  lines on standard error: on a terminal a live progress line with the\n"
        "  phases, warnings, errors and a summary above it (every file's line with\n"
        "  --verbose); elsewhere every console line; with --quiet errors only.\n\n" +
        std::string(EXIT_STATUS) +
        "\nExamples:\n"
        "  quillmere-cli set create Documents\n"
        "  quillmere-cli source add Documents /home/me/Documents\n"
        "  quillmere-cli set destination Documents /media/me/USB/Backups\n"
        "  quillmere-cli baseline Documents /home/me/Documents\n"
        "  quillmere-cli backup Documents /home/me/Documents --report report.html\n";
    return out;
}

// Picks the command that the first one or two words name: ["set", "create"] matches "set create",
// ["backup"] matches "backup". The loop keeps the last match. When nothing matches, a group word
// such as "set" gets the group's help, and anything else gets the main help.
std::string command_help(const std::vector<std::string> &words) {
    if (words.empty()) return main_help();
    const std::string &first = words[0];
    const CommandSpec *cmd = nullptr;
    for (const auto &c : commands()) {
        std::string name = c.name;
        if (name == first || (words.size() >= 2 && name == first + " " + words[1])) cmd = &c;
    }
    if (!cmd) return is_group(first) ? group_help(first) : main_help();

    // A spec's own usage text gets no line break added, so it must carry one; the built usage line
    // is given one here.
    std::string out = cmd->usage ? std::string("Usage: ") + cmd->usage : "Usage: " + usage_line(*cmd) + "\n";
    out += "\n" + cmd->help;
    // Adds an Options heading when the command's help has none, so DB_OPTION always ends up under
    // one.
    if (out.find("Options:\n") == std::string::npos) out += "\nOptions:\n";
    // --db applies everywhere; list it last among the options.
    std::string::size_type notes = out.find("\nOutput:\n");
    if (notes == std::string::npos) out += DB_OPTION;
    else out.insert(notes, DB_OPTION);
    out += "\n";
    // The command's own exit-status table, or PLAIN_EXIT when it has none.
    out += cmd->exit_status ? cmd->exit_status : PLAIN_EXIT;
    // Examples are kept per group, so "set create --help" shows the examples of "set".
    out += "\nExamples:\n" + std::string(group_examples(group_of(cmd->name)));
    return out;
}

}  // namespace qm::cli
