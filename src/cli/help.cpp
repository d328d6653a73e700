#include "cli/help.h"

#include <map>

#include "cli/args.h"
#include "common/version.h"

namespace qm::cli {

namespace {

const char EXIT_STATUS[] =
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

const char OPERATION_NOTES[] =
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

const char LEVEL_OPTIONS[] =
    "  -q, --quiet     nothing on standard error but ERROR lines and failures\n"
    "  -v, --verbose   on a terminal too, a console line for every file\n";

const char EVENTS_OPTION[] =
    "  --events FILE   write every progress event to FILE as it happens, one JSON\n"
    "                  object per line: {\"event\": NAME, \"payload\": {...}};\n"
    "                  FILE '-' means standard output, ahead of the result\n";

const char DB_OPTION[] =
    "  --db FILE       use the catalogue FILE instead of data/quillmere.db beside\n"
    "                  the program\n";

const char PLUG_OPTIONS[] =
    "  --wait-for-device SECONDS\n"
    "                  without DEST, ask again every second for up to SECONDS\n"
    "                  until the saved destination's drive is mounted\n"
    "  --if-older-than HOURS\n"
    "                  do nothing (status 0, one line on standard error) when the\n"
    "                  source's last run without errors ended less than HOURS ago\n";

const char ARGS_SET[] = "  SET      a set id, or a set's exact name\n";
const char ARGS_SOURCE[] =
    "  SOURCE   a source id, or a source path exactly as stored in the set\n";

std::string usage_line(const CommandSpec &c) {
    std::string line = "quillmere-cli [--db FILE] " + std::string(c.name);
    if (*c.synopsis) line += " " + std::string(c.synopsis);
    return line;
}

const std::map<std::string, std::string> &details() {
    static const std::map<std::string, std::string> texts = {
        {"set list",
         "Lists every backup set by name, one per line: id, name and saved destination\n"
         "path (empty when none), separated by tabs.\n\n"
         "Options:\n"
         "  --json          print the catalogue rows as a JSON array\n"},
        {"set create",
         "Creates a backup set named NAME, without surrounding blanks, and prints its\n"
         "id. Names are compared exactly; a name that exists already is refused.\n"},
        {"set delete",
         "Deletes the set together with its sources, its own exclusions and its file\n"
         "records. Backup files and exported manifests on disk are not touched.\n\n"
         "Arguments:\n" + std::string(ARGS_SET)},
        {"set destination",
         "Saves PATH as the set's destination together with the filesystem UUID,\n"
         "label and mount point of the device that holds it, so the destination is\n"
         "found again when a removable drive comes back under another mount point.\n"
         "Prints \"Saved destination: PATH\", followed by \"  [device NAME]\" when a\n"
         "device was found.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) +
         "  PATH     the destination folder; a relative PATH is taken from the\n"
         "           current folder\n"},
        {"set resolve",
         "Locates the set's saved destination on its device and prints the folder to\n"
         "use now. When the device is mounted elsewhere, the new path is saved. When\n"
         "the device is not mounted, prints \"BACKUP DEVICE NOT FOUND for saved\n"
         "configuration\" to standard error and exits with status 3.\n\n"
         "Arguments:\n" + std::string(ARGS_SET)},
        {"set versions",
         "Keeps what backups of the set replace: before a run replaces a copy (a\n"
         "modified file, or a first copy over a file that differs), the old copy is\n"
         "kept at DEST/.quillmere-versions/NAME/YYYYmmdd_HHMMSS/relative path (the\n"
         "run's start). Only changed files cost space. At the start of each backup of\n"
         "a source, its versions older than DAYS days are removed. 'off' keeps no new\n"
         "versions and removes none.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) +
         "  DAYS     how long versions are kept, 1 to 100000, or 'off'\n"},
        {"set keep-zips",
         "After each complete ZIP snapshot, removes the older archives of the same\n"
         "source in the destination folder (names NAME_YYYYmmdd_HHMMSS.zip, nothing\n"
         "else) beyond the newest N. A failed or cancelled snapshot removes nothing.\n"
         "'all' keeps every snapshot.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) +
         "  N        snapshots kept per source, 1 to 100000, or 'all'\n"},
        {"source add",
         "Adds the folder PATH as a source of the set and prints the source's id. An\n"
         "absolute path is stored exactly as given, a relative one from the current\n"
         "folder; adding a stored path again changes nothing.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) + "  PATH     the source folder\n"},
        {"source list",
         "Lists the set's sources by path, one per line: id and path, separated by a\n"
         "tab.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) +
         "\nOptions:\n"
         "  --json          print the catalogue rows as a JSON array\n"},
        {"source remove",
         "Removes the source with the id SOURCE_ID and its file records. Backup files\n"
         "on disk are not touched.\n"},
        {"exclude add",
         "Adds the wildcard PATTERN to the set's exclusions, or with --global to the\n"
         "exclusions of every set, and prints the exclusion's id. Quote the pattern so\n"
         "that the shell does not expand it.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) +
         "\nOptions:\n"
         "  --global        add a global exclusion, which applies to every set\n"},
        {"exclude list",
         "Lists the set's own exclusions and the global ones by pattern, one per line:\n"
         "id and pattern separated by a tab, followed by a tab and \"global\" for a\n"
         "global exclusion.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) +
         "\nOptions:\n"
         "  --json          print the catalogue rows as a JSON array\n"},
        {"exclude remove",
         "Removes the exclusion with the id EXCLUSION_ID. Removing a global exclusion\n"
         "removes it for every set.\n"},
        {"devices",
         "Lists the mounted block devices that have a filesystem UUID, one line per\n"
         "mount point: uuid, label, mount point and \"yes\" or \"no\" for removable,\n"
         "separated by tabs. The list comes from lsblk.\n\n"
         "Options:\n"
         "  --json          print the device records as a JSON array\n"},
        {"export manifest",
         "Writes the manifest of the set (the set, its sources and all its file\n"
         "records) to FILE as JSON, creating missing folders, and prints\n"
         "\"Manifest exported: FILE\".\n\n"
         "Arguments:\n" + std::string(ARGS_SET)},
        {"export config",
         "Writes the configuration (settings, and every set with its sources and its\n"
         "own exclusions) to FILE as JSON and prints \"Configuration exported: FILE\".\n"
         "The folder of FILE must exist.\n"},
        {"schedule apply",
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
         "Arguments:\n" + std::string(ARGS_SET)},
        {"schedule list",
         "Lists every set, one per line: id, name, the stored definition (frequency,\n"
         "time, mode, enabled or disabled, or \"none\"), \"plug on\" or \"plug off\",\n"
         "whether the units are \"enabled\", \"installed\" or \"not installed\", and\n"
         "the next run (from the user manager, else from 'systemd-analyze\n"
         "calendar'; \"-\" when unknown), separated by tabs.\n\n"
         "Options:\n"
         "  --json          print the list as a JSON array\n"},
        {"schedule remove",
         "Disables and removes the systemd units of SET, or with --all of every set\n"
         "of this catalogue. The stored definitions stay; 'schedule apply' installs\n"
         "them again.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) +
         "\nOptions:\n"
         "  --all           remove the units of every set\n"},
        {"schedule plug",
         "Turns the backup of SET when its destination drive is plugged in on or off.\n"
         "The set's destination must lie on a drive with a filesystem UUID. 'schedule\n"
         "apply' then installs a path unit that starts the set's backup when\n"
         "/dev/disk/by-uuid/UUID appears; the run waits up to 120 seconds for the\n"
         "drive to be mounted and is skipped when the source's last run without\n"
         "errors ended less than 20 hours ago.\n\n"
         "Arguments:\n" + std::string(ARGS_SET)},
        {"baseline",
         "Indexes every file of the source into the catalogue without copying\n"
         "anything, then writes the set's manifest to manifests/set_ID.json beside the\n"
         "catalogue. Prints the baseline summary.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
         "\nOptions:\n" + EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES},
        {"compare",
         "Compares the source's files with their file records by size and modification\n"
         "time and prints the comparison result: new, modified, unchanged and missing\n"
         "files. Writes nothing.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
         "\nOptions:\n" + EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES},
        {"backup",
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
         PLUG_OPTIONS + EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES},
        {"zip",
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
         PLUG_OPTIONS + EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES},
        {"verify",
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
         EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES +
         "  Status 1 means a copy is missing or damaged (with --repair: one could not\n"
         "  be repaired).\n"},
        {"restore",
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
         EVENTS_OPTION + LEVEL_OPTIONS + "\n" + OPERATION_NOTES},
        {"versions",
         "Lists every kept version of one backed-up file, oldest first, then its\n"
         "current copy, one per line: the run stamp (\"current\" for the copy), the\n"
         "size in bytes, the modification time and the path, separated by tabs.\n"
         "Versions are kept when 'set versions' is on.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) + ARGS_SOURCE +
         "  DEST     the destination folder; without it, the set's saved destination\n"
         "\nOptions:\n"
         "  --path REL      the file, relative to the source (required)\n"
         "  --json          print a JSON array: stamp (null for the current copy),\n"
         "                  current, path, size, mtime (seconds)\n"},
        {"restore-zip",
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
         std::string(EVENTS_OPTION) + LEVEL_OPTIONS + "\n" + OPERATION_NOTES},
        {"history",
         "Lists past runs of every set, or of SET, newest first: one line per run\n"
         "with run id, set, mode (baseline, compare, incremental, zip, verify,\n"
         "restore), started, ended, outcome (complete, N errors, cancelled, failed),\n"
         "files copied, bytes copied and errors, separated by tabs. A verify counts\n"
         "its missing and damaged copies as errors; restore-zip has no set and is not\n"
         "listed. Runs from the window and from quillmere-cli are both listed.\n\n"
         "Arguments:\n" + std::string(ARGS_SET) +
         "\nOptions:\n"
         "  --limit N       list at most N runs (default 20)\n"
         "  --json          print the runs as a JSON array\n"},
        {"report",
         "Writes the stored result of the run RUN_ID (see 'history') to FILE as JSON,\n"
         "HTML or PDF, chosen by its suffix: .json, .html or .pdf. A failed run's\n"
         "record holds its error.\n\n"
         "Arguments:\n"
         "  RUN_ID   a run id as 'history' prints it\n"
         "  FILE     the report file; an existing file is replaced\n"},
        {"status",
         "Prints one line per set and source: set, source, the end of the last\n"
         "successful backup or snapshot (\"never\" when none), the outcome of the last\n"
         "run (\"none\" when none), whether the saved destination's drive is present,\n"
         "moved (mounted elsewhere), absent, or none (no destination saved), and its\n"
         "free bytes. Runs are kept per set, so the sources of a set share them.\n\n"
         "Options:\n"
         "  --json          print the lines as a JSON array\n"},
    };
    return texts;
}

const std::map<std::string, std::string> &examples() {
    static const std::map<std::string, std::string> texts = {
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
        {"devices", "  quillmere-cli devices --json\n"},
        {"schedule", "  quillmere-cli schedule apply\n"
                     "  quillmere-cli schedule plug Documents on\n"
                     "  quillmere-cli schedule list\n"},
        {"baseline", "  quillmere-cli baseline Documents /home/me/Documents\n"},
        {"compare", "  quillmere-cli compare Documents 3 | jq '.new | length'\n"},
        {"backup", "  quillmere-cli backup Documents /home/me/Documents --report /tmp/report.html\n"
                   "  quillmere-cli backup 1 3 /mnt/backup --verify --events events.jsonl\n"},
        {"zip", "  quillmere-cli zip Documents /home/me/Documents /mnt/snapshots\n"},
        {"verify", "  quillmere-cli verify Documents /home/me/Documents --report /tmp/verify.html\n"
                   "  quillmere-cli verify Documents /home/me/Documents /mnt/backup --repair\n"},
        {"restore", "  quillmere-cli restore Documents /home/me/Documents --to /tmp/restored\n"
                    "  quillmere-cli restore Documents 3 --to /home/me/Documents --path taxes\n"},
        {"versions", "  quillmere-cli set versions Documents 30\n"
                     "  quillmere-cli versions Documents /home/me/Documents --path taxes/2023.pdf\n"},
        {"restore-zip", "  quillmere-cli restore-zip /mnt/usb/Documents_20240501_140322.zip --to /tmp/r\n"},
        {"history", "  quillmere-cli history Documents --limit 5\n"},
        {"report", "  quillmere-cli report 42 /tmp/run-42.html\n"},
        {"status", "  quillmere-cli status || notify-send 'QuillMere: a backup needs attention'\n"},
    };
    return texts;
}

std::string group_of(const std::string &name) { return name.substr(0, name.find(' ')); }

// The four operations: one-word commands other than the catalogue's own.
bool is_operation_name(const std::string &name) {
    return name == "baseline" || name == "compare" || name == "backup" || name == "zip";
}

const char STATUS_EXIT[] =
    "Exit status:\n"
    "  0    every set had a successful backup or snapshot in the last 7 days, and\n"
    "       no set's last run failed\n"
    "  1    some set is overdue (never, or more than 7 days ago) or its last run\n"
    "       failed\n"
    "  2    usage error\n"
    "  3    the request could not be carried out (\"error: MESSAGE\" on standard\n"
    "       error), e.g. a locked catalogue\n";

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
    out += "\nExamples:\n" + examples().at(group);
    return out;
}

}  // namespace

std::string version_text() { return std::string("quillmere-cli ") + VERSION + "\n"; }

std::string main_help() {
    std::string out =
        "Usage: quillmere-cli [--db FILE] COMMAND [ARGS...]\n"
        "       quillmere-cli COMMAND --help\n\n"
        "Manages QuillMere backup sets and runs baselines, comparisons, incremental\n"
        "backups and ZIP snapshots from a terminal, a script or a timer. It uses the\n"
        "same catalogue as the desktop program beside it.\n";
    auto section = [&](const char *title, bool operations) {
        out += std::string("\n") + title + "\n";
        for (const auto &c : commands()) {
            bool op = is_operation_name(c.name);
            if (op != operations) continue;
            std::string left = c.name;
            if (*c.synopsis) left += " " + std::string(c.synopsis);
            if (left.size() > 30) out += "  " + left + "\n" + std::string(34, ' ') + c.summary + "\n";
            else out += "  " + left + std::string(32 - left.size(), ' ') + c.summary + "\n";
        }
    };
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

std::string command_help(const std::vector<std::string> &words) {
    if (words.empty()) return main_help();
    const std::string &first = words[0];
    const CommandSpec *cmd = nullptr;
    for (const auto &c : commands()) {
        std::string name = c.name;
        if (name == first || (words.size() >= 2 && name == first + " " + words[1])) cmd = &c;
    }
    if (!cmd) return is_group(first) ? group_help(first) : main_help();

    std::string out = "Usage: " + usage_line(*cmd) + "\n";
    if (std::string(cmd->name) == "exclude add") {
        out = "Usage: quillmere-cli [--db FILE] exclude add SET PATTERN\n"
              "       quillmere-cli [--db FILE] exclude add --global PATTERN\n";
    }
    out += "\n" + details().at(cmd->name);
    if (out.find("Options:\n") == std::string::npos) out += "\nOptions:\n";
    // --db applies everywhere; list it last among the options.
    std::string::size_type notes = out.find("\nOutput:\n");
    if (notes == std::string::npos) out += DB_OPTION;
    else out.insert(notes, DB_OPTION);
    bool operation = is_operation_name(cmd->name);
    out += "\n";
    out += operation                                   ? EXIT_STATUS
           : std::string(cmd->name) == "status" ? STATUS_EXIT
                     : "Exit status:\n"
                       "  0    success\n"
                       "  2    usage error, unknown SET or id\n"
                       "  3    the request could not be carried out (\"error: MESSAGE\" on\n"
                       "       standard error), e.g. a locked catalogue\n";
    out += "\nExamples:\n" + examples().at(group_of(cmd->name));
    return out;
}

}  // namespace qm::cli
