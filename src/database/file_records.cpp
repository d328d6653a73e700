// SPDX-License-Identifier: GPL-3.0-or-later
#include "database/file_records.h"

#include "common/json_text.h"
#include "common/text_format.h"
#include "database/sqlite.h"

namespace qm {

namespace {

// The digest an upsert leaves: the new one when one was taken; else the
// stored digest speaks only for the content it was taken of, so it stays
// while the record's size and time stay (equal within 0.0001 seconds, the
// comparison's test) and goes when they change.
constexpr std::string_view KEEP_DIGEST_UNLESS_CHANGED =
    "CASE WHEN excluded.sha256 IS NOT NULL THEN excluded.sha256 "
    "WHEN files.size = excluded.size AND abs(files.mtime - excluded.mtime) <= 0.0001 THEN files.sha256 "
    "ELSE NULL END";

// Prepares the slot's statement on its first use and afterwards only resets it, so a run writing
// many records compiles each SQL text once; callers bind every parameter again before running.
sql::Statement &prepared(std::unique_ptr<sql::Statement> &slot, sqlite3 *conn, std::string_view text) {
    if (!slot) slot = std::make_unique<sql::Statement>(conn, text);
    else slot->reset();
    return *slot;
}

}  // namespace

CatalogueTransaction::CatalogueTransaction(DatabaseManager &db, bool immediate)
    : tx_(std::make_unique<sql::Transaction>(sql::connection(db), immediate)) {}

// Defined here, where sql::Transaction is complete, because the header only forward-declares the
// type held by the unique_ptr.
CatalogueTransaction::~CatalogueTransaction() = default;

void CatalogueTransaction::commit() { tx_->commit(); }

FileRecordWriter::FileRecordWriter(DatabaseManager &db) : conn_(sql::connection(db)) {}

FileRecordWriter::~FileRecordWriter() = default;

void FileRecordWriter::indexed(std::int64_t set_id, std::int64_t source_id, std::string_view relative_path,
                               std::int64_t size, double mtime, std::string_view seen_at) {
    // Built once per process from the shared CASE. Worked case: a record stored with size 100,
    // mtime 5.0 and digest D, indexed again with size 100 and mtime 5.00005, keeps D; indexed with
    // size 120, its digest becomes NULL.
    static const std::string text = std::string("INSERT INTO files (backup_set_id, source_id, relative_path, size, "
                                                "mtime, status, last_seen) VALUES (?, ?, ?, ?, ?, 'BASELINE', ?) "
                                                "ON CONFLICT (source_id, relative_path) DO UPDATE SET size = "
                                                "excluded.size, mtime = excluded.mtime, sha256 = ") +
                                    std::string(KEEP_DIGEST_UNLESS_CHANGED) +
                                    ", status = 'BASELINE', last_seen = excluded.last_seen";
    // sha256 is never bound here, so excluded.sha256 is NULL and the CASE only keeps or clears the
    // stored digest; a new row starts without one.
    prepared(indexed_, conn_, text)
        .bind(1, set_id)
        .bind(2, source_id)
        .bind(3, relative_path)
        .bind(4, size)
        .bind(5, mtime)
        .bind(6, seen_at)
        .run();
}

void FileRecordWriter::copied(std::int64_t set_id, std::int64_t source_id, std::string_view relative_path,
                              std::int64_t size, double mtime, const std::optional<std::string> &digest,
                              std::string_view backup_time) {
    static const std::string text =
        std::string("INSERT INTO files (backup_set_id, source_id, relative_path, size, mtime, sha256, "
                    "status, last_seen, last_backup) VALUES (?, ?, ?, ?, ?, ?, 'BACKED_UP', ?, ?) "
                    "ON CONFLICT (source_id, relative_path) DO UPDATE SET size = excluded.size, "
                    "mtime = excluded.mtime, sha256 = ") +
        std::string(KEEP_DIGEST_UNLESS_CHANGED) +
        ", status = 'BACKED_UP', last_seen = excluded.last_seen, "
        "last_backup = excluded.last_backup";
    // backup_time is bound twice, as last_seen and as last_backup, so a copied record's two times
    // are equal.
    prepared(copied_, conn_, text)
        .bind(1, set_id)
        .bind(2, source_id)
        .bind(3, relative_path)
        .bind(4, size)
        .bind(5, mtime)
        .bind(6, digest)
        .bind(7, backup_time)
        .bind(8, backup_time)
        .run();
}

// BETWEEN is inclusive and tests only ids: with 10 and 14, the five rows with ids 10 to 14 are
// marked, whatever their source.
void FileRecordWriter::unchanged(std::int64_t first_id, std::int64_t last_id, std::string_view seen_at) {
    prepared(unchanged_, conn_, "UPDATE files SET status = 'UNCHANGED', last_seen = ? WHERE id BETWEEN ? AND ?")
        .bind(1, seen_at)
        .bind(2, first_id)
        .bind(3, last_id)
        .run();
}

void FileRecordWriter::missing(std::int64_t id) {
    // Only the status changes; size, digest and both times stay as the last run left them.
    prepared(missing_, conn_, "UPDATE files SET status = 'MISSING_SOURCE' WHERE id = ?").bind(1, id).run();
}

void FileRecordWriter::repaired(std::int64_t source_id, std::string_view relative_path, std::string_view sha256,
                                std::string_view now) {
    // An update only, unlike copied: a path without a record changes nothing, and the stored size
    // and mtime are kept; now fills both last_seen and last_backup.
    prepared(repaired_, conn_,
             "UPDATE files SET status = 'BACKED_UP', sha256 = ?, last_seen = ?, last_backup = ? "
             "WHERE source_id = ? AND relative_path = ?")
        .bind(1, sha256)
        .bind(2, now)
        .bind(3, now)
        .bind(4, source_id)
        .bind(5, relative_path)
        .run();
}

void FileRecordWriter::digest(std::int64_t source_id, std::string_view relative_path, std::string_view sha256) {
    // Replaces the digest alone, leaving status and times as they are; a path without a record is
    // not created.
    prepared(digest_, conn_, "UPDATE files SET sha256 = ? WHERE source_id = ? AND relative_path = ?")
        .bind(1, sha256)
        .bind(2, source_id)
        .bind(3, relative_path)
        .run();
}

std::int64_t count_file_records(DatabaseManager &db, std::int64_t source_id) {
    // Prepared on each call, unlike the writer's statements that are kept between calls.
    sql::Statement count(sql::connection(db), "SELECT COUNT(*) FROM files WHERE source_id = ?");
    count.bind(1, source_id);
    // COUNT(*) yields a row even for a source without records (0); the fallback covers a step that
    // finds none.
    return count.step() ? count.int_at(0) : 0;
}

FileRecordCursor::FileRecordCursor(DatabaseManager &db, std::int64_t source_id)
    : st_(std::make_unique<sql::Statement>(sql::connection(db),
                                           "SELECT id, backup_set_id, source_id, relative_path, size, mtime, sha256, "
                                           "status, last_seen, last_backup FROM files WHERE source_id = ?")) {
    st_->bind(1, source_id);
}

FileRecordCursor::~FileRecordCursor() = default;

// The accessors read the row this call stepped to; their views point into the statement and go
// stale at the next step.
bool FileRecordCursor::next() { return st_->step(); }
std::int64_t FileRecordCursor::id() const { return st_->int_at(0); }
std::int64_t FileRecordCursor::set_id() const { return st_->int_at(1); }
std::string_view FileRecordCursor::relative_path() const { return st_->bytes_at(3); }
std::int64_t FileRecordCursor::size() const { return st_->int_at(4); }
double FileRecordCursor::mtime() const { return st_->real_at(5); }
std::string_view FileRecordCursor::sha256() const { return st_->bytes_at(6); }
std::string_view FileRecordCursor::status() const { return st_->bytes_at(7); }
std::string_view FileRecordCursor::last_seen() const { return st_->bytes_at(8); }
std::string_view FileRecordCursor::last_backup() const { return st_->bytes_at(9); }

bool any_backed_up(DatabaseManager &db, std::int64_t set_id, std::int64_t source_id) {
    // Whether any record was backed up, not how many: the first found ends the search.
    sql::Statement any(sql::connection(db),
                       "SELECT 1 FROM files WHERE backup_set_id = ? AND source_id = ? "
                       "AND last_backup IS NOT NULL LIMIT 1");
    any.bind(1, set_id).bind(2, source_id);
    return any.step();
}

namespace {

// Steps through the backed-up records of a source that `text` selects,
// handing each row's statement to `row`.
template <class Row>
void each_backed_up(DatabaseManager &db, std::int64_t source_id, const char *text, Row &&row) {
    // One statement per listing, finalised when it leaves scope after the last row.
    sql::Statement q(sql::connection(db), text);
    // Each listing's SQL takes the source id as its only parameter.
    q.bind(1, source_id);
    while (q.step()) row(q);
}

}  // namespace

void each_backed_up_to_restore(DatabaseManager &db, std::int64_t source_id,
                               const std::function<bool(const std::string &relative_path)> &wanted,
                               const std::function<void(BackedUpRecord &&)> &take) {
    each_backed_up(db, source_id,
                   "SELECT relative_path, size, last_backup, sha256 FROM files WHERE source_id = ? "
                   "AND last_backup IS NOT NULL ORDER BY id",
                   [&](const sql::Statement &q) {
                       BackedUpRecord r;
                       r.relative_path = q.text_at(0);
                       // The path alone is converted first; size, time and digest are read only
                       // for paths that wanted accepts.
                       if (!wanted(r.relative_path)) return;
                       r.size = q.int_at(1);
                       r.last_backup = q.text_at(2);
                       // A null digest leaves sha256 absent rather than holding empty text.
                       if (!q.is_null(3)) r.sha256 = q.text_at(3);
                       take(std::move(r));
                   });
}

void each_backed_up_to_preview(DatabaseManager &db, std::int64_t source_id,
                               const std::function<void(BackedUpRecord &&)> &take) {
    each_backed_up(db, source_id,
                   "SELECT relative_path, size, last_backup FROM files WHERE source_id = ? "
                   "AND last_backup IS NOT NULL",
                   [&](const sql::Statement &q) { take({q.text_at(0), q.int_at(1), 0.0, q.text_at(2), {}}); });
}

void each_backed_up_to_verify(DatabaseManager &db, std::int64_t source_id,
                              const std::function<void(BackedUpRecord &&)> &take) {
    each_backed_up(db, source_id,
                   "SELECT relative_path, size, mtime, sha256 FROM files WHERE source_id = ? "
                   "AND last_backup IS NOT NULL ORDER BY id",
                   [&](const sql::Statement &q) { take({q.text_at(0), q.int_at(1), q.real_at(2), {}, q.text_at(3)}); });
}

ManifestRows::ManifestRows(DatabaseManager &db, std::int64_t set_id)
    : st_(std::make_unique<sql::Statement>(sql::connection(db),
                                           "SELECT source_id, relative_path, size, mtime, sha256, status, last_seen, "
                                           "last_backup FROM files WHERE backup_set_id=? ORDER BY source_id, "
                                           "relative_path")) {
    st_->bind(1, set_id);
}

ManifestRows::~ManifestRows() = default;

bool ManifestRows::next() { return st_->step(); }

void ManifestRows::append_json(std::string &out, int col, bool real) const {
    // Chooses the JSON form by the type stored in this row's column, since SQLite can hold a value
    // of any type in any column.
    switch (st_->type_at(col)) {
    // A column never filled, such as the digest of an unhashed file, becomes JSON null.
    case SQLITE_NULL: out += "null"; break;
    case SQLITE_INTEGER:
        // mtime is always a real in the document, even if stored as a whole number.
        if (real) out += float_repr(static_cast<double>(st_->int_at(col)));
        else out += std::to_string(st_->int_at(col));
        break;
    case SQLITE_FLOAT: out += float_repr(st_->real_at(col)); break;
    // Text and blob values both go through the JSON string writer as raw bytes.
    default: append_json_string(out, st_->bytes_at(col)); break;
    }
}

// Builds a whole Record of the current row, for callers that want values instead of appended JSON
// text.
Record ManifestRows::row() const { return st_->row(); }

}  // namespace qm
