// SPDX-License-Identifier: GPL-3.0-or-later
// lsblk is run directly from an argument list (never through a shell) and its
// JSON read with a real parser; mount points and labels are kept as the bytes
// lsblk printed, also when they are not valid UTF-8.
#include "core/system/devices.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "common/utf8.h"
#include "core/system/process.h"

namespace qm {

namespace {

// nlohmann's parser refuses bytes that are not UTF-8, but lsblk prints file
// names raw. Such bytes are smuggled through the parser as private-use code
// points U+10FF80..U+10FFFF and turned back afterwards. A genuine code point
// of the block U+10FF00..U+10FFFF is written as U+10FF00 and its low byte so
// the mapping stays one to one.
constexpr char32_t SMUGGLE_BASE = 0x10FF00;

std::string smuggle_bytes(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        char32_t cp;
        std::size_t n = utf8_sequence(raw, i, cp);
        if (n == 0) {
            append_utf8(out, SMUGGLE_BASE | static_cast<unsigned char>(raw[i]));
            ++i;
            continue;
        }
        if (cp >= SMUGGLE_BASE) {
            append_utf8(out, SMUGGLE_BASE);
            append_utf8(out, SMUGGLE_BASE | (cp & 0xFF));
        } else {
            out.append(raw.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string unsmuggle_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) {  // cannot come out of the parser; keep it as it is
            out += text[i++];
            continue;
        }
        i += n;
        if (cp < SMUGGLE_BASE) {
            out.append(text.substr(i - n, n));
        } else if (cp == SMUGGLE_BASE) {
            char32_t next = 0;
            std::size_t m = i < text.size() ? utf8_sequence(text, i, next) : 0;
            if (m && next >= SMUGGLE_BASE) {
                append_utf8(out, next);
                i += m;
            } else {
                append_utf8(out, cp);
            }
        } else {
            out += static_cast<char>(cp & 0xFF);
        }
    }
    return out;
}

std::string text_field(const nlohmann::json &device, const char *key) {
    auto it = device.find(key);
    if (it == device.end() || !it->is_string()) return {};
    return unsmuggle_bytes(it->get_ref<const std::string &>());
}

// Runs lsblk and returns its standard output, or nothing when it could not
// be started or did not end with status 0.
std::optional<std::string> run_lsblk() {
    ProcessOptions options;
    options.capture_err = false;  // lsblk's complaints go where ours go
    ProcessResult r = run_process("lsblk", {"-J", "-o", "NAME,UUID,LABEL,MOUNTPOINTS,RM,TYPE"}, options);
    if (r.status != 0) return std::nullopt;
    return std::move(r.out);
}

// Absolute form of a path with symbolic links, "." and ".." resolved as far
// as the path exists; components that do not exist are kept as given.
std::string resolve_path(const std::string &path) {
    std::string start = path;
    if (!is_absolute(path)) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return normal_path(path);
        start = join_path(cwd, path);
    }

