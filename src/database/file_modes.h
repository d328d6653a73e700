// SPDX-License-Identifier: GPL-3.0-or-later
// Mode bits and owner of source files whose copies sit on a drive that keeps
// neither (exFAT, FAT, some network shares, which show every file with one
// made-up mode and owner). The catalogue keeps them in a table of their own,
// `file_modes`, made when first needed, so that a restore gives them back
// instead of the drive's inventions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include <memory>

#include "database/manager.h"

namespace qm {

namespace sql {
class Statement;
}

struct FileMode {
    mode_t mode = 0;  // the twelve permission bits
    uid_t uid = 0;
    gid_t gid = 0;
};

// The rows of one source, read and written in the caller's transaction.
class FileModes {
public:
    FileModes(DatabaseManager &db, std::int64_t source_id);
    ~FileModes();
    FileModes(const FileModes &) = delete;
    FileModes &operator=(const FileModes &) = delete;

    // True when the source has any row: only then has a copy that lands on
    // a drive keeping its mode a row to drop.
    bool any() const { return any_; }
    // Notes the mode a copy's drive could not keep.
    void keep(std::string_view relative_path, const FileMode &mode);
    // Drops the row of a copy whose drive kept its mode (a no-op without rows).
    void drop(std::string_view relative_path);
    std::optional<FileMode> find(std::string_view relative_path);

private:
    sqlite3 *conn_;
    std::int64_t source_id_;
    bool table_ = false, any_ = false;
    std::unique_ptr<sql::Statement> upsert_, erase_, select_;
};

}  // namespace qm
