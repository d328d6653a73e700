// SPDX-License-Identifier: GPL-3.0-or-later
// Saving a set's destination together with the device under it, and finding
// that destination again when the set is loaded. The window and the CLI both
// call these, so the two front ends store and rewrite destinations alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/manager.h"

namespace qm {

// Stores the path with the uuid, label and mount of the device under it (empty
// texts when none) and returns the console line: "Saved destination: {path}",
// or "Saved destination: {path}  [device {name}]" with the label, or the uuid
// when the label is empty.
std::string save_destination(DatabaseManager &db, std::int64_t set_id, const std::string &path);

struct SavedDestination {
    std::string saved_path;               // destination_path as stored before this call
    std::optional<std::string> resolved;  // nullopt: the saved device is not mounted
    bool rewritten = false;               // the resolved path was stored in place of the saved one
};

// nullopt when the set (or its destination_path) is missing or empty. A
// destination found under another mount point is stored back, without a
// console line; an absent `resolved` stands for
// "BACKUP DEVICE NOT FOUND for saved configuration".
std::optional<SavedDestination> load_saved_destination(DatabaseManager &db, std::int64_t set_id);

}  // namespace qm
