// SPDX-License-Identifier: GPL-3.0-or-later
// The statements of the operations on file records. A run prepares each of
// its statements once and binds it per file; rows are read through cursors
// that lend their texts instead of building a record per row. Everything
// runs on the store's connection, inside the run's transaction when one is
// open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.h"
#include "database/manager.h"

namespace qm {

namespace sql {
class Statement;
class Transaction;
}  // namespace sql

// One transaction on a store's connection: BEGIN on construction (deferred,
// or immediate to take the write lock at once, waiting up to the busy
// timeout); rolled back on destruction unless committed.
class CatalogueTransaction {
public:
    explicit CatalogueTransaction(DatabaseManager &db, bool immediate = false);
    ~CatalogueTransaction();
    CatalogueTransaction(const CatalogueTransaction &) = delete;
    CatalogueTransaction &operator=(const CatalogueTransaction &) = delete;
    void commit();

private:
    std::unique_ptr<sql::Transaction> tx_;
};

// The per-file writes of baseline, backup and repair. Each statement is
// prepared on its first use and kept for the writer's lifetime.
class FileRecordWriter {
public:
    explicit FileRecordWriter(DatabaseManager &db);
    ~FileRecordWriter();
    FileRecordWriter(const FileRecordWriter &) = delete;
    FileRecordWriter &operator=(const FileRecordWriter &) = delete;

    // Upsert of an indexed file: status BASELINE, last_seen = seen_at.
    void indexed(std::int64_t set_id, std::int64_t source_id, std::string_view relative_path, std::int64_t size,
                 double mtime, std::string_view seen_at);
    // Upsert of a copied file: status BACKED_UP, last_seen and last_backup =
    // backup_time; the digest when one was taken.
    void copied(std::int64_t set_id, std::int64_t source_id, std::string_view relative_path, std::int64_t size,
                double mtime, const std::optional<std::string> &digest, std::string_view backup_time);
    // UNCHANGED for the records with ids first to last.
    void unchanged(std::int64_t first_id, std::int64_t last_id, std::string_view seen_at);
    void missing(std::int64_t id);
    // A copy written anew by a repair: BACKED_UP with the digest of its bytes.
    void repaired(std::int64_t source_id, std::string_view relative_path, std::string_view sha256,
                  std::string_view now);
    void digest(std::int64_t source_id, std::string_view relative_path, std::string_view sha256);

private:
    sqlite3 *conn_;
    std::unique_ptr<sql::Statement> indexed_, copied_, unchanged_, missing_, repaired_, digest_;
};

// How many records a source has.
std::int64_t count_file_records(DatabaseManager &db, std::int64_t source_id);

// The records of one source, every column, in the table's order of rows.
// Texts are views valid until the next call of next(); a null column gives
// a view without data.
class FileRecordCursor {
public:
    FileRecordCursor(DatabaseManager &db, std::int64_t source_id);
    ~FileRecordCursor();
    bool next();
    std::int64_t id() const;
    std::int64_t set_id() const;
    std::string_view relative_path() const;
    std::int64_t size() const;
    double mtime() const;
    std::string_view sha256() const;
    std::string_view status() const;
    std::string_view last_seen() const;
    std::string_view last_backup() const;

private:
    std::unique_ptr<sql::Statement> st_;
};

// Whether any record of the source in the set was ever backed up.
bool any_backed_up(DatabaseManager &db, std::int64_t set_id, std::int64_t source_id);

// One backed-up record as the listings below give it; a column a listing
// does not read keeps its default.
struct BackedUpRecord {
    std::string relative_path;
    std::int64_t size = 0;
    double mtime = 0.0;
    std::string last_backup;
    std::optional<std::string> sha256;  // absent when null
};

// The backed-up records of a source in record order, as a restore takes
// them: path, size, last_backup and digest. The callback says whether to
// read the rest of the row beyond its path.
void each_backed_up_to_restore(DatabaseManager &db, std::int64_t source_id,
                               const std::function<bool(const std::string &relative_path)> &wanted,
                               const std::function<void(BackedUpRecord &&)> &take);
// The same records in no order, path, size and last_backup: a restore's preview.
void each_backed_up_to_preview(DatabaseManager &db, std::int64_t source_id,
                               const std::function<void(BackedUpRecord &&)> &take);
// The same records in record order, path, size, mtime and digest (empty
// text when null): what a verify checks.
void each_backed_up_to_verify(DatabaseManager &db, std::int64_t source_id,
                              const std::function<void(BackedUpRecord &&)> &take);

// The file records of a set for its manifest, by source and path, columns
// source_id, relative_path, size, mtime, sha256, status, last_seen, last_backup.
class ManifestRows {
public:
    ManifestRows(DatabaseManager &db, std::int64_t set_id);
    ~ManifestRows();
    bool next();
    // Appends the column's value as JSON text; a real column's whole number
    // is written as a real.
    void append_json(std::string &out, int col, bool real) const;
    Record row() const;

private:
    std::unique_ptr<sql::Statement> st_;
};

}  // namespace qm
