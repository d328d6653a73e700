// SPDX-License-Identifier: GPL-3.0-or-later
// Running another program: from an argument list, never through a shell,
// with its output captured and its exit status told.
#pragma once

#include <string>
#include <vector>

namespace qm {

struct ProcessResult {
    int status = -1;  // exit status; 128 + the signal when killed; -1: the program could not be started
    std::string out;
    std::string err;  // empty when not captured
};

struct ProcessOptions {
    // Standard error captured into `err`; otherwise it goes where ours goes.
    bool capture_err = true;
};

// Runs `program` (found on PATH) with `args`, its standard input empty, and
// waits for it to end.
ProcessResult run_process(const std::string &program, const std::vector<std::string> &args,
                          const ProcessOptions &options = {});

}  // namespace qm
