// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/system/process.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fs.h"

// Passed to posix_spawnp below so the child gets this process's environment.
extern char **environ;

namespace qm {

namespace {

// Reads both pipes until both are closed: reading one to its end first
// could leave the program blocked on a full other one.
void drain(fs::Pipe &out, fs::Pipe *err, ProcessResult &result) {
    // When standard error is not captured, the second slot holds -1, which poll ignores, so only
    // standard output is watched.
    pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err ? err->read.get() : -1, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    // Counts the pipes still open; the loop ends once each one has reached end of file or a read
    // error.
    int open = err ? 2 : 1;
    char buf[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A bare POLLHUP also leads to a read, which returns 0 and closes the slot; this is
            // how end of file is seen once the child has exited.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          const ProcessOptions &options) {
    ProcessResult result;
    fs::Pipe out = fs::open_pipe();
    // Returning here leaves status at -1, the "could not be started" value.
    if (!out.read) return result;
    fs::Pipe err;
    if (options.capture_err) {
        err = fs::open_pipe();
        if (!err.read) return result;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return result;
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    if (options.capture_err) posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    // The child reads /dev/null, so it never waits for input from us.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // argv[0] is the program name followed by the arguments; `copy` owns the strings because
    // posix_spawnp takes non-const char pointers.
    std::vector<std::string> copy{program};
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copies of the write ends must close, even when spawning failed: otherwise the read ends
    // never reach end of file and drain blocks forever.
    out.write.reset();
    err.write.reset();
    if (rc != 0) return result;
    // Drain before waitpid: a child that fills a pipe nobody reads would never exit.
    drain(out, options.capture_err ? &err : nullptr, result);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    // Example: a child killed by signal 9 reports 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace qm
