// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-cli run as a process on temporary catalogues and trees: output and
// exit status of every command, a full backup round, event lines, signals and
// a locked catalogue.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/record.h"
#include "support/cli_fixture.h"
#include "support/fake_lsblk.h"
#include "support/process.h"


namespace {

namespace fs = std::filesystem;
using qm::Record;
using namespace qm::test;

// Keys come in the order the Record iterates them, which lets the tests check the order in which
// fields are printed.
std::vector<std::string> keys_of(const Record &object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Any name in the tree containing ".quillmere-partial" counts. An error opening or walking the
// tree ends the walk with the result so far, so a missing root reads as false.
bool tree_has_partial(const std::string &root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().find(".quillmere-partial") != std::string::npos) return true;
    return false;
}

class CliTest : public qm::test::CliFixture {
protected:
    // Every test sees a fake lsblk, so nothing depends on this machine's disks;
    // by default it lists no device.
    static void SetUpTestSuite() { lsblk = std::make_unique<qm::test::TempFolder>("qm-cli-lsblk"); }
    static void TearDownTestSuite() { lsblk.reset(); }
    static void set_devices(const std::string &json) { qm::test::write_fake_lsblk(lsblk->path(), json); }

    void SetUp() override {
        CliFixture::SetUp();
        set_devices(R"({"blockdevices": []})");
    }

    // A set named Docs with the source folder; returns the source id as text.
    std::string make_set() {
        // The first set in a fresh catalogue gets id 1. The returned source id is the output
        // without its trailing newline, so "1\n" becomes "1".
        EXPECT_EQ(cli({"set", "create", "Docs"}).out, "1\n");
        Outcome added = cli({"source", "add", "Docs", source});
        EXPECT_EQ(added.status, 0) << added.err;
        return added.out.substr(0, added.out.size() - 1);
    }

    static inline std::unique_ptr<qm::test::TempFolder> lsblk;
};

// This is the second line of every usage error, after "quillmere-cli: " and the reason.
const char TRY_HELP[] = "Try 'quillmere-cli --help'.\n";

TEST(CliHelp, MainAndEveryCommandHelpReadLikeUsageTexts) {
    // GIVEN the whole usage and one help per command
    Outcome main_help = run_cli({"--help"});
    EXPECT_EQ(main_help.status, 0);
    // rfind(text, 0) == 0 is a starts-with test.
    EXPECT_EQ(main_help.out.rfind("Usage: quillmere-cli [--db FILE] COMMAND [ARGS...]\n", 0), 0u);
    for (const char *section : {"Catalogue commands:", "Operations", "Options", "Exit status:", "Examples:"})
        EXPECT_NE(main_help.out.find(section), std::string::npos) << section;
    // The last line names the catalogue in use, a path of any length
    EXPECT_NE(main_help.out.find("\nCatalogue in use: " + fs::path(cli_path()).parent_path().string() +
                                 "/data/quillmere.db\n"),
              std::string::npos);
    // --db also changes the help's last line, and the path is printed as given, not made absolute.
    EXPECT_NE(run_cli({"--db", "other.db", "--help"}).out.find("\nCatalogue in use: other.db\n"), std::string::npos);
    for (const auto &line : lines_of(main_help.out))
        if (line.rfind("Catalogue in use: ", 0) != 0) EXPECT_LE(line.size(), 80u) << line;

    const std::vector<std::string> names = {
        "set list",    "set create",     "set delete",   "set destination", "set resolve",    "source add",
        "source list", "source remove",  "exclude add",  "exclude list",    "exclude remove", "devices",
        "export manifest", "export config", "baseline",  "compare",         "backup",         "zip",
        "set versions", "set keep-zips", "versions",
        "history",     "report",         "status"};
    // Each command name is split into words by turning spaces into newlines and reading lines. For
    // example, "set create" becomes {"set", "create", "--help"}.
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        std::vector<std::string> args;
        std::string words = name;
        std::replace(words.begin(), words.end(), ' ', '\n');
        for (const auto &word : lines_of(words)) args.push_back(word);
        args.push_back("--help");
        Outcome r = run_cli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: quillmere-cli [--db FILE] " + name, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
        EXPECT_NE(r.out.find("Examples:"), std::string::npos);
        EXPECT_NE(r.out.find("--db FILE"), std::string::npos);
        for (const auto &line : lines_of(r.out)) EXPECT_LE(line.size(), 80u) << line;
    }
    // A group word alone with --help lists its subcommands.
    Outcome group = run_cli({"exclude", "--help"});
    EXPECT_EQ(group.status, 0);
    EXPECT_NE(group.out.find("add SET PATTERN"), std::string::npos);
}

