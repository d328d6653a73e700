// SPDX-License-Identifier: GPL-3.0-or-later
// What the Live Browser does on disk: the sorted listing of one folder, the
// folder it creates and the entry it deletes. Paths are bytes throughout, so
// a name that is not UTF-8 is listed, created and deleted exactly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/fs.h"

namespace qm::browser {

// The browser shows at most this many entries of one folder.
constexpr std::size_t MAX_ENTRIES = 1500;

// Lists a folder with directories first (links followed), then by lower-cased
// name (Unicode lower case per code point; a byte that is not UTF-8 counts as
// U+DC00+byte), keeping the listing order for equal keys; at most `limit`
// entries of that order. False when the folder cannot be listed.
bool list_sorted(const std::string &folder, std::vector<fs::ListedEntry> &entries, std::size_t limit = MAX_ENTRIES);

// True for a folder, links followed.
bool is_directory(const std::string &path);

// The folder that holds `path`, or `path` itself when it is a folder.
std::string containing_folder(const std::string &path);

// Creates `name` (a path: separators nest, an absolute name stands for
// itself) below `target`, or beside it when `target` is a regular file,
// with every missing parent. Returns the folder's path; throws SystemError
// naming the folder that could not be made.
std::string create_folder(const std::string &target, const std::string &name);

// Deletes a folder with everything below it, never following a link inside
// it, or one directory entry of another kind. A link to a folder is refused.
// Stops at the first entry it cannot remove; throws AppError naming it.
void delete_entry(const std::string &path);

}  // namespace qm::browser
