// SPDX-License-Identifier: GPL-3.0-or-later
#include "database/manager.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/time_text.h"
#include "database/run_history.h"
#include "database/schema.h"
#include "database/sqlite.h"

namespace qm {

namespace {

// Columns that older catalogues lack; appended in this order.
constexpr std::array<const char *, 4> MIGRATED_COLUMNS = {"destination_path", "device_uuid", "device_label",
                                                          "device_mount"};

std::optional<std::string> null_if_empty(const std::string &text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Runs one write statement and commits before returning. A failure rolls back
// whatever is open on the connection, so nothing is left half-done or locked.
template <class... Args>
void write(sqlite3 *db, const char *sql_text, const Args &...args) {
    try {
        sql::Statement st(db, sql_text);
        int i = 0;
        (st.bind(++i, args), ...);
        st.run();
        if (!sqlite3_get_autocommit(db)) sql::exec(db, "COMMIT");
    } catch (...) {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Tables of a complete catalogue, and the settings every catalogue holds.
constexpr std::array<const char *, 7> TABLES = {"settings",   "backup_sets", "sources", "exclusions",
                                                "files",      "backup_runs", "schedules"};
constexpr std::array<const char *, 2> DEFAULT_KEYS = {"theme", "hash_mode"};

// The catalogue lists every backed-up path: its file and the companions
// SQLite keeps beside it are for their owner only. A file of another owner,
// or on a read-only file system, is left as it is.
void tighten(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

void tighten_folder(const std::string &folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), st.st_mode & 0700);
}

// True when the open catalogue has every table, migrated column and default
// setting; reads only, so it works beside a run that holds the write lock.
bool complete(sqlite3 *conn) {
    sql::Statement mode(conn, "PRAGMA journal_mode");
    if (!mode.step() || mode.text_at(0) != "wal") return false;
    sql::Statement table(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    for (const char *name : TABLES) {
        table.reset();
        if (!table.bind(1, name).step()) return false;
    }
    std::vector<std::string> present;
    for (const Record &col : sql::query(conn, "PRAGMA table_info(backup_sets)"))
        present.push_back(col["name"].get<std::string>());
    for (const char *name : MIGRATED_COLUMNS)
        if (std::find(present.begin(), present.end(), name) == present.end()) return false;
    sql::Statement key(conn, "SELECT 1 FROM settings WHERE key = ?");
    for (const char *name : DEFAULT_KEYS) {
        key.reset();
        if (!key.bind(1, name).step()) return false;
    }
    return true;
}

// Schema script, migration of backup_sets and default settings: what a new
// or older catalogue lacks. Writes.
void set_up(sqlite3 *conn) {
    sql::exec(conn, SCHEMA);
    std::vector<std::string> present;
    for (const Record &col : sql::query(conn, "PRAGMA table_info(backup_sets)"))
        present.push_back(col["name"].get<std::string>());
    sql::Transaction migration(conn);
    for (const char *name : MIGRATED_COLUMNS) {
        if (std::find(present.begin(), present.end(), name) != present.end()) continue;
        // The name comes from the fixed list above, never from outside.
        sql::exec(conn, (std::string("ALTER TABLE backup_sets ADD COLUMN ") + name + " TEXT").c_str());
    }
    migration.commit();

    sql::Transaction defaults(conn);
    sql::Statement seed(conn, "INSERT OR IGNORE INTO settings(key, value) VALUES(?, ?)");
    seed.bind(1, "theme").bind(2, "dark").run();
    seed.reset();
    seed.bind(1, "hash_mode").bind(2, "normal").run();
    defaults.commit();
}

// Why the catalogue at path cannot be opened or written, in words a user
// can act on; empty when the file system shows no such reason. SQLite itself
// says only "unable to open database file" or "attempt to write a readonly
// database".
std::string catalogue_problem(const std::string &path) {
    const auto unwritable = [](int err, const std::string &what) {
        return err == EROFS ? what + " on a read-only file system" : what + " not writable (" + std::strerror(err) + ")";
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "it is a folder, not a catalogue file";
        if (::access(path.c_str(), R_OK | W_OK) != 0) return unwritable(errno, "the file is");
    }
    // SQLite writes its journal beside the catalogue.
    const std::string folder = parent_path(path);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return unwritable(errno, "its folder " + folder + " is");
    return {};
}

// The error of an open or set-up that failed, naming the catalogue and the
// cause when one is found; other failures (a locked catalogue) keep SQLite's
// own message.
DatabaseError open_error(const std::string &path, int code, const std::string &message) {
    const std::string problem = catalogue_problem(path);
    if (!problem.empty()) return DatabaseError(code, "Cannot open the catalogue " + path + ": " + problem);
    if (code == SQLITE_CANTOPEN) return DatabaseError(code, "Cannot open the catalogue " + path + ": " + message);
    return DatabaseError(code, message);
}

// Makes the missing folders (0700) and an empty catalogue file (0600) that
// SQLite then fills; an existing file is kept. Returns true when it made the
// file.
bool create_catalogue_file(const std::string &path) {
    fs::make_dirs(parent_path(path), 0700);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST) return false;  // made by another start at the same moment
        const std::string problem = catalogue_problem(path);
        if (!problem.empty()) throw DatabaseError(SQLITE_CANTOPEN, "Cannot open the catalogue " + path + ": " + problem);
        throw SystemError(err, "Cannot create the catalogue " + path);
    }
    ::close(fd);
    return true;
}

// A file this open made and could not set up would be refused as an empty
// catalogue by the next start.
void forget_new_file(const std::string &path, bool made) {
    struct stat st {};
    if (made && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        ::unlink(path.c_str());
        for (const char *suffix : {"-wal", "-shm"}) ::unlink((path + suffix).c_str());
    }
}

}  // namespace

DatabaseManager::DatabaseManager(std::string path, OpenOptions options) : db_path(std::move(path)) {
    // SQLite's allocation statistics take a global lock on every allocation;
    // nothing reads them. Settable only before SQLite starts, hence once here.
    static const int statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)statistics_off;
    const bool in_memory = db_path == IN_MEMORY;
    bool made = in_memory;
    struct stat st {};
    if (in_memory) {
    } else if (::stat(db_path.c_str(), &st) != 0) {
        const int err = errno;
        if (!options.create)
            throw RequestError("No catalogue at " + db_path + " (" + std::strerror(err) +
                               "); give the catalogue's path with --db FILE, or create a backup set to start a "
                               "new catalogue there");
        made = create_catalogue_file(db_path);
    } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
        // SQLite would take an empty file for a new catalogue and set it up
        // silently; a catalogue cut to nothing is rather a loss to report.
        struct stat wal {};
        if (::stat((db_path + "-wal").c_str(), &wal) != 0 || wal.st_size == 0)
            throw RequestError("The catalogue " + db_path +
                               " is empty (0 bytes): its backup sets and file records are gone. It was left as it "
                               "is; restore it from a copy, or remove it to start a new catalogue");
    }
    if (options.own_folder && !in_memory) tighten_folder(parent_path(db_path));
    if (!in_memory)
        for (const char *suffix : {"", "-wal", "-shm"}) tighten(db_path + suffix);
    // A connection belongs to the thread that opened it (the window and each
    // operation worker open their own), so it needs no locking of its own.
    int rc = sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // The handle exists even on failure and carries the message.
        DatabaseError error = open_error(db_path, rc & 0xFF, conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
        close();
        throw error;
    }
    try {
        // SQLite falls back to reading only when the file cannot be written;
        // every operation writes, so that is an open failure here.
        if (sqlite3_db_readonly(conn, "main") == 1)
            throw DatabaseError(SQLITE_READONLY, "attempt to write a readonly database");
        set_busy_timeout(options.busy_timeout_ms);
        // Belongs to the connection: issued on every open, and writes nothing.
        sql::exec(conn, "PRAGMA foreign_keys=ON");
        if (made || !complete(conn)) set_up(conn);
        if (!in_memory)
            for (const char *suffix : {"-wal", "-shm"}) tighten(db_path + suffix);
    } catch (const DatabaseError &e) {
        DatabaseError error = open_error(db_path, e.code, e.what());
        close();
        forget_new_file(db_path, made && !in_memory);
        throw error;
    } catch (...) {
        close();
        forget_new_file(db_path, made && !in_memory);
        throw;
    }
    // Runs that failed while the catalogue was busy: a later open that finds
    // it free writes them. Never waits, never fails the open.
    try {
        if (!in_memory) write_queued_runs(*this);
    } catch (const std::exception &) {
    }
}