// Exit 2 means a usage error: nothing on standard output, and exactly the reason line plus the
// help hint on standard error.
TEST_F(CliTest, UsageErrorsExitTwoWithOneLineReason) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{}, "missing command"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"set"}, "missing subcommand after 'set'"},
        {{"set", "rename", "A"}, "unknown command 'set rename'"},
        {{"set", "create", " \t "}, "NAME must not be blank"},
        {{"exclude", "add", "Docs", "  "}, "PATTERN must not be blank"},
        {{"set", "create"}, "missing argument for 'set create' (usage: set create NAME)"},
        {{"set", "list", "extra"}, "unexpected argument 'extra' for 'set list'"},
        {{"set", "list", "--bogus"}, "unknown option '--bogus'"},
        {{"set", "list", "-x"}, "unknown option '-x'"},
        {{"set", "create", "A", "--json"}, "option '--json' does not apply to 'set create'"},
        {{"zip", "1", "1", "/d", "--verify"}, "option '--verify' does not apply to 'zip'"},
        {{"set", "list", "-q"}, "option '--quiet' does not apply to 'set list'"},
        {{"backup", "1", "1", "/d", "-q", "--verbose"}, "options '--quiet' and '--verbose' exclude each other"},
        {{"backup", "1", "1", "/d", "--report", "r.txt"}, "report file 'r.txt' must end in .json, .html or .pdf"},
        {{"baseline", "1", "1", "--events"}, "option '--events' needs an argument"},
        {{"exclude", "add", "--global", "Docs", "*.tmp"}, "unexpected argument '*.tmp' for 'exclude add'"},
        {{"source", "list", "Nope"}, "no backup set 'Nope'"},
        {{"source", "remove", "abc"}, "SOURCE_ID must be a number, not 'abc'"},
        {{"source", "remove", "99"}, "no source with id 99"},
        {{"exclude", "remove", "99"}, "no exclusion with id 99"},
        {{"baseline", "Docs", "/not/a/source"}, "no source '/not/a/source' in backup set 1"},
    };
    // Set Docs (id 1) with source 1 exists, so each case fails on its own reason. For example,
    // "source remove 99" fails only because no source has id 99, and "source list Nope" only
    // because no set has that name.
    make_set();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        Outcome r = cli(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quillmere-cli: " + c.reason + "\n" + TRY_HELP);
    }
}

