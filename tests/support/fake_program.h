// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-ins for the system tools the program runs: a shell script written
// into a folder that goes first on PATH, so the program finds it instead of
// the real tool.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qm::test {

// Writes {folder}/{name} with the script's text, makes it executable and
// puts `folder` first on PATH (once). Returns the script's path.
inline std::string install_fake_program(const std::string &folder, const std::string &name,
                                        const std::string &script_text) {
    const std::string script = folder + "/" + name;
    {
        std::ofstream sh(script, std::ios::binary | std::ios::trunc);
        sh << script_text;
        if (!sh) throw std::runtime_error("cannot write " + script);
    }
    if (::chmod(script.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + script);
    const char *old = std::getenv("PATH");
    const std::string path = old ? old : "";
    if (path.rfind(folder + ":", 0) != 0 && path != folder)
        ::setenv("PATH", (path.empty() ? folder : folder + ":" + path).c_str(), 1);
    return script;
}

}  // namespace qm::test
