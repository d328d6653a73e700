// SPDX-License-Identifier: GPL-3.0-or-later
// The comparison of one source as the Compare page lists it, compact: the
// source path once, the relative paths back to back, a status byte per row.
// A million rows cost a few tens of bytes each instead of a record apiece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"

namespace qm {

// In the order the rows are grouped. `Other` only stands for a status text
// outside the four in a result that arrived as a record.
enum class CompareStatus : std::uint8_t { New, Modified, Missing, Unchanged, Other };

// "NEW", "MODIFIED", "MISSING", "UNCHANGED"; "" for Other.
const char *compare_status_name(CompareStatus status);

class CompareRows {
public:
    std::string source_path;  // the source's `source_path`, the same on every row
    std::int64_t count_new = 0, count_modified = 0, count_missing = 0, count_unchanged = 0;
    std::vector<std::string> errors;
    bool cancelled = false;

    std::size_t size() const { return statuses_.size(); }
    CompareStatus status(std::size_t row) const { return static_cast<CompareStatus>(statuses_[row]); }
    std::string_view relative_path(std::size_t row) const {
        const std::uint64_t begin = row == 0 ? 0 : ends_[row - 1];
        return {bytes_.data() + begin, static_cast<std::size_t>(ends_[row] - begin)};
    }

    // Room for exactly this much, so that filling never reallocates.
    void reserve(std::size_t rows, std::size_t path_bytes);
    void add(CompareStatus status, std::string_view relative_path);

    // The compare result as a record: `rows` as triples of texts, the four
    // counts, `errors` and `cancelled`; without `rows` when they travel apart.
    Record to_record(bool with_rows = true) const;
    // The rows of a result that arrives as a record (counts, errors and flag
    // stay in the record). The source path is the first row's: the rows of
    // one comparison share it.
    static CompareRows from_record(const Record &result);

private:
    std::vector<char> bytes_;
    std::vector<std::uint64_t> ends_;
    std::vector<std::uint8_t> statuses_;
};

}  // namespace qm
