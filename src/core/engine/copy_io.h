// SPDX-License-Identifier: GPL-3.0-or-later
// Reaching and reading the backup's copies, for verify and restore: the
// destination opened, the folders below it (and below a restore target)
// entered through the shared walk of common/fs with the same descriptors and
// refusals as the backup's own, and a copy read chunk by chunk.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "common/fs.h"
#include "core/engine/engine_internal.h"

namespace qm::engine {

// The backup destination of a verify or restore, opened (links followed
// there: the user named it); a RequestError naming it when it cannot be.
inline UniqueFd open_destination(const std::string &path) {
    try {
        return fs::open_folder(path);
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

// Reads up to `size` bytes of a copy (or of a file compared with one); 0 at
// its end, and a signal is no failure. Throws SystemError naming `shown`.
inline std::size_t read_chunk(int fd, char *buffer, std::size_t size, const std::string &shown) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_errno(shown);
    }
}

}  // namespace qm::engine
