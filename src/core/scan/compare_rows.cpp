// SPDX-License-Identifier: GPL-3.0-or-later
// Compact compare rows: storage, and the compare result's record form both ways.
#include "core/scan/compare_rows.h"

#include <array>

namespace qm {

namespace {

// Indexed by CompareStatus. The final empty text belongs to Other, and compare_status_name also
// returns it for any out-of-range value by clamping to the last slot.
constexpr std::array<const char *, 5> STATUS_NAMES = {"NEW", "MODIFIED", "MISSING", "UNCHANGED", ""};

const std::string *text_at(const Record &row, std::size_t i) {
    if (!row.is_array() || i >= row.size() || !row[i].is_string()) return nullptr;
    return &row[i].get_ref<const std::string &>();
}

}  // namespace

const char *compare_status_name(CompareStatus status) {
    return STATUS_NAMES[static_cast<std::size_t>(status) < STATUS_NAMES.size() ? static_cast<std::size_t>(status)
                                                                                : STATUS_NAMES.size() - 1];
}

void CompareRows::reserve(std::size_t rows, std::size_t path_bytes) {
    // Adds to the current sizes, so reserving for a second batch keeps room for the first as well.
    bytes_.reserve(bytes_.size() + path_bytes);
    ends_.reserve(ends_.size() + rows);
    statuses_.reserve(statuses_.size() + rows);
}

void CompareRows::add(CompareStatus status, std::string_view relative_path) {
    // Paths are stored back to back, with ends_ holding cumulative end offsets. Adding "a" then
    // "bc" gives bytes "abc" and ends {1, 3}, so row 1 spans offsets 1 to 3.
    bytes_.insert(bytes_.end(), relative_path.begin(), relative_path.end());
    ends_.push_back(bytes_.size());
    statuses_.push_back(static_cast<std::uint8_t>(status));
}

Record CompareRows::to_record(bool with_rows) const {
    Record result = Record::object();
    if (with_rows) {
        Record rows = Record::array();
        for (std::size_t r = 0; r < size(); ++r)
            rows.push_back(
                Record::array({compare_status_name(status(r)), source_path, std::string(relative_path(r))}));
        result["rows"] = std::move(rows);
    }
    result["new"] = count_new;
    result["modified"] = count_modified;
    result["missing"] = count_missing;
    result["unchanged"] = count_unchanged;
    result["errors"] = errors;
    result["cancelled"] = cancelled;
    return result;
}

CompareRows CompareRows::from_record(const Record &result) {
    CompareRows out;
    auto rows = result.find("rows");
    if (rows == result.end() || !rows->is_array()) return out;
    // A first pass sums the path lengths, so filling below never reallocates.
    std::size_t bytes = 0;
    for (const Record &row : *rows)
        if (const std::string *path = text_at(row, 2)) bytes += path->size();
    out.reserve(rows->size(), bytes);
    for (const Record &row : *rows) {
        // Only the row added first supplies the source path, and only if its second field is text.
        if (out.size() == 0)
            if (const std::string *source = text_at(row, 1)) out.source_path = *source;
        CompareStatus status = CompareStatus::Other;
        // The loop stops before the empty last name, so any unknown text keeps Other.
        if (const std::string *name = text_at(row, 0))
            for (std::size_t s = 0; s + 1 < STATUS_NAMES.size(); ++s)
                if (*name == STATUS_NAMES[s]) status = static_cast<CompareStatus>(s);
        const std::string *path = text_at(row, 2);
        // A row without a path text is still added, with an empty path, so the row count matches
        // the record.
        out.add(status, path ? std::string_view(*path) : std::string_view());
    }
    return out;
}

}  // namespace qm
