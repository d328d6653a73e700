// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/paths.h"

#include <vector>

namespace qm {

bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

// Splits on runs of "/", drops empty and "." parts and joins the rest with one "/"; ".." is copied
// as text, never resolved. Example: "a//./b/" gives "a/b", "/" stays "/", and "" or "./" gives
// ".".
std::string normal_path(std::string_view path) {
    std::string out;
    bool absolute = is_absolute(path);
    if (absolute) out = "/";
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            // Skips the separator right after the leading "/" of an absolute path, so "/x" never
            // becomes "//x".
            if (!out.empty() && out.back() != '/') out += '/';
            out.append(part);
        }
        i = j;
    }
    return out.empty() ? "." : out;
}

// The normal form drops a trailing slash first, so "/a/b/" gives "b"; a path with no slash is its
// own last component.
std::string last_component(std::string_view path) {
    std::string n = normal_path(path);
    if (n == "/" || n == ".") return {};
    auto slash = n.rfind('/');
    return slash == std::string::npos ? n : n.substr(slash + 1);
}

std::string parent_path(std::string_view path) {
    std::string n = normal_path(path);
    if (n == "/" || n == ".") return n;
    auto slash = n.rfind('/');
    if (slash == std::string::npos) return ".";
    // A last slash at index 0 means a child of the root: "/x" has parent "/".
    if (slash == 0) return "/";
    return n.substr(0, slash);
}

std::string join_path(std::string_view base, std::string_view rest) {
    if (is_absolute(rest)) return std::string(rest);
    // An empty base gives rest unchanged rather than "/rest"; neither side is normalised.
    if (base.empty()) return std::string(rest);
    std::string out(base);
    if (out.back() != '/') out += '/';
    out.append(rest);
    return out;
}

}  // namespace qm