TEST_F(CliTest, CatalogueCommandsPrintPlainLinesOrJson) {
    // GIVEN two sets, a source, a set exclusion and a global one
    EXPECT_EQ(cli({"set", "create", "Docs"}).out, "1\n");
    // "--" ends option parsing, so a name that starts with dashes is taken as a positional.
    EXPECT_EQ(cli({"set", "create", "--", "--odd name"}).out, "2\n");  // "--" ends the options
    Outcome dup = cli({"set", "create", "Docs"});
    // Exit 3 carries an error from the catalogue or engine, here SQLite's own text after "error:
    // ".
    EXPECT_EQ(dup.status, 3);
    EXPECT_EQ(dup.out, "");
    EXPECT_EQ(dup.err, "error: UNIQUE constraint failed: backup_sets.name\n");

    Outcome added = cli({"source", "add", "Docs", source});
    EXPECT_EQ(added.out, "1\n");
    // Adding the same path to the same set again prints the existing id 1; no second row is made.
    EXPECT_EQ(cli({"source", "add", "Docs", source}).out, "1\n");  // again: same source
    // A relative path is taken from the current folder, as a folder chooser would give it.
    Outcome relative = cli({"source", "add", "2", "src/./Documents"}, root);
    EXPECT_EQ(cli({"source", "list", "2"}).out, relative.out.substr(0, relative.out.size() - 1) + "\t" + source + "\n");
    EXPECT_EQ(cli({"exclude", "add", "Docs", " *.tmp "}).out, "1\n");
    EXPECT_EQ(cli({"exclude", "add", "--global", "*.bak"}).out, "2\n");

    // THEN the plain lists, options before or after the positionals
    EXPECT_EQ(cli({"set", "list"}).out, "2\t--odd name\t\n1\tDocs\t\n");
    EXPECT_EQ(cli({"source", "list", "Docs"}).out, "1\t" + source + "\n");
    // The global pattern shows under every set, marked "global" in a third field. The set's own
    // pattern has only two fields, and the padded " *.tmp " was stored trimmed.
    EXPECT_EQ(cli({"exclude", "list", "1"}).out, "2\t*.bak\tglobal\n1\t*.tmp\n");
    EXPECT_EQ(cli({"exclude", "list", "--", "--odd name"}).out, "2\t*.bak\tglobal\n");
    // Names are trimmed too, so "  Padded " lists as "Padded" and sorts after "Docs".
    EXPECT_EQ(cli({"set", "create", "  Padded "}).out, "3\n");
    EXPECT_EQ(cli({"set", "list"}).out, "2\t--odd name\t\n1\tDocs\t\n3\tPadded\t\n");

    Record sets = Record::parse(cli({"--json", "set", "list"}).out);
    ASSERT_EQ(sets.size(), 3u);
    // The JSON field order of a set is fixed, including the device columns.
    EXPECT_EQ(keys_of(sets[1]), (std::vector<std::string>{"id", "name", "destination_root", "enabled", "created_at",
                                                          "updated_at", "destination_path", "device_uuid",
                                                          "device_label", "device_mount"}));
    Record excl = Record::parse(cli({"exclude", "list", "Docs", "--json"}).out);
    // Entry 0 is the global exclusion, whose set id is JSON null.
    EXPECT_TRUE(excl[0]["backup_set_id"].is_null());
    EXPECT_EQ(Record::parse(cli({"source", "list", "Docs", "--json"}).out)[0]["source_path"], source);

    // WHEN removing, THEN the lists shrink and the commands print nothing
    Outcome removed = cli({"exclude", "remove", "2"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(cli({"exclude", "list", "Docs"}).out, "1\t*.tmp\n");
    EXPECT_EQ(cli({"source", "remove", "1"}).status, 0);
    EXPECT_EQ(cli({"source", "list", "Docs"}).out, "");
    // Deleting takes the set's name as well as its id.
    EXPECT_EQ(cli({"set", "delete", "Docs"}).status, 0);
    EXPECT_EQ(cli({"set", "list"}).out, "2\t--odd name\t\n3\tPadded\t\n");
}

TEST_F(CliTest, PathsThatAreNotUtf8StayByteExact) {
    // GIVEN a source folder whose name is not UTF-8
    const std::string odd = root + "/src/caf\xe9";
    fs::create_directories(odd);
    write_file(odd + "/f.txt", "x");
    cli({"set", "create", "Docs"});
    EXPECT_EQ(cli({"source", "add", "Docs", odd}).out, "1\n");
    // THEN plain output gives back the bytes and JSON the \udcXX escape
    EXPECT_EQ(cli({"source", "list", "Docs"}).out, "1\t" + odd + "\n");
    // JSON shows the byte as the lone surrogate U+DC00 + 0xE9, while the plain list above gives
    // back the raw byte.
    EXPECT_NE(cli({"source", "list", "Docs", "--json"}).out.find("caf\\udce9"), std::string::npos);
    Outcome base = cli({"baseline", "Docs", odd});
    EXPECT_EQ(base.status, 0) << base.err;
    EXPECT_NE(base.out.find("\"scanned\": 1,"), std::string::npos);
    // The baseline's result is JSON too, so the escaped name appears there as well.
    EXPECT_NE(base.out.find("caf\\udce9"), std::string::npos);
}

TEST_F(CliTest, DevicesAndSavedDestinationFollowTheDrive) {
    // GIVEN a fake lsblk that shows one labelled drive mounted under the temp folder
    auto lsblk = [&](const std::string &mount, const std::string &label) {
        // The label is spliced in as raw JSON, so "null" gives a drive with no label.
        set_devices(R"({"blockdevices": [{"name": "sdb1", "uuid": "AAAA-1111", "label": )" +
                                            label + R"(, "mountpoints": [")" + mount +
                                            R"("], "rm": true, "type": "part"}]})");
    };
    const std::string old_mount = root + "/media/OLD", new_mount = root + "/media/NEW";
    fs::create_directories(old_mount + "/Backups");
    fs::create_directories(new_mount);
    lsblk(old_mount, "\"USB\"");
    make_set();

    Outcome devices = cli({"devices"});
    // The plain fields are uuid, label, mount and removable, with removable shown as "yes".
    EXPECT_EQ(devices.out, "AAAA-1111\tUSB\t" + old_mount + "\tyes\n");
    EXPECT_EQ(Record::parse(cli({"devices", "--json"}).out)[0],
              Record::parse(R"({"uuid": "AAAA-1111", "label": "USB", "mount": ")" + old_mount +
                            R"(", "removable": true})"));

    // WHEN the destination is saved, THEN the window's console line with the device
    Outcome saved = cli({"set", "destination", "Docs", old_mount + "/Backups"});
    EXPECT_EQ(saved.status, 0);
    // When a device is found under the path, the saved line adds two spaces and the device label
    // in brackets.
    EXPECT_EQ(saved.out, "Saved destination: " + old_mount + "/Backups  [device USB]\n");
    EXPECT_EQ(cli({"set", "resolve", "Docs"}).out, old_mount + "/Backups\n");

    // WHEN the drive comes back elsewhere without a label, THEN resolve rewrites the path
    lsblk(new_mount, "null");
    // The same UUID now shows at another mount, so resolve keeps the part below the mount
    // ("/Backups") and moves it under the new mount point. The JSON check that follows shows both
    // the path and the mount were saved.
    Outcome moved = cli({"set", "resolve", "1"});
    EXPECT_EQ(moved.status, 0);
    EXPECT_EQ(moved.out, new_mount + "/Backups\n");
    Record row = Record::parse(cli({"set", "list", "--json"}).out)[0];
    EXPECT_EQ(row["destination_path"], new_mount + "/Backups");
    EXPECT_EQ(row["device_mount"], new_mount);
    // With no label, the bracket falls back to the device's UUID.
    EXPECT_EQ(cli({"set", "destination", "Docs", new_mount}).out,
              "Saved destination: " + new_mount + "  [device AAAA-1111]\n");

    // WHEN the drive is gone, THEN resolve and a backup without DEST fail with the not-found text
    set_devices(R"({"blockdevices": []})");
    // Without the drive, a saved destination cannot be resolved, whether asked for directly or
    // needed by a backup given no DEST. Both fail with exit 3.
    for (const auto &args : {std::vector<std::string>{"set", "resolve", "Docs"},
                             std::vector<std::string>{"backup", "Docs", source}}) {
        Outcome gone = cli(args);
        EXPECT_EQ(gone.status, 3);
        EXPECT_EQ(gone.out, "");
        EXPECT_EQ(gone.err, "error: BACKUP DEVICE NOT FOUND for saved configuration\n");
    }
    // AND a path saved with no device found carries no device part
    EXPECT_EQ(cli({"set", "destination", "Docs", dest}).out, "Saved destination: " + dest + "\n");
    // An empty device list prints nothing, not even a header.
    EXPECT_EQ(cli({"devices"}).out, "");
}

