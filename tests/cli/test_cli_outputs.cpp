// What quillmere-cli says when its own outputs fail or a request would lose
// data: a full standard output or events file, and a second source with a
// folder name the set already uses.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using qm::test::Outcome;

// Runs the CLI with standard output on /dev/full (writes fail with ENOSPC);
// only standard error and the status come back.
Outcome run_into_full_output(const std::vector<std::string> &args) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> copy = args;
    copy.insert(copy.begin(), qm::test::cli_path());
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    Outcome run;
    if (rc != 0) {
        ::close(err[0]);
        return run;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) run.err.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

class CliOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qm-cli-out-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        db = root + "/data/catalogue.db";
        source = root + "/src/Documents";
        fs::create_directories(source);
        ASSERT_EQ(cli({"set", "create", "Docs"}).status, 0);
        ASSERT_EQ(cli({"source", "add", "Docs", source}).status, 0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::vector<std::string> with_db(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--db", db});
        return args;
    }
    Outcome cli(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = with_db(args);
        argv.insert(argv.begin(), qm::test::cli_path());
        return qm::test::run(argv);
    }

    std::string root, db, source;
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
