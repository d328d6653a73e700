// SPDX-License-Identifier: GPL-3.0-or-later
// The pieces of text that several usage texts of quillmere-cli share: exit
// statuses, option descriptions and argument lines.
#pragma once

namespace qm::cli {

// The exit statuses of an operation as main and exit_status produce them. A usage error gives 2.
// Any other exception gives 3. A result with errors gives 1. A cancelled result gives 130 even
// though it is still printed. main_help appends this table whole.
inline constexpr char EXIT_STATUS[] =
    "Exit status:\n"
    "  0    success, and the result lists no errors\n"
    "  1    the operation completed, but its result lists errors\n"
    "  2    usage error: unknown command or option, missing or extra argument,\n"
    "       unknown SET or SOURCE, unsupported report suffix\n"
    "  3    the request could not be carried out: \"error: MESSAGE\" on standard\n"
    "       error and nothing on standard output (a request error of the engine, a\n"
    "       locked catalogue, a file that cannot be written, standard output or\n"
    "       the --events file refusing a line)\n"
    "  130  cancelled by SIGINT, SIGTERM or SIGHUP before the work was done; the\n"
    "       result, still printed, says \"cancelled\": true (a signal that comes\n"
    "       after the last file leaves the status to the result)\n";

// The verify variant. Problems are counted from not_repairable after a repair, and otherwise from
// files_missing plus files_damaged.
inline constexpr char VERIFY_EXIT[] =
    "Exit status:\n"
    "  0    every checked copy is present and intact (with --repair: every missing\n"
    "       or damaged one was copied again)\n"
    "  1    a copy is missing or damaged (with --repair: one could not be repaired)\n"
    "  2    usage error: unknown command or option, missing or extra argument,\n"
    "       unknown SET or SOURCE, unsupported report suffix\n"
    "  3    the request could not be carried out: \"error: MESSAGE\" on standard\n"
    "       error and nothing on standard output\n"
    "  130  cancelled by SIGINT, SIGTERM or SIGHUP before the check was done; the\n"
    "       result, still printed, says \"cancelled\": true\n";

// Its "Output:" heading is what command_help looks for when it places DB_OPTION, so the heading
// text must stay exactly as written. The levels it describes are those that Console's shown()
// decides.
inline constexpr char OPERATION_NOTES[] =
    "Output:\n"
    "  Standard output receives the result record as JSON when the operation ends.\n"
    "  Standard error receives the console lines, by level:\n"
    "  - on a terminal, a live progress line (share of the bytes done, files,\n"
    "    recent rate, time left, current file) and above it the phases, warnings,\n"
    "    every ERROR line and a summary; a line per file only with --verbose;\n"
    "    control characters in file names are shown escaped (\\x1b);\n"
    "  - anywhere else (a pipe, a file, the journal), every console line of the\n"
    "    engine as it happens, file names byte for byte;\n"
    "  - with --quiet, only the ERROR lines, terminal or not.\n"
    "  SIGINT, SIGTERM or SIGHUP stops the operation at its next safe point:\n"
    "  completed work is kept, the file or archive being written is removed.\n";

// Option lines keep one layout: a two-space indent, the option padded so its text starts at column
// 18, continuation lines at column 18, and each line ending in "\n" so that pieces can be joined
// directly.
inline constexpr char LEVEL_OPTIONS[] =
    "  -q, --quiet     nothing on standard error but ERROR lines and failures\n"
    "  -v, --verbose   on a terminal too, a console line for every file\n";

// Describes the line form that EventSink writes: to_json_line of an object with "event" and
// "payload", followed by a line break.
inline constexpr char EVENTS_OPTION[] =
    "  --events FILE   write every progress event to FILE as it happens, one JSON\n"
    "                  object per line: {\"event\": NAME, \"payload\": {...}};\n"
    "                  FILE '-' means standard output, ahead of the result\n";

// Carries no heading of its own; group_help, main_help and command_help each place it under their
// own "Options:" heading.
inline constexpr char DB_OPTION[] =
    "  --db FILE       use the catalogue FILE instead of data/quillmere.db beside\n"
    "                  the program; only 'set create' and 'exclude add' start a\n"
    "                  new catalogue where FILE does not exist (private: 0600 in\n"
    "                  folders made 0700), other commands refuse it\n";

// The plug-in options of backup and zip; both apply only when DEST is left out or a previous run
// is on record.
inline constexpr char PLUG_OPTIONS[] =
    "  --wait-for-device SECONDS\n"
    "                  without DEST, ask again every second for up to SECONDS\n"
    "                  until the saved destination's drive is mounted\n"
    "  --if-older-than HOURS\n"
    "                  do nothing (status 0, one line on standard error) when the\n"
    "                  source's last run without errors ended less than HOURS ago\n";

// The wait applies to the catalogue's write lock, which claim_catalogue tries first without
// waiting and then for the busy timeout.
inline constexpr char WAIT_CATALOGUE_OPTION[] =
    "  --wait-catalogue SECONDS\n"
    "                  when another run is writing to the catalogue, wait up to\n"
    "                  SECONDS for it to end instead of 5 (the runs of 'schedule\n"
    "                  apply' wait 3600); a run that still cannot have it ends\n"
    "                  with status 3 and enters the history once it is free\n";

// One argument line each, joined by main_help under "Arguments:".
inline constexpr char ARGS_SET[] = "  SET      a set id, or a set's exact name\n";
inline constexpr char ARGS_SOURCE[] =
    "  SOURCE   a source id, or a source path exactly as stored in the set\n";

// For `status`, which exits 1 when any line of the status lines warns.
inline constexpr char STATUS_EXIT[] =
    "Exit status:\n"
    "  0    every set had a successful backup or snapshot in the last 7 days, and\n"
    "       no set's last run failed\n"
    "  1    some set is overdue (never, or more than 7 days ago) or its last run\n"
    "       failed\n"
    "  2    usage error\n"
    "  3    the request could not be carried out (\"error: MESSAGE\" on standard\n"
    "       error), e.g. a locked catalogue\n";

// The default exit-status table that command_help uses for commands whose spec gives none.
inline constexpr char PLAIN_EXIT[] =
    "Exit status:\n"
    "  0    success\n"
    "  2    usage error, unknown SET or id\n"
    "  3    the request could not be carried out (\"error: MESSAGE\" on\n"
    "       standard error), e.g. a locked catalogue\n";

}  // namespace qm::cli
