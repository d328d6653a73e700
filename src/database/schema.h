// SPDX-License-Identifier: GPL-3.0-or-later
// The catalogue's schema script, run on every open.
#pragma once

namespace qm {

extern const char *const SCHEMA;

}  // namespace qm
