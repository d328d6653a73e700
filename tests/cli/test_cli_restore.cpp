// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-cli verify, restore and restore-zip as processes: exit statuses,
// the result records on standard output, --repair, --dry-run and reports.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/record.h"
#include "support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qm::Record;
using namespace qm::test;

// The fixture writes a.txt and sub/b.txt into the source, creates the Docs set, then takes a
// baseline and a backup into dest, so every test starts from a complete backup of two files. The
// tests run verify, restore and restore-zip as child processes and check three things: the exit
// status, the record parsed from standard output, and the lines on standard error. The statuses
// seen are 0 for a clean result, 1 for problems in the result, 2 for usage mistakes and 3 when the
// run itself cannot proceed.
class CliRestoreTest : public qm::test::CliFixture {
protected:
    CliRestoreTest() : CliFixture("qm-cli-restore") {}
    void SetUp() override {
        CliFixture::SetUp();
        write_file(source + "/a.txt", "alpha");
        write_file(source + "/sub/b.txt", "beta");
        make_docs_set();
        // A failed ASSERT here ends SetUp, and Google Test then skips the test body.
        ASSERT_EQ(cli({"baseline", "Docs", source}).status, 0);
        Outcome backup = cli({"backup", "Docs", source, dest});
        ASSERT_EQ(backup.status, 0) << backup.err;
    }

    // Parses the whole of standard output as one record; each call parses it again.
    static Record json(const Outcome &o) { return Record::parse(o.out); }
};

