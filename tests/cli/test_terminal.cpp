// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-cli with standard error on a pseudo-terminal and on a pipe: which
// console lines each level writes, the progress line of a slow run, escaped
// file names, and the exit status when a signal comes after the work is done.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "cli/terminal_text.h"
#include "common/record.h"
#include "support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using qm::Record;
using namespace qm::test;

const char CLEAR[] = "\r\033[K";


std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The terminal's output cut at every clear of the progress line: progress
// frames are the pieces without a line break.
std::vector<std::string> progress_frames(const std::string &tty) {
    std::vector<std::string> frames;
    std::size_t start = 0;
    while (start <= tty.size()) {
        auto end = tty.find(CLEAR, start);
        if (end == std::string::npos) end = tty.size();
        const std::string piece = tty.substr(start, end - start);
        if (!piece.empty() && piece.find('\n') == std::string::npos) frames.push_back(piece);
        start = end + sizeof CLEAR - 1;
    }
    return frames;
}

struct TerminalRun {
    int status = -1;
    std::string out;
    std::string tty;
};

// Runs the program with standard error on a pseudo-terminal `width` columns
// wide (raw, so line breaks pass unchanged) and standard output on a pipe.
// `tick` is called every few milliseconds with the child and the terminal's
// output so far; the run is killed after two minutes.
TerminalRun run_on_terminal(const std::vector<std::string> &args, unsigned short width,
                            const std::function<void(pid_t, int master, const std::string &)> &tick = {}) {
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = width;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    qm::test::Child child = qm::test::spawn_cli(args, {}, {.err_fd = slave});
    ::close(slave);
    child.err_fd = master;
    const Outcome r = qm::test::finish(child, std::chrono::minutes(2), [&](pid_t pid, const Outcome &so_far) {
        if (tick) tick(pid, master, so_far.err);
    });
    return {r.status, r.out, r.err};
}

class TerminalTest : public qm::test::CliFixture {
protected:
    TerminalTest() : CliFixture("qm-term", "Docs") {}
    void SetUp() override {
        CliFixture::SetUp();
        make_docs_set();
    }
};

TEST_F(TerminalTest, EachLevelWritesItsLinesOnATerminalAndThroughAPipe) {
    // GIVEN five files, one of them named with an escape sequence, and a
    // destination where one copy must fail (its place is taken by a folder)
    const std::string evil = "evil\033[31mred\033]0;pwned\007.txt";
    for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt"}) write_file(source + "/" + name, name);
    write_file(source + "/" + evil, "x");
    write_file(source + "/fails.txt", "x");

    struct Case {
        const char *name;
        bool terminal;
        std::vector<std::string> level;
        bool per_file;  // the COPY lines
        bool chatter;   // phases, progress line, summary (terminal only)
    };
    const Case cases[] = {
        {"terminal, default", true, {}, false, true},
        {"terminal, --verbose", true, {"--verbose"}, true, true},
        {"terminal, -q", true, {"-q"}, false, false},
        {"pipe, default", false, {}, true, false},
        {"pipe, -v", false, {"-v"}, true, false},
        {"pipe, --quiet", false, {"--quiet"}, false, false},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dest = root + "/dest" + std::to_string(++round);
        fs::create_directories(dest + "/Docs/fails.txt/taken");
        std::vector<std::string> args = with_db({"backup", "Docs", "1", dest});
        args.insert(args.end(), c.level.begin(), c.level.end());

        // WHEN the backup runs
        int status;
        std::string out, err;
        if (c.terminal) {
            TerminalRun r = run_on_terminal(args, 100);
            status = r.status;
            out = r.out;
            err = r.tty;
        } else {
            args.insert(args.begin(), cli_path());
            Outcome r = qm::test::run(args);
            status = r.status;
            out = r.out;
            err = r.err;
        }

        // THEN every file but one is copied and the result says so
        EXPECT_EQ(status, 1) << err;
        Record result = Record::parse(out);
        EXPECT_EQ(result["files_copied"], 5);
        // the ERROR line is written at every level
        const std::string error_line = "ERROR " + source + "/fails.txt: ";
        EXPECT_EQ(count_of(err, error_line), 1u) << err;
        EXPECT_EQ(count_of(err, "COPY ["), c.per_file ? 5u : 0u) << err;
        // phases as lines, the progress line, and the summary
        EXPECT_EQ(count_of(err, "COPYING\n"), c.chatter ? 1u : 0u) << err;
        EXPECT_EQ(!progress_frames(err).empty(), c.chatter) << err;
        const std::regex summary(" complete: 5 files copied, .*, 1 errors\n$");
        EXPECT_EQ(std::regex_search(err, summary), c.chatter) << err;
        if (!c.per_file && !c.chatter) {
            // nothing but the error
            EXPECT_EQ(err.rfind(error_line, 0), 0u) << err;
            EXPECT_EQ(count_of(err, "\n"), 1u) << err;
        }
        if (c.terminal) {
            // No byte of a file name can steer the terminal: the only escape
            // sequences are the progress line's own clears.
            std::string rest = err;
            for (auto at = rest.find(CLEAR); at != std::string::npos; at = rest.find(CLEAR)) rest.erase(at, 3);
            EXPECT_EQ(rest.find_first_of("\033\007\r"), std::string::npos) << rest;
            if (c.per_file) {
                EXPECT_NE(err.find("evil\\x1b[31mred\\x1b]0;pwned\\x07.txt -> "), std::string::npos) << err;
            }
        } else if (c.per_file) {
            // Scripts and logs get the name byte for byte, as before.
            EXPECT_NE(err.find("] " + source + "/" + evil + " -> "), std::string::npos) << err;
        }
    }
}