TEST_F(CliTest, SourceOfAnotherSetIsTheEnginesRequestError) {
    // Source 1 belongs to Docs. Other is set 2 and has no sources.
    make_set();
    cli({"set", "create", "Other"});
    for (const char *op : {"baseline", "compare", "backup", "zip"}) {
        SCOPED_TRACE(op);
        std::vector<std::string> args = {op, "Other", "1"};
        // backup and zip also need a DEST, so that they reach the ownership check.
        if (std::string(op) == "backup" || std::string(op) == "zip") args.push_back(dest);
        Outcome r = cli(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: Selected source does not belong to the active backup set\n");
    }
    // Without DEST, Other has no saved destination to fall back on.
    Outcome none = cli({"backup", "Other", "1"});
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.err.find("has no saved destination"), std::string::npos);
}

TEST_F(CliTest, FullRoundFromBaselineToReports) {
    // GIVEN a set with one source, an exclusion and a saved destination
    make_set();
    write_file(source + "/a.txt", "alpha");
    write_file(source + "/sub/b.txt", "beta");
    write_file(source + "/skip.tmp", "temp");
    EXPECT_EQ(cli({"exclude", "add", "Docs", "*.tmp"}).status, 0);
    // A path saved with no device is looked up again as a plain path, so it must exist.
    fs::create_directories(dest);  // saved without a device, it has to exist to be found again
    EXPECT_EQ(cli({"set", "destination", "Docs", dest}).status, 0);

    // WHEN the baseline runs, THEN its summary and the manifest beside the catalogue
    Outcome base = cli({"baseline", "Docs", source});
    ASSERT_EQ(base.status, 0) << base.err;
    Record summary = Record::parse(base.out);
    EXPECT_EQ(summary["scanned"], 2);
    EXPECT_EQ(summary["cancelled"], false);
    // The baseline writes its manifest under data/manifests beside the catalogue, named after the
    // set id.
    const std::string manifest = root + "/data/manifests/set_1.json";
    EXPECT_NE(base.err.find("BASELINE complete: 2 files indexed\n"), std::string::npos);
    EXPECT_NE(base.err.find("Manifest exported: " + manifest + "\n"), std::string::npos);
    // skip.tmp is excluded, which leaves a.txt and sub/b.txt.
    EXPECT_EQ(Record::parse(read_file(manifest))["files"].size(), 2u);

    Outcome cmp = cli({"compare", "Docs", "1"});
    EXPECT_EQ(cmp.status, 0);
    Record comparison = Record::parse(cmp.out);
    // The comparison keys come in this fixed order.
    EXPECT_EQ(keys_of(comparison),
              (std::vector<std::string>{"new", "modified", "unchanged", "missing", "errors", "cancelled"}));
    EXPECT_EQ(comparison["unchanged"].size(), 2u);

    // WHEN the first backup runs to the saved destination
    Outcome first = cli({"backup", "Docs", "1", "--verify"});
    ASSERT_EQ(first.status, 0) << first.err;
    Record report = Record::parse(first.out);
    EXPECT_EQ(report["phase"], "initial");
    EXPECT_EQ(report["files_copied"], 2);
    EXPECT_EQ(read_file(dest + "/Documents/sub/b.txt"), "beta");
    // The exclusion also holds for copying, not only for the baseline.
    EXPECT_FALSE(fs::exists(dest + "/Documents/skip.tmp"));
    EXPECT_NE(first.err.find("COPY [INITIAL] " + source + "/a.txt -> " + dest + "/Documents/a.txt\n"),
              std::string::npos);

    // WHEN a file changes and the backup runs again with a JSON report
    write_file(source + "/a.txt", "alpha, longer now");
    // This time the source is named by path and DEST is given.
    Outcome second = cli({"backup", "Docs", source, dest, "--report", root + "/r.json"});
    ASSERT_EQ(second.status, 0) << second.err;
    report = Record::parse(second.out);
    EXPECT_EQ(report["phase"], "incremental");
    EXPECT_EQ(report["files_modified"], 1);
    EXPECT_EQ(report["files_copied"], 1);
    EXPECT_EQ(read_file(dest + "/Documents/a.txt"), "alpha, longer now");
    // The JSON report file holds exactly what standard output printed, without its final newline.
    EXPECT_EQ(read_file(root + "/r.json"), second.out.substr(0, second.out.size() - 1));
    EXPECT_NE(second.err.find("Report saved: " + root + "/r.json\n"), std::string::npos);

    // WHEN a ZIP snapshot runs with HTML and PDF reports
    for (const char *suffix : {".html", ".pdf"}) {
        SCOPED_TRACE(suffix);
        const std::string path = root + "/zip_report" + suffix;
        // The --report option may come before the positionals.
        Outcome zip = cli({"zip", "--report", path, "Docs", source, root + "/snaps"});
        ASSERT_EQ(zip.status, 0) << zip.err;
        Record zr = Record::parse(zip.out);
        EXPECT_EQ(zr["mode"], "zip");
        EXPECT_EQ(zr["files_added"], 2);
        ASSERT_EQ(zr["archives"].size(), 1u);
        EXPECT_TRUE(fs::exists(zr["archives"][0]["zip_path"].get<std::string>()));
        EXPECT_GT(fs::file_size(path), 0u);
    }
    EXPECT_EQ(read_file(root + "/zip_report.html").rfind("<!doctype html>", 0), 0u);
    EXPECT_EQ(read_file(root + "/zip_report.pdf").rfind("%PDF", 0), 0u);

    // THEN the exports print the window's lines; the configuration needs its folder
    Outcome man = cli({"export", "manifest", "Docs", root + "/out/new/m.json"});
    EXPECT_EQ(man.out, "Manifest exported: " + root + "/out/new/m.json\n");
    EXPECT_EQ(Record::parse(read_file(root + "/out/new/m.json"))["schema"], "quillmere.manifest/1");
    EXPECT_EQ(cli({"export", "config", root + "/c.json"}).out, "Configuration exported: " + root + "/c.json\n");
    Outcome nofolder = cli({"export", "config", root + "/missing/c.json"});
    EXPECT_EQ(nofolder.status, 3);
    EXPECT_EQ(nofolder.out, "");
    EXPECT_EQ(nofolder.err.rfind("error: ", 0), 0u);

    // AND a report into a missing folder fails before the run; a source gone is exit 1
    Outcome bad_report = cli({"backup", "Docs", source, dest, "--report", root + "/missing/r.json"});
    EXPECT_EQ(bad_report.status, 3);
    EXPECT_EQ(bad_report.out, "");
    fs::remove_all(source);
    // A vanished source is a run error, not a request error. It gives exit 1 with the reason
    // inside the printed result.
    Outcome missing = cli({"compare", "Docs", source});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(Record::parse(missing.out)["errors"][0], "Missing source: " + source);
}

