// SPDX-License-Identifier: GPL-3.0-or-later
// Running programs from tests: an argument list (never a shell), standard
// input from /dev/null, standard output and error collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace qm::test {

struct Outcome {
    int status = -1;  // exit status, 128 + signal, or -1 when killed at its time limit
    std::string out;
    std::string err;
};

// A started program with its standard output and error on pipes.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

// Where a started program's standard output and error go instead of a pipe
// back to the test: a file opened by name, or a descriptor of the test's
// (a terminal's slave side, say).
struct Streams {
    std::string out_file = {};
    std::string err_file = {};
    int err_fd = -1;
};

// args[0] is looked up on PATH unless it holds a '/'. Throws when the
// program cannot be started. A stream sent elsewhere has no pipe: its
// descriptor in the Child is -1.
inline Child spawn(const std::vector<std::string> &args, const std::string &cwd = {}, const Streams &streams = {}) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool out_piped = streams.out_file.empty();
    const bool err_piped = streams.err_file.empty() && streams.err_fd < 0;
    if ((out_piped && ::pipe2(out, O_CLOEXEC) != 0) || (err_piped && ::pipe2(err, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_piped) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.out_file.c_str(), O_WRONLY | O_CREAT, 0600);
    if (err_piped) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    else if (streams.err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err_fd, STDERR_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, streams.err_file.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    const int rc = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out[1], err[1]})
        if (fd >= 0) ::close(fd);
    if (rc != 0) {
        for (int fd : {out[0], err[0]})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot start " + args.at(0));
    }
    child.out_fd = out[0];
    child.err_fd = err[0];
    return child;
}

// Called while a child runs, every few milliseconds, with what it has
// written so far.
using Tick = std::function<void(pid_t, const Outcome &so_far)>;

// Reads both pipes to their end, then reaps the child. With a limit, a child
// still running after it is killed and reported with status -1, so a blocked
// run fails its test instead of hanging the suite.
inline Outcome finish(Child child, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                      const Tick &tick = {}) {
    Outcome run;
    pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    bool killed = false;
    int open = (child.out_fd >= 0) + (child.err_fd >= 0);
    char buf[65536];
    while (open > 0) {
        int wait_ms = tick ? 5 : -1;
        if (limit) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 && !killed) {
                ::kill(child.pid, SIGKILL);
                killed = true;
            }
            if (!tick) wait_ms = killed ? 1000 : static_cast<int>(std::max<long>(1, left.count()));
        }
        if (::poll(fds, 2, wait_ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {  // a terminal reads EIO once the program has ended
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (tick && open > 0) tick(child.pid, run);
    }
    ::kill(child.pid, SIGCONT);  // a child a tick stopped cannot end
    int wstatus = 0;
    ::waitpid(child.pid, &wstatus, 0);
    run.status = killed ? -1 : WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

inline Outcome run(const std::vector<std::string> &args, const std::string &cwd = {},
                   std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    return finish(spawn(args, cwd), limit);
}

// The quillmere-cli under test: QM_BIN_DIR, or the current folder.
inline std::string cli_path() {
    const char *bin = std::getenv("QM_BIN_DIR");
    return std::string(bin ? bin : ".") + "/quillmere-cli";
}

// quillmere-cli with these arguments.
inline std::vector<std::string> cli_args(const std::vector<std::string> &args) {
    std::vector<std::string> argv{cli_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

inline Child spawn_cli(const std::vector<std::string> &args, const std::string &cwd = {},
                       const Streams &streams = {}) {
    return spawn(cli_args(args), cwd, streams);
}

inline Outcome run_cli(const std::vector<std::string> &args, const std::string &cwd = {},
                       std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    return finish(spawn_cli(args, cwd), limit);
}

// The Python interpreter itself, found once (wrappers on PATH can take
// seconds to start); empty when there is none.
inline const std::string &python() {
    static const std::string exe = [] {
        if (::access("/usr/bin/python3", X_OK) == 0) return std::string("/usr/bin/python3");
        try {
            Outcome r = run({"python3", "-c", "import sys, zipfile; print(sys.executable)"});
            while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
            return r.status == 0 ? r.out : std::string();
        } catch (const std::exception &) {
            return std::string();
        }
    }();
    return exe;
}

}  // namespace qm::test