TEST_F(TerminalTest, MissingSourceIsNeverSummedUpAsComplete) {
    // GIVEN a source folder that is gone
    fs::remove_all(source);
    for (const char *operation : {"backup", "zip"}) {
        SCOPED_TRACE(operation);
        // WHEN a backup or snapshot of it runs on a terminal
        TerminalRun r = run_on_terminal(with_db({operation, "Docs", "1", root + "/dest"}), 100);
        // THEN the summary says the source was not found, and nothing says complete
        EXPECT_EQ(r.status, 1) << r.tty;
        EXPECT_NE(r.tty.find("SOURCE NOT FOUND: " + source + "; nothing was backed up\n"), std::string::npos) << r.tty;
        EXPECT_EQ(r.tty.find("complete"), std::string::npos) << r.tty;
    }
}

TEST_F(TerminalTest, SlowRunShowsPercentAndTimeLeftAndFollowsTheTerminalsWidth) {
    // GIVEN three hundred files of 64 KiB
    const std::string block(65536, 'q');
    for (int i = 0; i < 300; ++i) write_file(source + "/sub/file" + std::to_string(i) + ".bin", block);

    // WHEN the backup runs on a terminal 120 columns wide, held back by being
    // stopped 45 ms in every 50, and the terminal shrinks to 60 columns once a
    // time left is shown
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> resized_at;
    std::size_t resize_offset = 0;
    bool stopped = false;
    auto tick = [&](pid_t pid, int master, const std::string &tty) {
        const auto now = std::chrono::steady_clock::now();
        if (!resized_at && tty.find(" left  ") != std::string::npos) {
            winsize narrow{};
            narrow.ws_row = 24;
            narrow.ws_col = 60;
            ::ioctl(master, TIOCSWINSZ, &narrow);
            ::kill(pid, SIGWINCH);
            resized_at = now;
            resize_offset = tty.size();
        }
        // Held back until some frames at the new width were drawn.
        const bool hold = !resized_at || now - *resized_at < std::chrono::milliseconds(500);
        const bool stop = hold && (now - start) % std::chrono::milliseconds(50) < std::chrono::milliseconds(45);
        if (stop != stopped) ::kill(pid, stop ? SIGSTOP : SIGCONT);
        stopped = stop;
    };
    TerminalRun r = run_on_terminal(with_db({"backup", "Docs", "1", root + "/dest"}), 120, tick);

    // THEN the progress line showed the share done and the time left
    ASSERT_EQ(r.status, 0) << r.tty;
    ASSERT_TRUE(resized_at) << r.tty;
    const std::regex figures(R"(^COPYING  \d{1,3}%  \d+/300 files  .*/s  \d+:\d\d left  .*file\d+\.bin$)");
    const std::vector<std::string> before = progress_frames(r.tty.substr(0, resize_offset));
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(std::regex_search(before.back(), figures)) << before.back();
    bool wide = false;
    for (const std::string &frame : before) {
        EXPECT_LE(qm::cli::columns(frame), 119u) << frame;
        wide = wide || qm::cli::columns(frame) > 59;
    }
    EXPECT_TRUE(wide);
    // and after the resize (past the frames already on their way) it fits the new width
    const std::vector<std::string> after = progress_frames(r.tty.substr(resize_offset));
    ASSERT_GT(after.size(), 2u) << r.tty.substr(resize_offset);
    for (std::size_t i = 2; i < after.size(); ++i) EXPECT_LE(qm::cli::columns(after[i]), 59u) << after[i];
}

TEST_F(TerminalTest, SignalAfterTheLastFileLeavesTheExitStatusToTheResult) {
    // GIVEN a set whose name makes the run report larger than a 4 KiB pipe
    const std::string name(10000, 'N');
    ASSERT_EQ(cli({"set", "create", name}).status, 0);
    ASSERT_EQ(cli({"source", "add", name, source}).status, 0);
    write_file(source + "/a.txt", "a");

    // WHEN the result is being written (the run is over) and SIGTERM arrives
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(out[0], F_SETPIPE_SZ, 4096), 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root + "/err.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = with_db({"backup", name, "2", root + "/dest"});
    args.insert(args.begin(), cli_path());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // A full pipe means the program is blocked inside the result's write.
    int queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (queued < 4096 && std::chrono::steady_clock::now() < deadline) {
        ::usleep(2000);
        ::ioctl(out[0], FIONREAD, &queued);
    }
    ASSERT_EQ(queued, 4096);
    ::kill(pid, SIGTERM);
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);

    // THEN the whole result arrives and the exit status is the result's
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    Record result = Record::parse(text);
    EXPECT_EQ(result["cancelled"], false);
    EXPECT_EQ(result["files_copied"], 1);
}

}  // namespace
