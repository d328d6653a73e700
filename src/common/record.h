// The key-ordered record that crosses layer boundaries: scan items, events,
// results, run reports, device records and catalogue rows. Keys keep their
// insertion order; texts are byte strings and may hold non-UTF-8 file names.
#pragma once

#include <nlohmann/json.hpp>

namespace qm {

using Record = nlohmann::ordered_json;

}  // namespace qm
