// Folder lookups of verify and restore on top of the shared walk below a
// base (common/fs): the same descriptors and refusals as the backup's own.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/fs.h"
#include "core/engine/engine_internal.h"

namespace qm::engine {

// Opens a folder the user named (links followed there) as a base for walks.
// Throws SystemError naming the path.
inline UniqueFd open_base_folder(const std::string &path) { return fs::open_folder(path); }

// The backup destination of a verify or restore, opened; a RequestError
// naming it when it cannot be.
inline UniqueFd open_destination(const std::string &path) {
    try {
        return open_base_folder(path);
    } catch (const SystemError &e) {
        throw RequestError("Backup destination cannot be opened: " + std::string(e.what()));
    }
}

// The folders below one base, never through a link: a thin front of
// fs::FolderTree whose folder() throws for a missing folder too.
class FolderWalker {
public:
    explicit FolderWalker(std::string base) : tree_(std::move(base)) {}
    // Descriptor of `relative` below the base; with `create` missing folders
    // are made. Throws fs::LinkRefused or SystemError naming the folder.
    int folder(std::string_view relative, bool create) { return tree_.enter(relative, create); }
    // -1 when a folder on the way is missing.
    int find(std::string_view relative) { return tree_.find(relative); }

private:
    fs::FolderTree tree_;
};

// Splits "a/b/c.txt" into "a/b" and "c.txt".
inline std::pair<std::string_view, std::string_view> split_relative(std::string_view relative) {
    const auto slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

}  // namespace qm::engine
