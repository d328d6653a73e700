// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_table.h"

#include "cli/commands.h"
#include "cli/help_texts.h"

namespace qm::cli {

namespace {

// A group is the first word that two-word command names share. match_command combines a group word
// with the next word before looking it up, and group_examples returns the group's example text.
struct Group {
    // Compared exactly and case-sensitively with the first command-line word; it must match the
    // first word of the table names "NAME sub" it stands for.
    const char *name;
    // Lines indented by two spaces, each ending in a newline, returned as they are by
    // group_examples.
    const char *examples;
};

// Only these five words make match_command read a second word. Because "devices", "history" and
// the other single-word commands are absent, they are looked up alone. A word here with a bad
// second word ends in "unknown command 'set foo'", and with none in "missing subcommand after
// 'set'". Adding a group means adding this entry and table entries named with the group word, one
// space and the subcommand; a table entry alone under a new first word would be unreachable.
const Group GROUPS[] = {
    {"set", "  quillmere-cli set create Documents\n"
            "  quillmere-cli set destination Documents /media/me/USB/Backups\n"
            "  quillmere-cli set versions Documents 30\n"
            "  quillmere-cli set keep-zips Documents 5\n"},
    {"source", "  quillmere-cli source add Documents /home/me/Documents\n"
               "  quillmere-cli source list Documents\n"},
    {"exclude", "  quillmere-cli exclude add Documents '**/.cache/**'\n"
                "  quillmere-cli exclude add --global '*.tmp'\n"},
    {"export", "  quillmere-cli export manifest Documents /tmp/documents.json\n"
               "  quillmere-cli export config /tmp/quillmere_config.json\n"},
    {"schedule", "  quillmere-cli schedule apply\n"
                 "  quillmere-cli schedule plug Documents on\n"
                 "  quillmere-cli schedule list\n"},
};

}  // namespace

// The table is a function-local static, built on the first call; C++ makes that first
// initialisation happen once even with threads. It lives until the program ends, so the pointers
// find_command hands out stay valid. Designated initializers must follow CommandSpec's member
// order, and fields an entry leaves out take that struct's defaults. Each entry's options mask is
// what check_for_command tests given options against. min_args and max_args count only the words
// after the command name. arg_count, where set, overrides them, as for exclude add and schedule
// remove, where "schedule remove" alone fails with a missing argument.
const std::vector<CommandSpec> &commands() {
    // One entry per command, in the order of the overviews: data, long only
    // by the help texts it holds.
    static const std::vector<CommandSpec> table = {
        {.name = "set list",
         .synopsis = "",
         .min_args = 0,
         .max_args = 0,
         .options = OPT_JSON,
         .summary = "list backup sets: id, name, destination",
         .run = set_list,
         .help =
             "Lists every backup set by name, one per line: id, name and saved destination\n"
             "path (empty when none), separated by tabs.\n\n"
             "Options:\n"
             "  --json          print the catalogue rows as a JSON array\n",
        },
        {.name = "set create",
         .synopsis = "NAME",
         .min_args = 1,
         .max_args = 1,
         .options = 0,
         .summary = "create a backup set and print its id",
         .run = set_create,
         .help =
             "Creates a backup set named NAME, without surrounding blanks, and prints its\n"
             "id. Names are compared exactly; a name that exists already is refused.\n",
         .creates_catalogue = true,
        },
        {.name = "set delete",
         .synopsis = "SET",
         .min_args = 1,
         .max_args = 1,
         .options = 0,
         .summary = "delete a set and everything it holds",
         .run = set_delete,
         .help =
             "Deletes the set together with its sources, its own exclusions and its file\n"
             "records. Backup files and exported manifests on disk are not touched.\n\n"
             "Arguments:\n" + std::string(ARGS_SET),
        },
        {.name = "set destination",
         .synopsis = "SET PATH",
         .min_args = 2,
         .max_args = 2,
         .options = 0,
         .summary = "save the destination with its device",
         .run = set_destination,
         .help =
             "Saves PATH as the set's destination together with the filesystem UUID,\n"
             "label and mount point of the device that holds it, so the destination is\n"
             "found again when a removable drive comes back under another mount point.\n"
             "Prints \"Saved destination: PATH\", followed by \"  [device NAME]\" when a\n"
             "device was found.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) +
             "  PATH     the destination folder; a relative PATH is taken from the\n"
             "           current folder\n",
        },
        {.name = "set resolve",
         .synopsis = "SET",
         .min_args = 1,
         .max_args = 1,
         .options = 0,
         .summary = "locate the saved destination, print it",
         .run = set_resolve,
         .help =
             "Locates the set's saved destination on its device and prints the folder to\n"
             "use now. When the device is mounted elsewhere, the new path is saved. When\n"
             "the device is not mounted, prints \"BACKUP DEVICE NOT FOUND for saved\n"
             "configuration\" to standard error and exits with status 3.\n\n"
             "Arguments:\n" + std::string(ARGS_SET),
        },
        {.name = "set versions",
         .synopsis = "SET DAYS|off",
         .min_args = 2,
         .max_args = 2,
         .options = 0,
         .summary = "keep the copies backups replace for DAYS days",
         .run = set_versions,
         .help =
             "Keeps what backups of the set replace: before a run replaces a copy (a\n"
             "modified file, or a first copy over a file that differs), the old copy is\n"
             "kept at DEST/.quillmere-versions/NAME/YYYYmmdd_HHMMSS/relative path (the\n"
             "run's start). Only changed files cost space. At the start of each backup of\n"
             "a source, its versions older than DAYS days are removed. 'off' keeps no new\n"
             "versions and removes none.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) +
             "  DAYS     how long versions are kept, 1 to 100000, or 'off'\n",
        },
        {.name = "set keep-zips",
         .synopsis = "SET N|all",
         .min_args = 2,
         .max_args = 2,
         .options = 0,
         .summary = "keep the newest N ZIP snapshots of each source",
         .run = set_keep_zips,
         .help =
             "After each complete ZIP snapshot, removes the older archives of the same\n"
             "source in the destination folder (names NAME_YYYYmmdd_HHMMSS.zip, nothing\n"
             "else) beyond the newest N. A failed or cancelled snapshot removes nothing.\n"
             "'all' keeps every snapshot.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) +
             "  N        snapshots kept per source, 1 to 100000, or 'all'\n",
        },
        {.name = "source add",
         .synopsis = "SET PATH",
         .min_args = 2,
         .max_args = 2,
         .options = 0,
         .summary = "add a source folder to a set and print its id",
         .run = source_add,
         .help =
             "Adds the folder PATH as a source of the set and prints the source's id. An\n"
             "absolute path is stored exactly as given, a relative one from the current\n"
             "folder; adding a stored path again changes nothing.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) + "  PATH     the source folder\n",
        },
        {.name = "source list",
         .synopsis = "SET",
         .min_args = 1,
         .max_args = 1,
         .options = OPT_JSON,
         .summary = "list a set's sources: id, path",
         .run = source_list,
         .help =
             "Lists the set's sources by path, one per line: id and path, separated by a\n"
             "tab.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) +
             "\nOptions:\n"
             "  --json          print the catalogue rows as a JSON array\n",
        },
        {.name = "source remove",
         .synopsis = "SOURCE_ID",
         .min_args = 1,
         .max_args = 1,
         .options = 0,
         .summary = "remove a source and its file records",
         .run = source_remove,
         .help =
             "Removes the source with the id SOURCE_ID and its file records. Backup files\n"
             "on disk are not touched.\n",
        },
        {.name = "exclude add",
         .synopsis = "SET PATTERN | --global PATTERN",
         .min_args = 1,
         .max_args = 2,
         .options = OPT_GLOBAL,
         .summary = "add a pattern for one set or every set",
         .run = exclude_add,
         .help =
             "Adds the wildcard PATTERN to the set's exclusions, or with --global to the\n"
             "exclusions of every set, and prints the exclusion's id. Quote the pattern so\n"
             "that the shell does not expand it.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) +
             "\nOptions:\n"
             "  --global        add a global exclusion, which applies to every set\n",
         .usage = "quillmere-cli [--db FILE] exclude add SET PATTERN\n"
                  "       quillmere-cli [--db FILE] exclude add --global PATTERN\n",
         .arg_count = [](const Invocation &inv) { return inv.global ? ArgCount{1, 1} : ArgCount{2, 2}; },
         .creates_catalogue = true,
        },
        {.name = "exclude list",
         .synopsis = "SET",
         .min_args = 1,
         .max_args = 1,
         .options = OPT_JSON,
         .summary = "list a set's exclusions and the global ones",
         .run = exclude_list,
         .help =
             "Lists the set's own exclusions and the global ones by pattern, one per line:\n"
             "id and pattern separated by a tab, followed by a tab and \"global\" for a\n"
             "global exclusion.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) +
             "\nOptions:\n"
             "  --json          print the catalogue rows as a JSON array\n",
        },
        {.name = "exclude remove",
         .synopsis = "EXCLUSION_ID",
         .min_args = 1,
         .max_args = 1,
         .options = 0,
         .summary = "remove an exclusion",
         .run = exclude_remove,
         .help =
             "Removes the exclusion with the id EXCLUSION_ID. Removing a global exclusion\n"
             "removes it for every set.\n",
        },
        {.name = "devices",
         .synopsis = "",
         .min_args = 0,
         .max_args = 0,
         .options = OPT_JSON,
         .summary = "list mounted devices with a filesystem UUID",
         .run = list_devices,
         .help =
             "Lists the mounted block devices that have a filesystem UUID, one line per\n"
             "mount point: uuid, label, mount point and \"yes\" or \"no\" for removable,\n"
             "separated by tabs. The list comes from lsblk.\n\n"
             "Options:\n"
             "  --json          print the device records as a JSON array\n",
         .examples = "  quillmere-cli devices --json\n",
         .needs_catalogue = false,
        },
        {.name = "export manifest",
         .synopsis = "SET FILE",
         .min_args = 2,
         .max_args = 2,
         .options = 0,
         .summary = "write a set's manifest as JSON",
         .run = export_set_manifest,
         .help =
             "Writes the manifest of the set (the set, its sources and all its file\n"
             "records) to FILE as JSON, creating missing folders, and prints\n"
             "\"Manifest exported: FILE\".\n\n"
             "Arguments:\n" + std::string(ARGS_SET),
        },
        {.name = "export config",
         .synopsis = "FILE",
         .min_args = 1,
         .max_args = 1,
         .options = 0,
         .summary = "write the whole configuration as JSON",
         .run = export_configuration,
         .help =
             "Writes the configuration (settings, and every set with its sources and its\n"
             "own exclusions) to FILE as JSON and prints \"Configuration exported: FILE\".\n"
             "The folder of FILE must exist.\n",
        },
        {.name = "schedule apply",
         .synopsis = "[SET]",
         .min_args = 0,
         .max_args = 1,
         .options = 0,
         .summary = "install schedules as systemd user timers",
         .run = schedule_apply,
         .help =
             "Installs the stored schedule definition of SET, or of every set, as systemd\n"
             "user units in $XDG_CONFIG_HOME/systemd/user (~/.config/systemd/user): a\n"
             "timer quillmere-set-ID.timer and a service quillmere-set-ID.service that\n"
             "runs backup or zip (the definition's mode) for each source of the set in\n"
             "turn, with this program and this catalogue. With plug-in runs on (see\n"
             "'schedule plug'), also quillmere-set-ID-plug.path and its service. Units of\n"
             "disabled definitions and deleted sets are removed. When a user manager\n"
             "answers, runs 'systemctl --user daemon-reload' and enables the timers;\n"
             "otherwise prints the commands that finish the job. Running it again with\n"
             "nothing changed changes nothing. Run it again after changing a set's\n"
             "sources. A definition whose time is not HH:MM is refused (status 3) and\n"
             "its units are left as they were.\n\n"
             "Arguments:\n" + std::string(ARGS_SET),
        },
        {.name = "schedule list",
         .synopsis = "",
         .min_args = 0,
         .max_args = 0,
         .options = OPT_JSON,
         .summary = "list schedules, installed units and next runs",
         .run = schedule_list,
         .help =
             "Lists every set, one per line: id, name, the stored definition (frequency,\n"
             "time, mode, enabled or disabled, or \"none\"), \"plug on\" or \"plug off\",\n"
             "whether the units are \"enabled\", \"installed\" or \"not installed\", and\n"
             "the next run (from the user manager, else from 'systemd-analyze\n"
             "calendar'; \"-\" when unknown), separated by tabs.\n\n"
             "Options:\n"
             "  --json          print the list as a JSON array\n",
        },
        {.name = "schedule remove",
         .synopsis = "SET | --all",
         .min_args = 0,
         .max_args = 1,
         .options = OPT_ALL,
         .summary = "remove a set's systemd units, or all of them",
         .run = schedule_remove,
         .help =
             "Disables and removes the systemd units of SET, or with --all of every set\n"
             "of this catalogue. The stored definitions stay; 'schedule apply' installs\n"
             "them again.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) +
             "\nOptions:\n"
             "  --all           remove the units of every set\n",
         .arg_count = [](const Invocation &inv) { return inv.all ? ArgCount{0, 0} : ArgCount{1, 1}; },
        },
        {.name = "schedule plug",
         .synopsis = "SET on|off",
         .min_args = 2,
         .max_args = 2,
         .options = 0,
         .summary = "back up a set when its drive is plugged in",
         .run = schedule_plug,
         .help =
             "Turns the backup of SET when its destination drive is plugged in on or off.\n"
             "The set's destination must lie on a drive with a filesystem UUID. 'schedule\n"
             "apply' then installs a path unit that starts the set's backup when\n"
             "/dev/disk/by-uuid/UUID appears; the run waits up to 120 seconds for the\n"
             "drive to be mounted and is skipped when the source's last run without\n"
             "errors ended less than 20 hours ago.\n\n"
             "Arguments:\n" + std::string(ARGS_SET),
        },
        {.name = "baseline",
         .synopsis = "SET SOURCE",
         .min_args = 2,
         .max_args = 2,
         .options = OPT_EVENTS | OPT_LEVELS | OPT_WAIT_CATALOGUE,
         .summary = "index a source's files without copying them",
         .run = run_operation,
         .operation = OperationKind::baseline,
         .listed_as_operation = true,
         .exit_status = EXIT_STATUS,
         .help =
             "Indexes every file of the source into the catalogue without copying\n"
             "anything, then writes the set's manifest to manifests/set_ID.json beside the\n"
             "catalogue. Prints the baseline summary.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
             "\nOptions:\n" + WAIT_CATALOGUE_OPTION + EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES,
         .examples = "  quillmere-cli baseline Documents /home/me/Documents\n",
        },
        {.name = "compare",
         .synopsis = "SET SOURCE",
         .min_args = 2,
         .max_args = 2,
         .options = OPT_EVENTS | OPT_LEVELS,
         .summary = "compare a source with its file records",
         .run = run_operation,
         .operation = OperationKind::compare,
         .listed_as_operation = true,
         .exit_status = EXIT_STATUS,
         .help =
             "Compares the source's files with their file records by size and modification\n"
             "time and prints the comparison result: new, modified, unchanged and missing\n"
             "files. Writes nothing.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
             "\nOptions:\n" + EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES,
         .examples = "  quillmere-cli compare Documents 3 | jq '.new | length'\n",
        },
        {.name = "backup",
         .synopsis = "SET SOURCE [DEST]",
         .min_args = 2,
         .max_args = 3,
         .options = OPT_VERIFY | OPT_REPORT | OPT_EVENTS | OPT_LEVELS | OPT_WAIT_DEVICE | OPT_IF_OLDER | OPT_NOTIFY |
                    OPT_REQUIRE_SPACE | OPT_WAIT_CATALOGUE,
         .summary = "copy new and changed files to DEST",
         .run = run_operation,
         .operation = OperationKind::incremental,
         .listed_as_operation = true,
         .exit_status = EXIT_STATUS,
         .help =
             "Copies the source's new, modified, never backed-up and lost files into\n"
             "DEST/NAME/..., NAME being the source folder's name. Every file is written\n"
             "through a hidden partial file and renamed into place when complete. Prints\n"
             "the run report.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
             "  DEST     the destination folder; without it, the set's saved destination,\n"
             "           located on its device as 'set resolve' does\n"
             "\nOptions:\n"
             "  --verify        store the SHA-256 digest of every copied file\n"
             "  --report FILE   also write the run report to FILE as JSON, HTML or PDF,\n"
             "                  chosen by its suffix: .json, .html or .pdf; the folder\n"
             "                  is checked before the run, and a report that still\n"
             "                  cannot be written ends with status 3\n"
             "  --require-space stop with status 3 before copying when the planned bytes\n"
             "                  exceed the destination's free space; without it the run\n"
             "                  warns and goes on\n"
             "  --notify        send a desktop notification when the run ends (title by\n"
             "                  outcome, the set's name as text); nothing happens\n"
             "                  without a session bus\n" +
             PLUG_OPTIONS + WAIT_CATALOGUE_OPTION + EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES,
         .examples = "  quillmere-cli backup Documents /home/me/Documents --report /tmp/report.html\n"
                     "  quillmere-cli backup 1 3 /mnt/backup --verify --events events.jsonl\n",
        },
        {.name = "zip",
         .synopsis = "SET SOURCE [DEST]",
         .min_args = 2,
         .max_args = 3,
         .options = OPT_REPORT | OPT_EVENTS | OPT_LEVELS | OPT_WAIT_DEVICE | OPT_IF_OLDER | OPT_NOTIFY | OPT_WAIT_CATALOGUE,
         .summary = "write a timestamped ZIP snapshot to DEST",
         .run = run_operation,
         .operation = OperationKind::zip,
         .listed_as_operation = true,
         .exit_status = EXIT_STATUS,
         .help =
             "Writes every file of the source into the archive DEST/NAME_YYYYmmdd_HHMMSS.zip,\n"
             "NAME being the source folder's name. The archive gets its name only when it\n"
             "is complete. Prints the run report.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
             "  DEST     the destination folder; without it, the set's saved destination,\n"
             "           located on its device as 'set resolve' does\n"
             "\nOptions:\n"
             "  --report FILE   also write the run report to FILE as JSON, HTML or PDF,\n"
             "                  chosen by its suffix: .json, .html or .pdf; the folder\n"
             "                  is checked before the run, and a report that still\n"
             "                  cannot be written ends with status 3\n"
             "  --notify        send a desktop notification when the run ends (title by\n"
             "                  outcome, the set's name as text); nothing happens\n"
             "                  without a session bus\n" +
             PLUG_OPTIONS + WAIT_CATALOGUE_OPTION + EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES,
         .examples = "  quillmere-cli zip Documents /home/me/Documents /mnt/snapshots\n",
        },
        {.name = "verify",
         .synopsis = "SET SOURCE [DEST]",
         .min_args = 2,
         .max_args = 3,
         .options = OPT_REPAIR | OPT_REPORT | OPT_EVENTS | OPT_LEVELS | OPT_WAIT_CATALOGUE,
         .summary = "check the copies in DEST against the catalogue",
         .run = run_operation,
         .operation = OperationKind::verify,
         .exit_status = VERIFY_EXIT,
         .help =
             "Checks every backed-up file of the source in DEST/NAME/...: the copy must\n"
             "exist (found without following links), have its recorded size, and hold\n"
             "the recorded SHA-256 digest or, without one, the content of the source file\n"
             "when that is unchanged since the backup; otherwise the copy counts as not\n"
             "checkable. Writes nothing unless --repair is given. Prints the verify result\n"
             "with one problem per missing or damaged copy.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
             "  DEST     the destination folder; without it, the set's saved destination\n"
             "\nOptions:\n"
             "  --repair        copy the missing and damaged files again from the source\n"
             "                  when it still matches its record; others are listed as not\n"
             "                  repairable\n"
             "  --report FILE   also write the verify result as .json, .html or .pdf\n" +
             WAIT_CATALOGUE_OPTION + EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES,
         .examples = "  quillmere-cli verify Documents /home/me/Documents --report /tmp/verify.html\n"
                     "  quillmere-cli verify Documents /home/me/Documents /mnt/backup --repair\n",
        },
        {.name = "restore",
         .synopsis = "SET SOURCE [DEST] --to FOLDER",
         .min_args = 2,
         .max_args = 3,
         .options = OPT_TO | OPT_PATH | OPT_OVERWRITE | OPT_DRY_RUN | OPT_AS_OF | OPT_EVENTS | OPT_LEVELS,
         .summary = "copy backed-up files from DEST back to FOLDER",
         .run = run_operation,
         .operation = OperationKind::restore,
         .exit_status = EXIT_STATUS,
         .help =
             "Copies the source's backed-up files from DEST/NAME/... to FOLDER/relative\n"
             "path; with --to the source's own folder, files go back where they were. Each\n"
             "file is written through a hidden partial file and renamed into place, with\n"
             "the copy's times, permission bits and, when run as root, owner. Links below\n"
             "FOLDER are never followed. A file at the target that is identical is skipped;\n"
             "one that differs is kept (\"KEEP ... exists\") unless --overwrite.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
             "  DEST     the destination folder; without it, the set's saved destination\n"
             "\nOptions:\n"
             "  --to FOLDER     the folder to restore into (required)\n"
             "  --path REL      restore only this file, or everything below this folder,\n"
             "                  relative to the source; may be repeated\n"
             "  --overwrite     replace files at the target that differ\n"
             "  --dry-run       list what would be restored and kept; write nothing\n"
             "  --as-of \"YYYY-mm-dd HH:MM\"\n"
             "                  each file as the backup held it then: its copy, or the\n"
             "                  version kept when a later run replaced it ('set\n"
             "                  versions'); files backed up only later are left out\n" +
             EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES,
         .examples = "  quillmere-cli restore Documents /home/me/Documents --to /tmp/restored\n"
                     "  quillmere-cli restore Documents 3 --to /home/me/Documents --path taxes\n",
        },
        {.name = "versions",
         .synopsis = "SET SOURCE [DEST] --path REL",
         .min_args = 2,
         .max_args = 3,
         .options = OPT_PATH | OPT_JSON,
         .summary = "list the kept versions of one backed-up file",
         .run = versions_command,
         .help =
             "Lists every kept version of one backed-up file, oldest first, then its\n"
             "current copy, one per line: when the run that kept it started, in local\n"
             "time with its UTC offset (\"current\" for the copy), the size in bytes, the\n"
             "modification time and the path, separated by tabs. Kept versions lie in\n"
             "folders named by that time in UTC (YYYYmmdd_HHMMSSZ).\n"
             "Versions are kept when 'set versions' is on.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
             "  DEST     the destination folder; without it, the set's saved destination\n"
             "\nOptions:\n"
             "  --path REL      the file, relative to the source (required)\n"
             "  --json          print a JSON array: stamp (the folder's name; null for\n"
             "                  the current copy), kept_at (local time), current, path,\n"
             "                  size, mtime (seconds)\n",
         .examples = "  quillmere-cli set versions Documents 30\n"
                     "  quillmere-cli versions Documents /home/me/Documents --path taxes/2023.pdf\n",
         .check =
             [](const Invocation &inv) {
                 // --path may be repeated, since set_option appends each one, and the table's
                 // argument counts cover only words, so this check alone enforces exactly one
                 // path. It runs after the options and argument counts have passed, so zero or two
                 // --path options end here with this message. restore, with the same option,
                 // accepts any number.
                 if (inv.paths.size() != 1) throw UsageError("'versions' needs exactly one '--path REL'");
             },
        },
        {.name = "restore-zip",
         .synopsis = "ARCHIVE --to FOLDER",
         .min_args = 1,
         .max_args = 1,
         .options = OPT_TO | OPT_PATH | OPT_OVERWRITE | OPT_DRY_RUN | OPT_EVENTS | OPT_LEVELS,
         .summary = "extract a ZIP snapshot's files to FOLDER",
         .run = run_operation,
         .operation = OperationKind::restore_zip,
         .exit_status = EXIT_STATUS,
         .help =
             "Extracts the files of a ZIP archive to FOLDER/entry name, checking every\n"
             "entry's CRC-32: a damaged entry is an error of that file only. Entries whose\n"
             "names would leave FOLDER, and link entries, are not restored. Otherwise as\n"
             "'restore'.\n\n"
             "Arguments:\n"
             "  ARCHIVE  the ZIP file\n"
             "\nOptions:\n"
             "  --to FOLDER     the folder to extract into (required)\n"
             "  --path NAME     restore only this entry, or everything below this folder\n"
             "                  of the archive; may be repeated\n"
             "  --overwrite     replace files at the target that differ\n"
             "  --dry-run       list what would be restored and kept; write nothing\n" +
             std::string(EVENTS_OPTION) + LEVEL_OPTIONS + "\n" + OPERATION_NOTES,
         .examples = "  quillmere-cli restore-zip /mnt/usb/Documents_20240501_140322.zip --to /tmp/r\n",
        },
        {.name = "history",
         .synopsis = "[SET]",
         .min_args = 0,
         .max_args = 1,
         .options = OPT_JSON | OPT_LIMIT,
         .summary = "list past runs, newest first",
         .run = show_history,
         .help =
             "Lists past runs of every set, or of SET, newest first: one line per run\n"
             "with run id, set, mode (baseline, compare, incremental, zip, verify,\n"
             "restore), started, ended, outcome (complete, N errors, cancelled, failed),\n"
             "files copied, bytes copied and errors, separated by tabs. A verify counts\n"
             "its missing and damaged copies as errors; restore-zip has no set and is not\n"
             "listed. Runs from the window and from quillmere-cli are both listed.\n\n"
             "Arguments:\n" + std::string(ARGS_SET) +
             "\nOptions:\n"
             "  --limit N       list at most N runs (default 20)\n"
             "  --json          print the runs as a JSON array\n",
         .examples = "  quillmere-cli history Documents --limit 5\n",
        },
        {.name = "report",
         .synopsis = "RUN_ID FILE",
         .min_args = 2,
         .max_args = 2,
         .options = 0,
         .summary = "write a past run's report as JSON, HTML or PDF",
         .run = write_run_report,
         .help =
             "Writes the stored result of the run RUN_ID (see 'history') to FILE as JSON,\n"
             "HTML or PDF, chosen by its suffix: .json, .html or .pdf. A failed run's\n"
             "record holds its error.\n\n"
             "Arguments:\n"
             "  RUN_ID   a run id as 'history' prints it\n"
             "  FILE     the report file; an existing file is replaced\n",
         .examples = "  quillmere-cli report 42 /tmp/run-42.html\n",
        },
        {.name = "status",
         .synopsis = "",
         .min_args = 0,
         .max_args = 0,
         .options = OPT_JSON,
         .summary = "each set's last success, outcome and drive",
         .run = show_status,
         .exit_status = STATUS_EXIT,
         .help =
             "Prints one line per set and source: set, source, the end of the last\n"
             "successful backup or snapshot (\"never\" when none), the outcome of the last\n"
             "run (\"none\" when none), whether the saved destination's drive is present,\n"
             "moved (mounted elsewhere), absent, or none (no destination saved), and its\n"
             "free bytes. Runs are kept per set, so the sources of a set share them.\n\n"
             "Options:\n"
             "  --json          print the lines as a JSON array\n",
         .examples = "  quillmere-cli status || notify-send 'QuillMere: a backup needs attention'\n",
        },
    };
    // Every call returns this same object, so find_command and group_examples scan it in place and
    // no copy is made.
    return table;
}

// A linear scan in table order with an exact, case-sensitive comparison. If two entries shared a
// name, the later one could never be found. The result points into the static table; nullptr means
// no match, and match_command then leaves the command unset.
const CommandSpec *find_command(const std::string &name) {
    for (const auto &c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

// True only for the five group words in GROUPS, compared exactly: "set" is a group, while "Set"
// and "devices" are not. match_command and parse_command_line use this to choose between a
// one-word and a two-word lookup and to pick the error message.
bool is_group(const std::string &word) {
    for (const Group &g : GROUPS)
        if (word == g.name) return true;
    return false;
}

// Groups are searched first, so a word that named both a group and a command would get the group's
// examples. After that, any command whose full name matches and whose examples are set supplies
// its own. For example, "schedule" gives the GROUPS text, "backup" gives its entry's two lines,
// and "set list" has no examples, so it falls through.
const char *group_examples(const std::string &group) {
    for (const Group &g : GROUPS)
        if (group == g.name) return g.examples;
    // This loop only helps with whole command names such as "devices" or "status". The test on
    // c.examples skips entries that define none, rather than returning their unset value.
    for (const auto &c : commands())
        if (group == c.name && c.examples) return c.examples;
    // An empty literal, never a null pointer, so callers can print the result without testing it.
    return "";
}

}  // namespace qm::cli
