// SPDX-License-Identifier: GPL-3.0-or-later
// Local times as people and the catalogue read them.
#pragma once

#include <ctime>
#include <string>

namespace qm {

// The offset of a local time from UTC as "+HH:MM" or "-HH:MM" (seconds of a
// historical offset dropped; "+00:00" rather than "Z" at UTC).
std::string utc_offset_text(const std::tm &local);

}  // namespace qm
