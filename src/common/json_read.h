// SPDX-License-Identifier: GPL-3.0-or-later
// Reads back the JSON text this program writes (common/json_text.h), byte
// for byte: a lone \udcXX escape becomes the undecodable byte XX again, so a
// stored report with a non-UTF-8 file name comes back unchanged.
#pragma once

#include <string_view>

#include "common/record.h"

namespace qm {

// Parses one JSON value; keys keep their order. Accepts any standard JSON,
// plus NaN and [-]Infinity as the writer emits them. Throws AppError
// ("invalid JSON at offset N: ...") on anything else.
Record parse_json_text(std::string_view text);

}  // namespace qm
