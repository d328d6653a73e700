// SPDX-License-Identifier: GPL-3.0-or-later
// Usage texts: the whole program's and one per command or command group.
#pragma once

#include <string>
#include <vector>

namespace qm::cli {

std::string main_help();
// Help for the command (or group) that the words start with; the main help
// when they name none.
std::string command_help(const std::vector<std::string> &words);
std::string version_text();

}  // namespace qm::cli
