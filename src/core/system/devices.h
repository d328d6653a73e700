// SPDX-License-Identifier: GPL-3.0-or-later
// Mounted block devices with a filesystem UUID (from lsblk), the device under a
// path, and re-locating a saved destination when its drive comes back under
// another mount point. Nothing is cached; every call asks lsblk again.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/record.h"

namespace qm {

struct Device {
    std::string uuid;
    std::string label;
    std::string mount;
    bool removable = false;

    Record to_record() const;  // uuid, label, mount, removable
};

// One record per mount point, depth first in lsblk's order; empty when lsblk
// is missing, fails or prints something unreadable.
std::vector<Device> mounted_devices();

// Parses lsblk's JSON output (exposed for tests and fuzzing); empty on garbage.
std::vector<Device> parse_lsblk_json(const std::string &text);

std::optional<Device> device_for_path(const std::string &path);

// (directory to use now, device found); both absent when the device is gone.
std::pair<std::optional<std::string>, std::optional<Device>> resolve_saved_destination(
    const std::string &saved_path, const std::string &saved_uuid, const std::string &saved_mount);

}  // namespace qm
