// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a piece of a test as the unprivileged user 65534, in a child process:
// root reads and writes everywhere, so checks that depend on permissions
// need an ordinary user.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace qm::test {

constexpr uid_t NOBODY = 65534;

// The lines fn returns, run in a child that has dropped to uid and gid 65534
// when the tests run as root. An exception of fn comes back as the line
// "threw {what}"; a child that fails otherwise as the one line "child failed".
inline std::vector<std::string> lines_as_nobody(const std::function<std::vector<std::string>()> &fn) {
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            ::_exit(2);
        std::string out;
        try {
            for (const auto &line : fn()) out += line + "\n";
        } catch (const std::exception &e) {
            out += std::string("threw ") + e.what() + "\n";
        }
        if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
    std::vector<std::string> lines;
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace qm::test
