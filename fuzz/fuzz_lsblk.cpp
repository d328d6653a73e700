// SPDX-License-Identifier: GPL-3.0-or-later
// lsblk's JSON reader: any output must parse without a crash into records
// that keep the listing's promises (a non-empty UUID and mount point), and a
// label of arbitrary bytes inside a well-formed listing must come back byte
// for byte, as lsblk printed it.
#include <string>

#include "core/system/devices.h"
#include "fuzz_util.h"

namespace {

// A JSON string literal holding the bytes as they are, escaping only what
// JSON requires; bytes that are not UTF-8 stay raw, as lsblk prints them.
std::string raw_literal(const std::string &bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    for (const qm::Device &d : qm::parse_lsblk_json(text)) {
        if (d.uuid.empty()) fuzz::fail("a device without a UUID was listed", text);
        if (d.mount.empty()) fuzz::fail("a device without a mount point was listed", text);
    }

    // The input as a label (and, reversed, as a mount point) of one device.
    std::string mount(text.rbegin(), text.rend());
    const std::string doc = R"({"blockdevices": [{"name": "sdz1", "uuid": "U-1", "label": )" + raw_literal(text) +
                            R"(, "mountpoints": [null, "", )" + raw_literal(mount) +
                            R"(], "rm": true, "type": "part", "children": null}]})";
    const auto devices = qm::parse_lsblk_json(doc);
    if (mount.empty()) {
        if (!devices.empty()) fuzz::fail("a device with only empty mount points was listed", doc);
        return 0;
    }
    if (devices.size() != 1) fuzz::fail("one device expected", doc);
    const qm::Device &d = devices.front();
    if (d.uuid != "U-1" || !d.removable) fuzz::fail("uuid or removable flag changed", doc);
    if (d.label != text) fuzz::fail("label not kept byte for byte", doc);
    if (d.mount != mount) fuzz::fail("mount point not kept byte for byte", doc);
    return 0;
}
