// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/time_text.h"

#include <cstdio>

namespace qm {

// tm_gmtoff is seconds east of UTC; -12600 gives "-03:30", and leftover seconds are dropped by the
// integer division.
std::string utc_offset_text(const std::tm &local) {
    long offset = local.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char zone[40];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    return zone;
}

}  // namespace qm
