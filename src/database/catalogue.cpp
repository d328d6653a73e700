// SPDX-License-Identifier: GPL-3.0-or-later
#include "database/catalogue.h"

#include "database/sqlite.h"

namespace qm {

namespace {

// Takes the first row, or nothing when the query matched none.
std::optional<Record> first(std::vector<Record> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace

// Matches only a source that belongs to the given set and is enabled.
std::optional<Record> enabled_source(DatabaseManager &db, std::int64_t set_id, std::int64_t source_id) {
    return first(sql::query(sql::connection(db),
                            "SELECT id, backup_set_id, source_path, label, enabled FROM sources "
                            "WHERE id = ? AND backup_set_id = ? AND enabled = 1",
                            source_id, set_id));
}

std::optional<Record> source_path_in_set(DatabaseManager &db, std::int64_t set_id, std::int64_t source_id) {
    return first(sql::query(sql::connection(db), "SELECT source_path FROM sources WHERE id = ? AND backup_set_id = ?",
                            source_id, set_id));
}

bool source_exists(DatabaseManager &db, std::int64_t source_id) {
    return !sql::query(sql::connection(db), "SELECT id FROM sources WHERE id=?", source_id).empty();
}

bool exclusion_exists(DatabaseManager &db, std::int64_t exclusion_id) {
    return !sql::query(sql::connection(db), "SELECT id FROM exclusions WHERE id=?", exclusion_id).empty();
}

// The rowid of the most recent insert on this connection, so it must follow that insert with no
// other insert in between.
std::int64_t last_insert_id(DatabaseManager &db) { return sqlite3_last_insert_rowid(sql::connection(db)); }

void remove_setting(DatabaseManager &db, const std::string &key) {
    sql::Statement(sql::connection(db), "DELETE FROM settings WHERE key = ?").bind(1, key).run();
}

std::vector<Record> settings_rows(DatabaseManager &db) {
    return sql::query(sql::connection(db), "SELECT * FROM settings");
}

// The highest id is taken as the latest schedule.
std::optional<Record> latest_schedule(DatabaseManager &db, std::int64_t set_id) {
    return first(sql::query(sql::connection(db),
                            "SELECT mode, frequency, time_of_day, enabled FROM schedules "
                            "WHERE backup_set_id=? ORDER BY id DESC LIMIT 1",
                            set_id));
}

void replace_schedule(DatabaseManager &db, std::int64_t set_id, const std::string &mode, const std::string &frequency,
                      const std::string &time_of_day, bool enabled) {
    sqlite3 *conn = sql::connection(db);
    // Delete and insert commit together, so a set is never left with zero schedules or two.
    sql::Transaction transaction(conn);
    sql::Statement(conn, "DELETE FROM schedules WHERE backup_set_id = ?").bind(1, set_id).run();
    sql::Statement(conn,
                   "INSERT INTO schedules (backup_set_id, mode, frequency, time_of_day, enabled) "
                   "VALUES (?, ?, ?, ?, ?)")
        .bind(1, set_id)
        .bind(2, mode)
        .bind(3, frequency)
        .bind(4, time_of_day)
        .bind(5, enabled ? 1 : 0)
        .run();
    transaction.commit();
}

// Probes for the write lock: BEGIN IMMEDIATE takes it, waiting at most timeout_ms, and it is
// rolled back at once if it was acquired.
bool write_lock_free(DatabaseManager &db, int timeout_ms) {
    sqlite3 *conn = sql::connection(db);
    sqlite3_busy_timeout(conn, timeout_ms);
    const int rc = sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // The usual timeout is restored before the result is examined, so it is restored on every
    // path.
    sqlite3_busy_timeout(conn, db.busy_timeout_ms);
    if (rc == SQLITE_OK) {
        sql::exec(conn, "ROLLBACK");
        return true;
    }
    // Extended result codes are masked down to their primary code. Busy or locked means the lock
    // is held and yields false; any other error throws.
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) sql::throw_error(conn);
    return false;
}

// Wraps the message with SQLITE_BUSY as the code.
DatabaseError catalogue_busy_error(const std::string &message) { return DatabaseError(SQLITE_BUSY, message); }

}  // namespace qm