TEST_F(CliTest, EventLinesAreJsonWithKeysInOrder) {
    make_set();
    // One 5000-byte file and one empty file. The checks below expect exactly one file_progress, so
    // the empty file gets none.
    write_file(source + "/a.txt", std::string(5000, 'a'));
    write_file(source + "/empty.txt", "");
    const std::string events = root + "/events.jsonl";
    Outcome r = cli({"backup", "Docs", "1", dest, "--events", events});
    ASSERT_EQ(r.status, 0) << r.err;

    // These are the expected payload keys, in order, for each event name. Any event name not
    // listed here fails the test.
    const std::map<std::string, std::vector<std::string>> payload_keys = {
        {"phase", {"phase"}},
        {"scan", {"files", "current"}},
        {"compare_summary", {"scanned", "new", "modified", "unchanged", "missing"}},
        {"plan", {"files_total", "files_done", "bytes_total", "bytes_done", "phase"}},
        {"file_started", {"path", "destination", "size"}},
        {"file_progress",
         {"path", "copied", "total", "rate", "overall_bytes", "overall_total", "files_done", "files_total"}},
        {"file_finished", {"path", "destination", "size"}},
        {"overall", {"files_done", "files_total", "bytes_done", "bytes_total", "rate"}},
    };
    std::vector<std::string> names;
    for (const auto &line : lines_of(read_file(events))) {
        SCOPED_TRACE(line);
        Record e = Record::parse(line);
        ASSERT_EQ(keys_of(e), (std::vector<std::string>{"event", "payload"}));
        names.push_back(e["event"]);
        auto expected = payload_keys.find(e["event"]);
        ASSERT_NE(expected, payload_keys.end());
        EXPECT_EQ(keys_of(e["payload"]), expected->second);
    }
    EXPECT_EQ(names.front(), "phase");
    // Each of the two files is finished exactly once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "file_finished"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "file_progress"), 1);  // none for the empty file

    // "-" puts the same lines on standard output, ahead of the result
    Outcome to_stdout = cli({"compare", "Docs", "1", "--events", "-"});
    auto lines = lines_of(to_stdout.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"event": "phase", "payload": {"phase": "COMPARING"}})");
    EXPECT_EQ(lines[1].rfind(R"({"event": "compare_summary", "payload": {"scanned": 2, )", 0), 0u);
    EXPECT_EQ(lines[2], "{");
}

