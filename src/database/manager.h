// SPDX-License-Identifier: GPL-3.0-or-later
// The catalogue store: opens (and creates, migrates, seeds) the SQLite
// database and offers the small reads and writes of the interface. Each
// operation is one transaction, committed before it returns. A store and its
// connection belong to the thread that opened it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/record.h"

struct sqlite3;

namespace qm {

class DatabaseManager;

namespace sql {
// The store's connection, for the statements of the database layer (and
// tests that poke the catalogue on purpose): nothing above it runs SQL.
sqlite3 *connection(const DatabaseManager &db);
}  // namespace sql

// The path of an empty catalogue in memory, for what needs a store but
// never its contents.
inline constexpr const char *IN_MEMORY = ":memory:";

// How a store opens its catalogue.
struct OpenOptions {
    // A missing catalogue is created (with its missing folders); otherwise
    // opening it fails with a RequestError naming the path.
    bool create = true;
    // The folder is the program's own data folder: tightened to 0700 like a
    // folder the program makes. A folder the user named (--db) is left as it
    // is, since it may be their home.
    bool own_folder = false;
    int busy_timeout_ms = 5000;
};

class DatabaseManager {
public:
    // Opens the file (busy timeout 5 s by default). Only when something is
    // missing (a new file, a table, a migrated column, a default setting)
    // does it run the schema script, the migration and the defaults, which
    // write; a complete catalogue is opened for reading, so that opening
    // never waits for a run that holds the write lock. A new catalogue is
    // made 0600 in folders made 0700; an existing one and its -wal and -shm
    // files are tightened to 0600. An empty (0-byte) file is refused, never
    // set up over. Runs queued while the catalogue was busy are written
    // into the history when the write lock is free at once.
    explicit DatabaseManager(std::string db_path, OpenOptions options = {});
    ~DatabaseManager();
    DatabaseManager(const DatabaseManager &) = delete;
    DatabaseManager &operator=(const DatabaseManager &) = delete;

    // Closes the connection; uncommitted writes are rolled back. Idempotent.
    void close();

    std::string db_path;
    // How long a write waits for another connection's write lock.
    int busy_timeout_ms = 5000;
    void set_busy_timeout(int ms);

    std::optional<std::string> setting(const std::string &key) const;
    std::string setting(const std::string &key, const std::string &fallback) const;
    void set_setting(const std::string &key, const std::string &value);

    std::vector<Record> backup_sets() const;  // by name COLLATE NOCASE
    std::int64_t create_backup_set(const std::string &name);
    void set_destination(std::int64_t set_id, const std::string &path, const std::string &device_uuid = {},
                         const std::string &device_label = {}, const std::string &device_mount = {});
    std::optional<Record> backup_set(std::int64_t set_id) const;
    void delete_backup_set(std::int64_t set_id);

    std::vector<Record> sources(std::int64_t set_id) const;  // by source_path, byte order
    // Refuses (RequestError) a path whose folder name another folder of the
    // set already has: both would be backed up into DEST/NAME. The same path
    // again is ignored.
    void add_source(std::int64_t set_id, const std::string &path);
    // The sources of the set that are other folders with the folder name
    // (last component) of path, by source_path.
    std::vector<std::string> sources_sharing_folder_name(std::int64_t set_id, const std::string &path) const;
    void remove_source(std::int64_t source_id);

    // The set's own rows and the global rows, by pattern in byte order.
    std::vector<Record> exclusions(std::int64_t set_id) const;
    // A set id of nullopt stores a global exclusion.
    void add_exclusion(std::optional<std::int64_t> set_id, const std::string &pattern);
    void remove_exclusion(std::int64_t exclusion_id);

private:
    friend sqlite3 *sql::connection(const DatabaseManager &db);
    sqlite3 *conn = nullptr;
};

// A write refused by a constraint of the catalogue: a name taken, a set gone.
bool constraint_failed(const DatabaseError &error);

// Local time with its UTC offset, to the second: 2024-05-01T14:03:22+02:00.
std::string now_iso();

// Label of a new source: the last path component, "/" for the root.
std::string source_label(const std::string &path);

}  // namespace qm
