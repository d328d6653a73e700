// SPDX-License-Identifier: GPL-3.0-or-later
#include "database/sqlite.h"

#include <cerrno>
#include <cstring>

namespace qm::sql {

namespace {

// The primary result code: callers compare against SQLITE_BUSY, SQLITE_CONSTRAINT.
// A full file system says "database or disk is full", or only "disk I/O
// error" when the write itself failed with ENOSPC: either way the user
// learns which catalogue and that its disk is full.
DatabaseError make_error(sqlite3 *db, int code, const char *message) {
    // A null message falls back to SQLite's generic text for the code. Callers pass either a
    // connection message or, from exec, a copied one.
    const std::string text = message ? message : sqlite3_errstr(code);
    // Extended codes keep the primary code in the low byte. For example, SQLITE_IOERR_WRITE is 10
    // | (3 << 8) = 778, and 778 & 0xFF gives 10, SQLITE_IOERR.
    const int primary = code & 0xFF;
    // The OS errno is asked for only when there is a connection, since a null db has none to
    // report.
    const bool full = primary == SQLITE_FULL || (primary == SQLITE_IOERR && db && sqlite3_system_errno(db) == ENOSPC);
    if (!full) return DatabaseError(primary, text);
    // An in-memory or temporary database has an empty file name. Then no name and no leading space
    // go into the message.
    const char *file = db ? sqlite3_db_filename(db, "main") : nullptr;
    const std::string name = file && *file ? std::string(" ") + file : std::string();
    // Both full-disk forms come back as SQLITE_FULL, so callers test one code whatever the failing
    // step was.
    return DatabaseError(SQLITE_FULL, "The catalogue" + name + " cannot be written: its disk is full (" +
                                          std::strerror(ENOSPC) + "; SQLite: " + text + ")");
}

}  // namespace

void throw_error(sqlite3 *db) {
    // The extended code is passed, and make_error reduces it to the primary code. The message is
    // the connection's latest one.
    throw make_error(db, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

void exec(sqlite3 *db, const char *sql) {
    char *message = nullptr;
    // Every statement in sql runs in turn. The first failure stops the rest and allocates message.
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return;
    // The text is copied before sqlite3_free, because make_error builds its own string afterwards.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw make_error(db, rc, text.c_str());
}

Statement::Statement(sqlite3 *db, std::string_view sql) : db_(db) {
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // The handle is owned before any check. If the constructor throws, stmt_ is still destroyed
    // and finalises it.
    stmt_.reset(raw);
    if (rc != SQLITE_OK) throw_error(db);
    // SQL made only of whitespace or comments prepares with SQLITE_OK but yields no statement.
    // Only the first statement of sql is compiled; the tail is not asked for.
    if (!raw) throw DatabaseError(SQLITE_MISUSE, "empty SQL statement");
}

namespace {

void check_bind(sqlite3 *db, int rc) {
    // An index outside the statement's parameters fails here, for example with SQLITE_RANGE.
    if (rc != SQLITE_OK) throw make_error(db, rc, sqlite3_errmsg(db));
}

}  // namespace

Statement &Statement::bind(int index, std::int64_t value) {
    check_bind(db_, sqlite3_bind_int64(get(), index, value));
    return *this;
}

Statement &Statement::bind(int index, double value) {
    check_bind(db_, sqlite3_bind_double(get(), index, value));
    return *this;
}

Statement &Statement::bind(int index, std::string_view text) {
    // Bound as UTF-8 text without validation, so non-UTF-8 names keep their bytes.
    // A null data pointer would bind NULL; empty text must stay text.
    const char *data = text.data() ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end right after this
    // call.
    check_bind(db_, sqlite3_bind_text64(get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement &Statement::bind(int index, std::nullptr_t) {
    check_bind(db_, sqlite3_bind_null(get(), index));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is captured before the reset, so the thrown text comes from the failed step.
    DatabaseError error = make_error(db_, rc, sqlite3_errmsg(db_));
    // Resetting ends the statement's implicit transaction and frees its locks.
    sqlite3_reset(get());
    throw error;
}

void Statement::run() {
    // Any rows produced are stepped past and discarded.
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(get());
    // Without clearing, the old values would stay bound. After it, any parameter not bound again
    // is NULL.
    sqlite3_clear_bindings(get());
}

int Statement::column_count() const { return sqlite3_column_count(get()); }

bool Statement::is_null(int col) const { return type_at(col) == SQLITE_NULL; }

int Statement::type_at(int col) const { return sqlite3_column_type(get(), col); }

std::int64_t Statement::int_at(int col) const { return sqlite3_column_int64(get(), col); }

double Statement::real_at(int col) const { return sqlite3_column_double(get(), col); }

std::string Statement::text_at(int col) const {
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(get(), col));
    if (!data) return {};
    // The length is read after the text call and used instead of strlen. Text with embedded NUL
    // bytes keeps all its bytes.
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(get(), col)));
}

std::string_view Statement::bytes_at(int col) const {
    // Blobs are read as blobs, with no conversion. Other types are read as text, with a NULL
    // column giving a null pointer and so an empty view.
    const void *data = sqlite3_column_type(get(), col) == SQLITE_BLOB ? sqlite3_column_blob(get(), col)
                                                                      : sqlite3_column_text(get(), col);
    if (!data) return {};
    return {static_cast<const char *>(data), static_cast<std::size_t>(sqlite3_column_bytes(get(), col))};
}

Record Statement::row() const {
    Record r = Record::object();
    const int n = column_count();
    for (int i = 0; i < n; ++i) {
        const char *name = sqlite3_column_name(get(), i);
        Record &slot = r[name ? name : ""];
        switch (sqlite3_column_type(get(), i)) {
        case SQLITE_INTEGER: slot = int_at(i); break;
        case SQLITE_FLOAT: slot = real_at(i); break;
        case SQLITE_NULL: slot = nullptr; break;
        case SQLITE_BLOB: {
            const auto *data = static_cast<const char *>(sqlite3_column_blob(get(), i));
            slot = data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(get(), i))) : std::string();
            break;
        }
        default: slot = text_at(i); break;
        }
    }
    return r;
}

Transaction::Transaction(sqlite3 *db, bool immediate) : db_(db), open_(false) {
    exec(db_, immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    // open_ is set only after BEGIN succeeds, so a failed BEGIN never leads to a ROLLBACK.
    open_ = true;
}

Transaction::~Transaction() {
    // SQLite may already have rolled back on its own after some errors.
    if (open_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    exec(db_, "COMMIT");
    // If COMMIT throws, open_ stays true, and the destructor then rolls back whatever is still
    // open.
    open_ = false;
}

}  // namespace qm::sql