TEST_F(CliTest, ProgressLineOnlyOnATerminalAndClearedBeforeTheResult) {
    make_set();
    write_file(source + "/a.txt", std::string(100000, 'a'));

    // Not a terminal: plain lines only
    Outcome plain = cli({"backup", "Docs", "1", dest});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    EXPECT_EQ(plain.err.find('\033'), std::string::npos);

    // A terminal on standard error (raw, so line breaks pass unchanged)
    int master = -1, slave = -1;
    // Raw mode keeps the terminal from turning "\n" into "\r\n", which would put a '\r' into every
    // whole line and spoil the tail check.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    int out[2];
    // Standard output goes to a pipe; only the dup2'd copy reaches the child, because the original
    // ends are close-on-exec.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, slave, STDERR_FILENO);
    // The child gets no copy of the terminal's master side.
    posix_spawn_file_actions_addclose(&actions, master);
    std::string program = cli_path();
    std::vector<std::string> args = {program, "--db", db, "zip", "Docs", "1", dest};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(slave);
    std::string stdout_text, tty;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) stdout_text.append(buf, static_cast<std::size_t>(n));
    while ((n = ::read(master, buf, sizeof buf)) > 0) tty.append(buf, static_cast<std::size_t>(n));  // EIO at the end
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ::close(out[0]);
    ::close(master);

    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << tty;
    // A progress line starts with a carriage return and the clear-to-end-of-line sequence.
    EXPECT_NE(tty.find("\r\033[KCREATING ZIP  "), std::string::npos) << tty;
    // After the last clear only whole console lines follow, no progress text.
    const std::string tail = tty.substr(tty.rfind("\033[K") + 3);
    // After the final clear, the tail is either empty or whole lines ending in '\n' with no '\r'.
    EXPECT_TRUE(tail.empty() || (tail.back() == '\n' && tail.find('\r') == std::string::npos)) << tail;
    EXPECT_EQ(Record::parse(stdout_text)["files_added"], 1);
}

