// SPDX-License-Identifier: GPL-3.0-or-later
// One-line JSON for event streams: the same escapes and number forms as the
// program's JSON text (plain ASCII, \udcXX for undecodable bytes, keys in
// record order), with ", " and ": " as the only separators and no line break.
#pragma once

#include <string>

#include "common/record.h"

namespace qm::cli {

std::string to_json_line(const Record &value);

}  // namespace qm::cli
