// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a record (a run's result, a catalogue row, an event's payload)
// one field at a time, with a plain default where the field is absent or of
// another type, so a record from an older run or a cancelled one never throws.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/record.h"

namespace qm {

// A text field; empty when absent or not text.
inline std::string text_field(const Record &record, const char *key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number; 0 when absent or not a number. A real number is cut to its
// whole part and an unsigned one above the range is held at its top.
inline std::int64_t count_field(const Record &record, const char *key) {
    auto it = record.find(key);
    if (it == record.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return v > top ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
    }
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return 0;
}

// Any number as a real one; 0 when absent or not a number.
inline double number_field(const Record &record, const char *key) {
    auto it = record.find(key);
    return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A flag; false when absent or not a flag.
inline bool flag_field(const Record &record, const char *key) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

// The length of a list; 0 when absent or not a list.
inline std::int64_t list_size(const Record &record, const char *key) {
    auto it = record.find(key);
    return it != record.end() && it->is_array() ? static_cast<std::int64_t>(it->size()) : 0;
}

// A catalogue row's id, which every row has.
inline std::int64_t id_of(const Record &row) { return row.at("id").get<std::int64_t>(); }

// The result's per-file error texts, as the engine wrote them.
inline std::vector<std::string> error_texts(const Record &result) {
    std::vector<std::string> out;
    auto errors = result.find("errors");
    if (errors == result.end() || !errors->is_array()) return out;
    for (const Record &error : *errors) out.push_back(error.is_string() ? error.get<std::string>() : error.dump());
    return out;
}

inline std::int64_t error_count(const Record &result) { return list_size(result, "errors"); }

inline bool was_cancelled(const Record &result) { return flag_field(result, "cancelled"); }

// Whether a snapshot's report names an archive it wrote.
inline bool has_archive(const Record &report) { return list_size(report, "archives") > 0; }

// What went wrong in a run that still ended with its result. Told by the
// engine, never read back from the texts in the result's error list.
enum class RunFailure {
    none,
    source_missing,  // the source folder was not there: nothing was read
};

struct RunEnding {
    RunFailure failure = RunFailure::none;
    std::string missing_source;  // the folder, for source_missing
};

}  // namespace qm