DatabaseManager::~DatabaseManager() { close(); }



void DatabaseManager::set_busy_timeout(int ms) {
    busy_timeout_ms = ms;
    if (conn) sqlite3_busy_timeout(conn, ms);
}

void DatabaseManager::close() {
    if (!conn) return;
    if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    // close_v2 also copes with statements a caller has not finalised yet.
    sqlite3_close_v2(conn);
    conn = nullptr;
}

std::optional<std::string> DatabaseManager::setting(const std::string &key) const {
    sql::Statement st(conn, "SELECT value FROM settings WHERE key=?");
    st.bind(1, key);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.text_at(0);
}

std::string DatabaseManager::setting(const std::string &key, const std::string &fallback) const {
    return setting(key).value_or(fallback);
}

void DatabaseManager::set_setting(const std::string &key, const std::string &value) {
    write(conn, "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
          key, value);
}

std::vector<Record> DatabaseManager::backup_sets() const {
    // id breaks ties between names that differ only in case, so the order is stable.
    return sql::query(conn, "SELECT * FROM backup_sets ORDER BY name COLLATE NOCASE, id");
}

std::int64_t DatabaseManager::create_backup_set(const std::string &name) {
    const std::string now = now_iso();
    write(conn,
          "INSERT INTO backup_sets(name, destination_root, created_at, updated_at) VALUES(?, '', ?, ?)",
          name, now, now);
    return sqlite3_last_insert_rowid(conn);
}

