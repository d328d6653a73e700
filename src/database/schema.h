// The catalogue's schema script, run on every open.
#pragma once

namespace qm {

extern const char *const SCHEMA;

}  // namespace qm
