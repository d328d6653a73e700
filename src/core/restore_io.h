// File work shared by verify and restore: folders entered below a base
// through descriptors without following links, and restored files written
// through a partial file and a rename.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/engine_internal.h"

namespace qm::engine {

// Opens a folder the user named (links followed there) as a base for walks.
// Throws SystemError naming the path.
UniqueFd open_base_folder(const std::string &path);

// The folder `relative` (components joined by "/", may be empty) below the
// open folder `base`, entered one component at a time with O_NOFOLLOW: a link
// or a file in place of a folder fails with ELOOP/ENOTDIR. With `create`,
// missing folders are made (mode 0777 less umask). Throws SystemError naming
// `shown` joined with the component that failed.
UniqueFd open_folder_below(int base, std::string_view relative, bool create, const std::string &shown);

// The last folder reached below one base, kept open: files come folder by
// folder, so most need no walk at all.
class FolderWalker {
public:
    FolderWalker(int base, std::string shown) : base_(base), shown_(std::move(shown)) {}
    int folder(std::string_view relative, bool create);

private:
    int base_;
    std::string shown_;
    std::string relative_;
    bool have_ = false;
    UniqueFd fd_;
};

// Splits "a/b/c.txt" into "a/b" and "c.txt".
inline std::pair<std::string_view, std::string_view> split_relative(std::string_view relative) {
    const auto slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

}  // namespace qm::engine
