// SPDX-License-Identifier: GPL-3.0-or-later
// JSON export of one set's manifest and of the whole configuration.
#pragma once

#include <cstdint>
#include <string>

#include "common/record.h"
#include "database/manager.h"

namespace qm {

// Writes the manifest (creating its folder) and returns the document.
Record export_manifest(DatabaseManager &db, std::int64_t set_id, const std::string &path);

// Writes the same text as export_manifest, row by row, without holding the
// document: memory stays flat however many files the set has. Returns the
// number of file records written.
std::int64_t write_manifest(DatabaseManager &db, std::int64_t set_id, const std::string &path);

// Writes the configuration (the folder must exist) and returns the document.
Record export_config(DatabaseManager &db, const std::string &path);

}  // namespace qm