TEST_F(CliTest, StopSignalDuringALargeCopyCancelsCleanly) {
    // GIVEN a 300 MiB file of real data in the source
    make_set();
    {
        std::ofstream big(source + "/big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        // A 1 MiB block whose bytes vary with position, written 300 times, gives 300 MiB.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (int i = 0; i < 300; ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // SIGHUP is what a closed terminal sends.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string events = root + "/events" + std::to_string(sig) + ".jsonl";
        const std::string target = dest + std::to_string(sig);
        const std::string report = root + "/r" + std::to_string(sig) + ".json";

        // WHEN the signal arrives once the events show the first chunk written
        Child child = spawn_cli({"--db", db, "backup", "Docs", "1", target, "--report", report, "--events", events});
        bool signalled = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!signalled && std::chrono::steady_clock::now() < deadline) {
            // Polling stops at the first file_progress, which means the copy of big.bin has begun.
            if (read_file(events).find("\"file_progress\"") != std::string::npos) {
                ::kill(child.pid, sig);
                signalled = true;
                break;
            }
            siginfo_t info{};
            // WNOWAIT leaves an ended child unreaped, so finish can still collect its status.
            if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child.pid)
                break;  // ended before its first chunk: the checks below report it
            ::usleep(500);
        }
        Outcome r = finish(child);

        // THEN exit 130, the result and the report say cancelled, and no partial file is left
        ASSERT_TRUE(signalled);
        // All three signals give exit 130, not 128 plus the signal's number.
        EXPECT_EQ(r.status, 130) << r.err;
        Record result = Record::parse(r.out);
        EXPECT_EQ(result["cancelled"], true);
        // The file being copied is not counted, and neither its final name nor any partial file is
        // left behind.
        EXPECT_EQ(result["files_copied"], 0);
        EXPECT_EQ(Record::parse(read_file(report))["cancelled"], true);
        EXPECT_FALSE(fs::exists(target + "/Documents/big.bin"));
        EXPECT_FALSE(tree_has_partial(target));
        EXPECT_NE(r.err.find("BACKUP cancellation requested; completed files preserved.\n"), std::string::npos);
    }
}