TEST_F(CliRestoreTest, VerifyExitStatusFollowsTheCopiesAndRepairPutsThemRight) {
    // GIVEN a clean backup: status 0 and a verify record
    Outcome clean = cli({"verify", "Docs", source, dest});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(json(clean)["schema"], "quillmere.verify/1");
    EXPECT_EQ(json(clean)["files_ok"], 2);

    // WHEN a copy is deleted: status 1, the problem named, a report written
    fs::remove(dest + "/Documents/sub/b.txt");
    const std::string report = root + "/verify.html";
    Outcome broken = cli({"verify", "Docs", source, dest, "--report", report});
    EXPECT_EQ(broken.status, 1) << broken.err;
    EXPECT_EQ(json(broken)["files_missing"], 1);
    // The problem names the missing copy's path under dest, not the source path.
    EXPECT_EQ(json(broken)["problems"][0]["path"], dest + "/Documents/sub/b.txt");
    EXPECT_NE(broken.err.find("MISSING " + dest + "/Documents/sub/b.txt"), std::string::npos) << broken.err;
    EXPECT_NE(read_file(report).find("quillmere.verify/1"), std::string::npos);

    // THEN --repair copies it again (status 0) and a second verify is clean
    Outcome repaired = cli({"verify", "Docs", source, dest, "--repair"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(json(repaired)["files_repaired"], 1);
    EXPECT_EQ(read_file(dest + "/Documents/sub/b.txt"), "beta");
    EXPECT_EQ(cli({"verify", "Docs", source, dest}).status, 0);

    // AND a repair that cannot work keeps status 1
    fs::remove(dest + "/Documents/a.txt");
    write_file(source + "/a.txt", "changed since");
    EXPECT_EQ(cli({"verify", "Docs", source, dest, "--repair"}).status, 1);
}

TEST_F(CliRestoreTest, RestoreWritesFilesDryRunWritesNothingAndUsageIsChecked) {
    const std::string target = root + "/back";
    // A dry run counts both files as restored and names them on standard error as WOULD RESTORE,
    // yet it never creates the target folder.
    Outcome dry = cli({"restore", "Docs", source, dest, "--to", target, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(json(dry)["files_restored"], 2);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_NE(dry.err.find("WOULD RESTORE"), std::string::npos) << dry.err;

    // --path is relative to the source root, so "sub" restores only sub/b.txt.
    Outcome one = cli({"restore", "Docs", source, dest, "--to", target, "--path", "sub"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(read_file(target + "/sub/b.txt"), "beta");
    EXPECT_FALSE(fs::exists(target + "/a.txt"));

    // A --path with nothing behind it is an error of the run: status 1.
    EXPECT_EQ(cli({"restore", "Docs", source, dest, "--to", target, "--path", "nope"}).status, 1);

    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // Each of these is a usage mistake (status 2), and each reason is matched as a substring of
    // standard error.
    const std::vector<Case> usage = {
        {{"restore", "Docs", source, dest}, "option '--to FOLDER' is required for 'restore'"},
        {{"restore-zip", root + "/x.zip"}, "option '--to FOLDER' is required for 'restore-zip'"},
        {{"verify", "Docs", source, "--overwrite"}, "option '--overwrite' does not apply to 'verify'"},
        {{"backup", "Docs", source, "--repair"}, "option '--repair' does not apply to 'backup'"},
    };
    for (const Case &c : usage) {
        Outcome r = cli(c.args);
        EXPECT_EQ(r.status, 2) << c.reason;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    for (const char *name : {"verify", "restore", "restore-zip"}) {
        Outcome help = qm::test::run({qm::test::cli_path(), name, "--help"});
        // rfind(..., 0) == 0 checks that the help text starts with the usage line for this
        // command.
        EXPECT_EQ(help.out.rfind(std::string("Usage: quillmere-cli [--db FILE] ") + name, 0), 0u) << help.out;
        // Every status these commands end with is explained: 1 for problems
        // in the result, 130 for a signal.
        const auto section = help.out.find("Exit status:\n");
        ASSERT_NE(section, std::string::npos) << name;
        // The section runs from "Exit status:" up to "\nExamples:"; if that heading were missing,
        // the length would reach past the end and the rest of the text would be taken.
        const std::string statuses = help.out.substr(section, help.out.find("\nExamples:", section) - section);
        // Each status is matched as its own line, indented two spaces and padded to the
        // description column.
        for (const char *status : {"\n  0    ", "\n  1    ", "\n  2    ", "\n  3    ", "\n  130  "})
            EXPECT_NE(statuses.find(status), std::string::npos) << name << ": no" << status << "in\n" << statuses;
    }
}

TEST_F(CliRestoreTest, RestoreZipOfAnInfoZipArchiveAndOfADamagedOne) {
    write_file(root + "/z/one.txt", "ONE-ONE-ONE-ONE");
    write_file(root + "/z/two.txt", "TWO-TWO-TWO-TWO");
    // With -0 the files are stored uncompressed, so their text appears verbatim in the archive
    // bytes and the next step can find it.
    ASSERT_EQ(qm::test::run({"zip", "-r", "-q", "-0", "z.zip", "z"}, root).status, 0);
    Outcome ok = cli({"restore-zip", root + "/z.zip", "--to", root + "/out"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(read_file(root + "/out/z/two.txt"), "TWO-TWO-TWO-TWO");

    std::string bytes = read_file(root + "/z.zip");
    // Flips one bit inside two.txt's stored data, so only that entry is damaged and one.txt is
    // still restored.
    bytes[bytes.find("TWO-TWO") + 2] ^= 0x01;
    std::ofstream(root + "/z.zip", std::ios::binary | std::ios::trunc) << bytes;
    Outcome bad = cli({"restore-zip", root + "/z.zip", "--to", root + "/out2"});
    EXPECT_EQ(bad.status, 1) << bad.err;
    EXPECT_EQ(read_file(root + "/out2/z/one.txt"), "ONE-ONE-ONE-ONE");
    EXPECT_FALSE(fs::exists(root + "/out2/z/two.txt"));

    Outcome missing = cli({"restore-zip", root + "/none.zip", "--to", root + "/out3"});
    // A missing archive is a failure of the run (status 3), and the message names the file.
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("none.zip"), std::string::npos) << missing.err;
}

}  // namespace