    std::vector<std::string> pending;  // components still to visit, last one first
    auto push_components = [&pending](std::string_view p) {
        std::vector<std::string> parts;
        std::size_t i = 0;
        while (i <= p.size()) {
            std::size_t j = p.find('/', i);
            if (j == std::string_view::npos) j = p.size();
            if (j > i) parts.emplace_back(p.substr(i, j - i));
            i = j + 1;
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push_components(start);

    std::vector<std::string> done;
    auto joined = [&done]() {
        std::string out;
        for (const auto &c : done) out += "/" + c;
        return out.empty() ? std::string("/") : out;
    };

    int links_followed = 0;
    while (!pending.empty()) {
        std::string comp = std::move(pending.back());
        pending.pop_back();
        if (comp == ".") continue;
        if (comp == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(comp);
        std::string here = joined();
        struct stat st;
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        // A loop of links is left unresolved rather than followed forever.
        if (++links_followed > 40) continue;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) continue;
        target.resize(static_cast<std::size_t>(n));
        done.pop_back();
        if (is_absolute(target)) done.clear();
        push_components(target);
    }
    return joined();
}

// Component-wise: "/media/disk" contains "/media/disk/x" but not "/media/disk2".
// Both paths are in normal form.
bool contains(const std::string &ancestor, const std::string &path) {
    if (ancestor == "/") return is_absolute(path);
    if (path.size() < ancestor.size() || path.compare(0, ancestor.size(), ancestor) != 0) return false;
    return path.size() == ancestor.size() || path[ancestor.size()] == '/';
}

}  // namespace

Record Device::to_record() const {
    Record r = Record::object();
    r["uuid"] = uuid;
    r["label"] = label;
    r["mount"] = mount;
    r["removable"] = removable;
    return r;
}

std::vector<Device> parse_lsblk_json(const std::string &text) {
    std::vector<Device> devices;
    const nlohmann::json doc = nlohmann::json::parse(smuggle_bytes(text), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return devices;
    auto top = doc.find("blockdevices");
    if (top == doc.end() || !top->is_array()) return devices;

    // Depth first in document order without recursion, so deep garbage cannot
    // exhaust the stack: the stack holds the devices still to visit, next on top.
    std::vector<const nlohmann::json *> stack;
    for (auto it = top->rbegin(); it != top->rend(); ++it) stack.push_back(&*it);
    while (!stack.empty()) {
        const nlohmann::json &dev = *stack.back();
        stack.pop_back();
        if (!dev.is_object()) continue;

        std::vector<std::string> mounts;
        auto mp = dev.find("mountpoints");
        if (mp != dev.end() && mp->is_array()) {
            for (const auto &m : *mp) {
                if (m.is_string() && !m.get_ref<const std::string &>().empty())
                    mounts.push_back(unsmuggle_bytes(m.get_ref<const std::string &>()));
            }
        }
        std::string uuid = text_field(dev, "uuid");
        if (!uuid.empty()) {
            std::string label = text_field(dev, "label");
            auto rm = dev.find("rm");
            bool removable = rm != dev.end() && rm->is_boolean() && rm->get<bool>();
            for (auto &m : mounts) devices.push_back(Device{uuid, label, std::move(m), removable});
        }

        auto children = dev.find("children");
        if (children != dev.end() && children->is_array()) {
            for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back(&*it);
        }
    }
    return devices;
}

std::vector<Device> mounted_devices() {
    auto out = run_lsblk();
    if (!out) return {};
    return parse_lsblk_json(*out);
}

std::optional<Device> device_for_path(const std::string &path) {
    const std::string target = resolve_path(path);
    std::optional<Device> best;
    std::size_t best_score = 0;
    for (auto &dev : mounted_devices()) {
        std::string mount = resolve_path(dev.mount);
        if (!contains(mount, target)) continue;
        if (!best || mount.size() > best_score) {
            best_score = mount.size();
            best = std::move(dev);
        }
    }
    return best;
}

std::pair<std::optional<std::string>, std::optional<Device>> resolve_saved_destination(
    const std::string &saved_path, const std::string &saved_uuid, const std::string &saved_mount) {
    if (saved_uuid.empty()) {
        struct stat st;
        if (saved_path.empty() || ::stat(saved_path.c_str(), &st) != 0) return {std::nullopt, std::nullopt};
        return {saved_path, device_for_path(saved_path)};
    }

    std::optional<Device> found;
    for (auto &dev : mounted_devices()) {
        if (dev.uuid == saved_uuid) {
            found = std::move(dev);
            break;
        }
    }
    if (!found) return {std::nullopt, std::nullopt};

    // Purely textual: the old mount point may not exist any more.
    if (!saved_mount.empty()) {
        const std::string old_mount = normal_path(saved_mount);
        const std::string path = normal_path(saved_path);
        if (contains(old_mount, path)) {
            if (path.size() == old_mount.size()) return {found->mount, found};
            std::size_t cut = old_mount == "/" ? 1 : old_mount.size() + 1;
            return {join_path(found->mount, path.substr(cut)), found};
        }
    }
    return {found->mount, found};
}

}  // namespace qm