TEST_F(CliTest, AfterAKilledFirstBackupTheNextRunTakesTheCopiesInPlace) {
    // GIVEN a first backup of 400 files killed (SIGKILL) once 40 copies were in place
    make_set();
    for (int i = 0; i < 400; ++i) {
        char name[16];
        // The names run f000 to f399. Each content is 32 KiB of one letter followed by the name,
        // so no two files are the same.
        std::snprintf(name, sizeof name, "f%03d", i);
        write_file(source + "/" + name, std::string(32768, static_cast<char>('a' + i % 26)) + name);
    }
    Child child = spawn_cli({"--db", db, "backup", "Docs", "1", dest, "--events", "-"});
    // The pipe holds the run back: it cannot get far past the lines read here.
    std::string seen, first_done;
    int finished = 0;
    char buffer[4096];
    while (finished < 40) {
        const ssize_t n = ::read(child.out_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = seen.find('\n')) != std::string::npos) {
            const std::string line = seen.substr(0, end);
            seen.erase(0, end + 1);
            if (line.rfind(R"({"event": "file_finished")", 0) != 0) continue;
            // The first finished path is kept as the file to change.
            if (++finished == 1) first_done = Record::parse(line)["payload"]["path"];
        }
    }
    ::kill(child.pid, SIGKILL);
    Outcome killed = finish(child);
    // SIGKILL is signal 9, so the status is 128 + 9 = 137.
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_EQ(finished, 40);
    // ... and one of the copied files changed since, same size, a second later
    struct stat st {};
    ASSERT_EQ(::stat(first_done.c_str(), &st), 0);
    std::string content = read_file(first_done);
    // The first byte changes but the size stays the same; the mtime one second later marks the
    // change.
    content[0] = 'Z';
    write_file(first_done, content);
    const struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, first_done.c_str(), later, 0), 0);

    // WHEN the backup runs again
    Outcome r = cli({"backup", "Docs", "1", dest, "--events", "-"});
    ASSERT_EQ(r.status, 0) << r.err;

    // THEN each file is either found in place (its own event, no copy events) or copied, once
    std::set<std::string> in_place, started;
    std::string result_text;
    for (const auto &line : lines_of(r.out)) {
        // Lines that are not events make up the pretty-printed result.
        if (line.rfind(R"({"event": )", 0) != 0) {
            result_text += line + "\n";
            continue;
        }
        Record e = Record::parse(line);
        if (e["event"] == "file_in_place") {
            EXPECT_EQ(keys_of(e["payload"]), (std::vector<std::string>{"path", "destination", "size"}));
            in_place.insert(e["payload"]["path"].get<std::string>());
        }
        if (e["event"] == "file_started") started.insert(e["payload"]["path"].get<std::string>());
    }
    // At least 39 copies are found in place: the 40 seen, less the one changed. More may have
    // finished before the kill.
    EXPECT_GE(in_place.size(), 39u);
    // Every one of the 400 files is counted once, either as found in place or as copied.
    EXPECT_EQ(in_place.size() + started.size(), 400u);
    // The changed file must be copied again, not taken from the copy already there.
    EXPECT_EQ(in_place.count(first_done), 0u);
    EXPECT_EQ(started.count(first_done), 1u);
    for (const auto &path : in_place) EXPECT_EQ(started.count(path), 0u) << path;
    Record result = Record::parse(result_text);
    EXPECT_EQ(result["files_in_place"], in_place.size());
    EXPECT_EQ(result["files_copied"], started.size());
    for (const auto &e : fs::directory_iterator(source))
        EXPECT_TRUE(read_file(dest + "/Documents/" + e.path().filename().string()) == read_file(e.path().string()))
            << e.path();
    EXPECT_FALSE(tree_has_partial(dest));
    // ... the console says which were found
    const std::string one = *in_place.begin();
    EXPECT_NE(r.err.find("FOUND [NEW] " + one + " -> " + dest + "/Documents/" + fs::path(one).filename().string() +
                         "\n"),
              std::string::npos);
    // The console also sums the in-place files in one RESUME line.
    EXPECT_NE(r.err.find("RESUME " + std::to_string(in_place.size()) + " file(s), "), std::string::npos);
    // ... every record says backed up, and the history keeps the count
    sqlite3 *conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    sqlite3_stmt *st_count = nullptr;
    // status = 'BACKED_UP' is 1 or 0 per row, so the sum counts the backed-up records.
    ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT count(*), sum(status = 'BACKED_UP') FROM files", -1, &st_count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st_count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st_count, 0), 400);
    EXPECT_EQ(sqlite3_column_int(st_count, 1), 400);
    sqlite3_finalize(st_count);
    sqlite3_close(conn);
    // The latest run is taken from the history, and its report is written again from the
    // catalogue.
    Record runs = Record::parse(cli({"history", "Docs", "--json", "--limit", "1"}).out);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(cli({"report", std::to_string(runs[0]["id"].get<std::int64_t>()), root + "/run.json"}).status, 0);
    EXPECT_EQ(Record::parse(read_file(root + "/run.json"))["files_in_place"], in_place.size());
}

TEST_F(CliTest, LockedCatalogueFailsAfterTheBusyTimeout) {
    // GIVEN another process-like connection holding the write lock
    make_set();
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, and the open transaction keeps holding it.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO settings VALUES('lock', 'held');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);

    // WHEN a write is asked for
    auto start = std::chrono::steady_clock::now();
    Outcome r = cli({"set", "create", "Another"});
    auto waited = std::chrono::steady_clock::now() - start;
    // The rollback comes only after the CLI has ended, so the lock is held for the whole attempt.
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // THEN exit 3 with SQLite's message, after waiting for the lock
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: database is locked\n");
    // Waiting at least 4 seconds shows the CLI waited for the lock before giving up.
    EXPECT_GE(waited, std::chrono::seconds(4));
}

}  // namespace
