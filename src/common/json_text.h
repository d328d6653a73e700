// SPDX-License-Identifier: GPL-3.0-or-later
// The one JSON text form the program writes: keys in record order, two-space
// indent, plain ASCII with \u escapes, shortest round-trip reals, no final
// line break. Bytes that are not valid UTF-8 are kept as \udcXX escapes.
#pragma once

#include <string>
#include <string_view>

#include "common/partial_file.h"
#include "common/record.h"

namespace qm {

std::string to_json_text(const Record &value);

// Appends one string literal (with quotes) in the rules above.
void append_json_string(std::string &out, std::string_view text);

// Writes the JSON text to path, replacing an existing file; throws SystemError.
void write_json_file(const std::string &path, const Record &value);

}  // namespace qm
