// SPDX-License-Identifier: GPL-3.0-or-later
#include "database/file_modes.h"

#include "database/sqlite.h"

namespace qm {

namespace {

// Looks the table up in sqlite_master rather than creating it, so constructing a FileModes never
// writes; the table is made only when keep first needs a row.
bool table_exists(sqlite3 *conn) {
    sql::Statement q(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'file_modes'");
    return q.step();
}

}  // namespace

FileModes::FileModes(DatabaseManager &db, std::int64_t source_id)
    : conn_(sql::connection(db)), source_id_(source_id) {
    // table_ and any_ are learned once here and then kept up to date by keep alone; without the
    // table both stay false and the lookup below is skipped.
    table_ = table_exists(conn_);
    if (!table_) return;
    sql::Statement q(conn_, "SELECT 1 FROM file_modes WHERE source_id = ? LIMIT 1");
    q.bind(1, source_id_);
    // LIMIT 1 is enough because only the presence of some row for this source matters, not how
    // many there are.
    any_ = q.step();
}

FileModes::~FileModes() = default;

void FileModes::keep(std::string_view relative_path, const FileMode &mode) {
    // IF NOT EXISTS keeps this harmless when another FileModes on the same connection has made the
    // table since this one was constructed.
    if (!table_) {
        sql::exec(conn_,
                  "CREATE TABLE IF NOT EXISTS file_modes ("
                  "source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE, "
                  "relative_path TEXT NOT NULL, mode INTEGER NOT NULL, uid INTEGER NOT NULL, "
                  "gid INTEGER NOT NULL, PRIMARY KEY (source_id, relative_path))");
        table_ = true;
    }
    if (!upsert_)
        upsert_ = std::make_unique<sql::Statement>(
            conn_, "INSERT INTO file_modes (source_id, relative_path, mode, uid, gid) VALUES (?, ?, ?, ?, ?) "
                   "ON CONFLICT (source_id, relative_path) DO UPDATE SET mode = excluded.mode, "
                   "uid = excluded.uid, gid = excluded.gid");
    upsert_->reset();
    // All five parameters are bound again on every call. Only the permission bits are stored: a
    // regular file's mode 0100644 is kept as 0644.
    upsert_->bind(1, source_id_)
        .bind(2, relative_path)
        .bind(3, static_cast<std::int64_t>(mode.mode & 07777))
        .bind(4, static_cast<std::int64_t>(mode.uid))
        .bind(5, static_cast<std::int64_t>(mode.gid));
    upsert_->run();
    // From here on, drop and find query the table for this source instead of returning at once.
    any_ = true;
}

void FileModes::drop(std::string_view relative_path) {
    // Without rows the table may not even exist, so the delete is neither prepared nor run.
    if (!any_) return;
    if (!erase_)
        erase_ = std::make_unique<sql::Statement>(conn_,
                                                  "DELETE FROM file_modes WHERE source_id = ? AND relative_path = ?");
    erase_->reset();
    erase_->bind(1, source_id_).bind(2, relative_path);
    erase_->run();
}

std::optional<FileMode> FileModes::find(std::string_view relative_path) {
    // The same shortcut as drop: a source without rows never prepares a select against a table the
    // catalogue may lack.
    if (!any_) return std::nullopt;
    if (!select_)
        select_ = std::make_unique<sql::Statement>(
            conn_, "SELECT mode, uid, gid FROM file_modes WHERE source_id = ? AND relative_path = ?");
    select_->reset();
    select_->bind(1, source_id_).bind(2, relative_path);
    if (!select_->step()) return std::nullopt;
    FileMode m;
    // Masked again on reading, so a row not written through keep still yields only permission
    // bits.
    m.mode = static_cast<mode_t>(select_->int_at(0)) & 07777;
    m.uid = static_cast<uid_t>(select_->int_at(1));
    m.gid = static_cast<gid_t>(select_->int_at(2));
    // Reset after the row is read, so the statement does not stay in the middle of a read until
    // its next use.
    select_->reset();
    return m;
}

}  // namespace qm
