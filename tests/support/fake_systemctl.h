// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for systemctl: a script first on PATH that records every call
// (one line of arguments each) and keeps the set of enabled units in a file
// beside itself, so `enable`, `disable`, `is-enabled` answer as a user
// manager would. With `manager` false it answers as systemctl does when no
// user manager runs: "offline" and status 1.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_program.h"

namespace qm::test {

inline std::string write_fake_systemctl(const std::string &folder, bool manager = true,
                                        const std::string &next_elapse = "Wed 2030-01-02 02:00:00 UTC") {
    std::ostringstream sh;
    sh << "#!/bin/sh\n"
          "here=\"${0%/*}\"\n"
          "echo \"$*\" >> \"$here/systemctl.calls\"\n"
          "touch \"$here/systemctl.enabled\"\n"
          "[ \"$1\" = --user ] || exit 64\n"
          "shift\n";
    if (!manager) {
        sh << "[ \"$1\" = is-system-running ] && echo offline\n"
              "echo 'Failed to connect to bus: No such file or directory' >&2\n"
              "exit 1\n";
    } else {
        sh << "case \"$1\" in\n"
              "is-system-running) echo running ;;\n"
              "daemon-reload) ;;\n"
              "enable) shift; [ \"$1\" = --now ] && shift\n"
              "  for u in \"$@\"; do echo \"$u\" >> \"$here/systemctl.enabled\"; done ;;\n"
              "disable) shift; [ \"$1\" = --now ] && shift\n"
              "  for u in \"$@\"; do grep -vxF \"$u\" \"$here/systemctl.enabled\" > \"$here/e.tmp\";\n"
              "    mv \"$here/e.tmp\" \"$here/systemctl.enabled\"; done ;;\n"
              "is-enabled) if grep -qxF \"$2\" \"$here/systemctl.enabled\"; then echo enabled;\n"
              "  else echo disabled; exit 1; fi ;;\n"
              "show) echo '"
           << next_elapse
           << "' ;;\n"
              "*) exit 1 ;;\n"
              "esac\n"
              "exit 0\n";
    }
    return install_fake_program(folder, "systemctl", sh.str());
}

// The calls since the last clear, one string of arguments each.
inline std::vector<std::string> fake_systemctl_calls(const std::string &folder) {
    std::ifstream in(folder + "/systemctl.calls", std::ios::binary);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

inline void clear_fake_systemctl_calls(const std::string &folder) {
    std::ofstream(folder + "/systemctl.calls", std::ios::binary | std::ios::trunc);
}

}  // namespace qm::test
