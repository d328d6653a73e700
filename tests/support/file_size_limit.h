// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a write in a child process whose files may not grow past a few bytes
// (RLIMIT_FSIZE), so a test can make any file writer fail part-way without a
// full disk.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace qm::test {

// The message of the exception `write` threw in the child, "" when it threw
// nothing, or a text starting with "child" when the child itself failed.
inline std::string failure_under_size_limit(rlim_t limit, const std::function<void()> &write) {
    int fds[2];
    if (::pipe(fds) != 0) return "child: no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "child: no fork";
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of being killed
        const rlimit rl{limit, limit};
        std::string message;
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) message = "child: no limit";
        else {
            try {
                write();
            } catch (const std::exception &e) {
                message = e.what();
            }
        }
        if (::write(fds[1], message.data(), message.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string message;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child: ended abnormally";
    return message;
}

}  // namespace qm::test
