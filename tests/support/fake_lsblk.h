// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for lsblk: a small executable script placed first on PATH that
// prints canned JSON (or fails), so device tests never depend on the machine's
// real disks. Each call records the arguments it was given beside itself.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/fake_program.h"

namespace qm::test {

// Writes {folder}/lsblk, which prints `output` byte for byte and exits with
// `exit_code`, and puts `folder` first on PATH (once). Calling it again with
// the same folder replaces what the script prints. Returns the script path.
inline std::string write_fake_lsblk(const std::string &folder, const std::string &output, int exit_code = 0) {
    {
        std::ofstream data(folder + "/lsblk.out", std::ios::binary | std::ios::trunc);
        data << output;
        if (!data) throw std::runtime_error("cannot write " + folder + "/lsblk.out");
    }
    return install_fake_program(folder, "lsblk",
                                "#!/bin/sh\n"
                                "here=\"${0%/*}\"\n"
                                "printf '%s\\n' \"$@\" > \"$here/lsblk.args\"\n"
                                "cat \"$here/lsblk.out\"\n"
                                "exit " +
                                    std::to_string(exit_code) + "\n");
}

// The arguments of the last run of the fake, one per line.
inline std::string fake_lsblk_args(const std::string &folder) {
    std::ifstream in(folder + "/lsblk.args", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qm::test
