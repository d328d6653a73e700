// SPDX-License-Identifier: GPL-3.0-or-later
// Reads and writes of the catalogue beyond the store's own operations, for
// the engine, the command line and the window. Unlike the store's
// operations, none of them commits on its own: each runs in the caller's
// open transaction when there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/record.h"
#include "database/manager.h"

namespace qm {

// The source row (id, backup_set_id, source_path, label, enabled) when it
// belongs to the set and is enabled.
std::optional<Record> enabled_source(DatabaseManager &db, std::int64_t set_id, std::int64_t source_id);
// The source_path of the source when it belongs to the set, enabled or not
// (a row, keyed source_path).
std::optional<Record> source_path_in_set(DatabaseManager &db, std::int64_t set_id, std::int64_t source_id);

bool source_exists(DatabaseManager &db, std::int64_t source_id);
bool exclusion_exists(DatabaseManager &db, std::int64_t exclusion_id);
// The row id of the connection's most recent insert.
std::int64_t last_insert_id(DatabaseManager &db);

// Deletes the setting row, without a commit of its own.
void remove_setting(DatabaseManager &db, const std::string &key);
// Every settings row (key, value) in the table's own order, which is the
// order of first insertion.
std::vector<Record> settings_rows(DatabaseManager &db);

// The newest schedule row of the set (mode, frequency, time_of_day, enabled).
std::optional<Record> latest_schedule(DatabaseManager &db, std::int64_t set_id);
// Replaces the set's schedule rows by one, in one transaction: a failed
// insert leaves the old row.
void replace_schedule(DatabaseManager &db, std::int64_t set_id, const std::string &mode, const std::string &frequency,
                      const std::string &time_of_day, bool enabled);

// Whether the catalogue's write lock can be had within timeout_ms: takes
// it and lets it go at once. False while another connection holds it;
// other failures throw. The store's busy timeout is left as it was.
bool write_lock_free(DatabaseManager &db, int timeout_ms);
// The error of a catalogue that another run is writing to, with its own message.
DatabaseError catalogue_busy_error(const std::string &message);

}  // namespace qm