void DatabaseManager::set_destination(std::int64_t set_id, const std::string &path, const std::string &device_uuid,
                                      const std::string &device_label, const std::string &device_mount) {
    write(conn,
          "UPDATE backup_sets SET destination_path=?, device_uuid=?, device_label=?, device_mount=?, updated_at=? "
          "WHERE id=?",
          path, null_if_empty(device_uuid), null_if_empty(device_label), null_if_empty(device_mount), now_iso(),
          set_id);
}

std::optional<Record> DatabaseManager::backup_set(std::int64_t set_id) const {
    auto rows = sql::query(conn, "SELECT * FROM backup_sets WHERE id=?", set_id);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

void DatabaseManager::delete_backup_set(std::int64_t set_id) {
    write(conn, "DELETE FROM backup_sets WHERE id=?", set_id);
}

std::vector<Record> DatabaseManager::sources(std::int64_t set_id) const {
    return sql::query(conn, "SELECT * FROM sources WHERE backup_set_id=? ORDER BY source_path", set_id);
}

std::vector<std::string> DatabaseManager::sources_sharing_folder_name(std::int64_t set_id,
                                                                     const std::string &path) const {
    const std::string name = last_component(path);
    const std::string folder = normal_path(path);
    std::vector<std::string> others;
    for (const Record &row : sql::query(conn, "SELECT source_path FROM sources WHERE backup_set_id=?", set_id)) {
        if (!row["source_path"].is_string()) continue;
        const std::string &other = row["source_path"].get_ref<const std::string &>();
        // The same folder written another way ("/a/docs/") backs up the same files.
        if (normal_path(other) != folder && last_component(other) == name) others.push_back(other);
    }
    std::sort(others.begin(), others.end());
    return others;
}

void DatabaseManager::add_source(std::int64_t set_id, const std::string &path) {
    const std::vector<std::string> others = sources_sharing_folder_name(set_id, path);
    if (!others.empty())
        throw RequestError("Cannot add " + path + ": the source " + others.front() +
                           " of this backup set has the same folder name '" + last_component(path) +
                           "', so both would be backed up into the same destination folder and one would "
                           "overwrite the other. Add it to another backup set.");
    write(conn, "INSERT OR IGNORE INTO sources(backup_set_id, source_path, label) VALUES(?, ?, ?)", set_id, path,
          source_label(path));
}

void DatabaseManager::remove_source(std::int64_t source_id) {
    write(conn, "DELETE FROM sources WHERE id=?", source_id);
}

std::vector<Record> DatabaseManager::exclusions(std::int64_t set_id) const {
    // id keeps duplicate patterns in insertion order.
    return sql::query(conn,
                      "SELECT * FROM exclusions WHERE backup_set_id=? OR backup_set_id IS NULL ORDER BY pattern, id",
                      set_id);
}

void DatabaseManager::add_exclusion(std::optional<std::int64_t> set_id, const std::string &pattern) {
    write(conn, "INSERT INTO exclusions(backup_set_id, pattern) VALUES(?, ?)", set_id, pattern);
}

void DatabaseManager::remove_exclusion(std::int64_t exclusion_id) {
    write(conn, "DELETE FROM exclusions WHERE id=?", exclusion_id);
}

namespace sql {

sqlite3 *connection(const DatabaseManager &db) { return db.conn; }

}  // namespace sql

bool constraint_failed(const DatabaseError &error) { return (error.code & 0xFF) == SQLITE_CONSTRAINT; }

std::string now_iso() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(stamp) + utc_offset_text(local);
}

std::string source_label(const std::string &path) {
    std::string last = last_component(path);
    if (last.empty() && is_absolute(path)) return "/";
    return last;
}

}  // namespace qm
