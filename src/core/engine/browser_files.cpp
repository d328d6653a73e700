// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/browser_files.h"

#include <algorithm>

#include <sys/stat.h>

#include <QList>
#include <QString>

#include "common/paths.h"
#include "common/utf8.h"

namespace qm::browser {

namespace {

// Unicode lower case per code point, full mappings included (U+0130 gives two).
std::u32string lower_key(const std::string &name) {
    std::u32string out;
    for (char32_t cp : decode_utf8_escaped(name)) {
        // ASCII, most names: no QString per character.
        if (cp < 0x80) {
            out.push_back(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
            continue;
        }
        // Kept unchanged instead of being passed to Qt as a lone surrogate.
        if (cp >= 0xDC80 && cp <= 0xDCFF) {  // an undecodable byte stays itself
            out.push_back(cp);
            continue;
        }
        // A one-code-point QString is lowered, and toUcs4 returns every code point of the result.
        const QString lowered = QString::fromUcs4(&cp, 1).toLower();
        for (char32_t l : lowered.toUcs4()) out.push_back(l);
    }
    return out;
}

}  // namespace

// Builds each name's key once, then sorts indices rather than entries. The limit is applied after
// sorting, so the first `limit` entries of the sorted order are kept, not of the raw listing.
// Example: listed "b" (file), "Z" (dir), "a" (file) gives Z, a, b.
bool list_sorted(const std::string &folder, std::vector<fs::ListedEntry> &entries, std::size_t limit) {
    std::vector<fs::ListedEntry> listed;
    if (!fs::list_folder(folder, listed)) return false;
    struct Keyed {
        std::u32string key;
        std::size_t index;
    };
    std::vector<Keyed> order;
    order.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) order.push_back({lower_key(listed[i].name), i});
    std::stable_sort(order.begin(), order.end(), [&](const Keyed &a, const Keyed &b) {
        const bool a_dir = listed[a.index].is_dir, b_dir = listed[b.index].is_dir;
        // A directory sorts before a non-directory whatever their names.
        if (a_dir != b_dir) return a_dir;
        return a.key < b.key;
    });
    if (order.size() > limit) order.resize(limit);
    entries.clear();
    entries.reserve(order.size());
    // Each index appears once in `order`, so no entry is moved from twice.
    for (const Keyed &k : order) entries.push_back(std::move(listed[k.index]));
    return true;
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path that cannot be stat'ed counts as a non-folder, so its parent is returned.
std::string containing_folder(const std::string &path) { return is_directory(path) ? path : parent_path(path); }

std::string create_folder(const std::string &target, const std::string &name) {
    struct stat st {};
    // A missing or non-regular `target` is treated as a folder, and make_dirs creates it along
    // with `name`.
    const bool file = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::string path = join_path(file ? parent_path(target) : target, name);
    fs::make_dirs(path);
    return path;
}

void delete_entry(const std::string &path) { fs::remove_path(path); }

}  // namespace qm::browser
