/*
 * Opens folders below a base descriptor one component at a time, refusing links at each step.
 * open_base_folder supplies the starting descriptor and open_folder_below walks from it,
 * optionally creating what is missing. FolderWalker::folder keeps the last folder reached and
 * repeats the walk only when the requested relative folder changes.
 */
#include "core/restore_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"

namespace qm::engine {

UniqueFd open_base_folder(const std::string &path) {
    // O_PATH gives a handle that serves only as a base for the *at calls, and it needs no read
    // permission on the folder.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_errno(path);
    return fd;
}

UniqueFd open_folder_below(int base, std::string_view relative, bool create, const std::string &shown) {
    // The walk works on a duplicate, so the caller keeps ownership of base. Each intermediate
    // descriptor is closed as the walk moves past it.
    UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!current) throw_errno(shown);
    std::string reached = shown;
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string part(relative.substr(start, end - start));
        start = end + 1;
        // Empty components are skipped, so "a//b", or a path with a leading or trailing slash,
        // reaches the same folder as "a/b".
        if (part.empty()) continue;
        reached += '/';
        reached += part;
        UniqueFd next(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT && create) {
            // EEXIST is tolerated when the folder appeared between the failed open and mkdirat.
            // The reopen that follows still refuses a link.
            if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) throw_errno(reached);
            next.reset(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) {
            // A link (or a file) where a folder belongs: said plainly, never followed.
            if (errno == ELOOP || errno == ENOTDIR) throw AppError(reached + ": not a folder (a link or file stands there)");
            throw_errno(reached);
        }
        current = std::move(next);
    }
    return current;
}

int FolderWalker::folder(std::string_view relative, bool create) {
    if (have_ && relative == relative_) return fd_.get();
    // Cleared before the walk, so a throw leaves no cache pointing at the old folder.
    have_ = false;
    fd_ = open_folder_below(base_, relative, create, shown_);
    relative_.assign(relative);
    have_ = true;
    return fd_.get();
}

}  // namespace qm::engine
