// SPDX-License-Identifier: GPL-3.0-or-later
// A small RAII layer over SQLite's C API: connections close themselves,
// statements finalise themselves, transactions roll back unless committed.
// Every value is bound; SQL text never carries data.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "common/errors.h"
#include "common/record.h"

namespace qm::sql {

[[noreturn]] void throw_error(sqlite3 *db);

// Runs one or more statements without results.
void exec(sqlite3 *db, const char *sql);

class Statement {
public:
    Statement(sqlite3 *db, std::string_view sql);
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    Statement(Statement &&) noexcept = default;
    Statement &operator=(Statement &&) noexcept = default;

    // Parameters are 1-based, as in SQLite.
    Statement &bind(int index, std::int64_t value);
    Statement &bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    // Other integer types (sizes, counters, bool) go in as 64-bit integers.
    template <std::integral T>
    Statement &bind(int index, T value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement &bind(int index, double value);
    Statement &bind(int index, std::string_view text);  // bytes stored unchanged
    Statement &bind(int index, const char *text) { return bind(index, std::string_view(text)); }
    Statement &bind(int index, const std::string &text) { return bind(index, std::string_view(text)); }
    Statement &bind(int index, std::nullptr_t);
    template <class T>
    Statement &bind(int index, const std::optional<T> &value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }

    // Advances; true while a row is available. Throws DatabaseError and leaves
    // the statement reset, so it can be bound and run again.
    bool step();
    // Steps to completion, for statements without rows.
    void run();
    // Ready for new bindings.
    void reset();

    int column_count() const;
    bool is_null(int col) const;
    // The column's storage class in the current row: SQLITE_INTEGER, _FLOAT,
    // _TEXT, _BLOB or _NULL.
    int type_at(int col) const;
    std::int64_t int_at(int col) const;
    double real_at(int col) const;
    std::string text_at(int col) const;
    // Text or blob bytes without a copy; valid until the next step or reset.
    std::string_view bytes_at(int col) const;
    // The current row keyed by column name in statement order, typed by storage class.
    Record row() const;

    sqlite3_stmt *get() const { return stmt_.get(); }

private:
    struct Finalizer { void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); } };
    sqlite3 *db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// BEGIN on construction (deferred: the write lock comes with the first write);
// ROLLBACK in the destructor unless commit() ran.
class Transaction {
public:
    // An immediate transaction takes the write lock at once (waiting up to
    // the busy timeout), before anything else is done under it.
    explicit Transaction(sqlite3 *db, bool immediate = false);
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction();
    void commit();

private:
    sqlite3 *db_;
    bool open_;
};

// Runs a query with the given parameters and collects its rows.
template <class... Args>
std::vector<Record> query(sqlite3 *db, std::string_view sql, const Args &...args) {
    Statement st(db, sql);
    int i = 0;
    (st.bind(++i, args), ...);
    std::vector<Record> rows;
    while (st.step()) rows.push_back(st.row());
    return rows;
}

}  // namespace qm::sql
