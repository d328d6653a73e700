// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/destinations.h"

#include "common/record_fields.h"
#include "core/system/devices.h"

namespace qm {

// Without a device under the path only the path is stored; otherwise the device's uuid, label and
// mount go with it, and the console line names the label, or the uuid when the label is empty.
std::string save_destination(DatabaseManager &db, std::int64_t set_id, const std::string &path) {
    const std::optional<Device> device = device_for_path(path);
    if (!device) {
        db.set_destination(set_id, path);
        return "Saved destination: " + path;
    }
    db.set_destination(set_id, path, device->uuid, device->label, device->mount);
    const std::string &name = device->label.empty() ? device->uuid : device->label;
    return "Saved destination: " + path + "  [device " + name + "]";
}

std::optional<SavedDestination> load_saved_destination(DatabaseManager &db, std::int64_t set_id) {
    const std::optional<Record> row = db.backup_set(set_id);
    if (!row) return std::nullopt;
    SavedDestination out;
    out.saved_path = text_field(*row, "destination_path");
    if (out.saved_path.empty()) return std::nullopt;

    const std::string uuid = text_field(*row, "device_uuid");
    const std::string label = text_field(*row, "device_label");
    const std::string mount = text_field(*row, "device_mount");
    // Only the stored uuid and mount take part in finding the destination again; the stored label
    // is used only when the old device texts are written back.
    auto [resolved, device] = resolve_saved_destination(out.saved_path, uuid, mount);
    out.resolved = resolved;
    // Nothing is written when the destination is not found or is found at the saved path; a
    // rewrite prefers the device just found and otherwise keeps the stored texts.
    if (resolved && *resolved != out.saved_path) {
        // The drive came back under another mount point: remember where it is now.
        if (device)
            db.set_destination(set_id, *resolved, device->uuid, device->label, device->mount);
        else
            db.set_destination(set_id, *resolved, uuid, label, mount);
        out.rewritten = true;
    }
    return out;
}

}  // namespace qm
