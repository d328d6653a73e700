// SPDX-License-Identifier: GPL-3.0-or-later
// What quillmere-cli says when its own outputs fail or a request would lose
// data: a full standard output or events file, and a second source with a
// folder name the set already uses.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qm::test::Outcome;

// Runs the CLI with standard output on /dev/full (writes fail with ENOSPC);
// only standard error and the status come back.
Outcome run_into_full_output(const std::vector<std::string> &args) {
    return qm::test::finish(qm::test::spawn_cli(args, {}, {.out_file = "/dev/full"}));
}

class CliOutputs : public qm::test::CliFixture {
protected:
    CliOutputs() : CliFixture("qm-cli-out") {}
    void SetUp() override {
        CliFixture::SetUp();
        make_docs_set();
    }
};

TEST_F(CliOutputs, LostOutputIsExitThreeWithTheReason) {
    std::ofstream(source + "/a.txt") << "a";
    ASSERT_EQ(cli({"baseline", "Docs", source}).status, 0);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool output_full;  // standard output on /dev/full, else events only
        std::string message;
    };
    const std::string no_room = "No space left on device";
    const Case cases[] = {
        {"catalogue listing", {"set", "list", "--json"}, true, "error: cannot write to standard output: " + no_room},
        {"help", {"--help"}, true, "error: cannot write to standard output: " + no_room},
        {"operation result", {"baseline", "Docs", source}, true, "error: cannot write to standard output: " + no_room},
        {"streamed comparison", {"compare", "Docs", source}, true,
         "error: cannot write to standard output: " + no_room},
        {"events file", {"baseline", "Docs", source, "--events", "/dev/full"}, false,
         "error: cannot write the events to /dev/full: " + no_room},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = c.output_full ? run_into_full_output(with_db(c.args)) : cli(c.args);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CliOutputs, ReportIntoAPipeNobodyReadsIsAClearErrorNotAHang) {
    // GIVEN a report path that is a pipe without a reader
    std::ofstream(source + "/a.txt") << "a";
    ASSERT_EQ(cli({"baseline", "Docs", source}).status, 0);
    const std::string pipe = root + "/report.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    limit = std::chrono::seconds(60);

    // WHEN a backup is asked to write its report there
    const Outcome r = cli({"backup", "Docs", source, dest, "--report", pipe});

    // THEN it ends with the reason, after the backup itself was done
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("error: " + pipe + ": no program is reading this pipe\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dest + "/Documents/a.txt"));
}

TEST_F(CliOutputs, SecondSourceWithTheSameFolderNameIsRefused) {
    // GIVEN another folder named like the set's source
    const std::string other = root + "/other/Documents";
    fs::create_directories(other);
    // WHEN it is added to the same set
    const Outcome r = cli({"source", "add", "Docs", other});
    // THEN the request fails with the reason, and the set is unchanged
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: Cannot add " + other + ": the source " + source +
                         " of this backup set has the same folder name 'Documents'"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(cli({"source", "list", "Docs"}).out, "1\t" + source + "\n");
    // A folder of another name, and the same folder again, are still fine.
    fs::create_directories(root + "/other/Notes");
    EXPECT_EQ(cli({"source", "add", "Docs", root + "/other/Notes"}).status, 0);
    EXPECT_EQ(cli({"source", "add", "Docs", source}).status, 0);
}

}  // namespace
