// SPDX-License-Identifier: GPL-3.0-or-later
// The key-ordered record that crosses layer boundaries: scan items, events,
// results, run reports, device records and catalogue rows. Keys keep their
// insertion order; texts are byte strings and may hold non-UTF-8 file names.
#pragma once

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

namespace qm {

using Record = nlohmann::ordered_json;

// A record built field by field into reserved room, for records made once
// per file: the brace form Record{{"k", v}, ...} first builds a two-element
// array per field and then converts, about eight times the cost. Keys must
// be distinct; they are not checked.
class Fields {
public:
    explicit Fields(std::size_t count) : record_(Record::value_t::object) { object().reserve(count); }
    template <typename Value>
    Fields &add(const char *key, Value &&value) {
        object().emplace_back(key, std::forward<Value>(value));
        return *this;
    }
    Record take() { return std::move(record_); }

private:
    Record::object_t &object() { return record_.get_ref<Record::object_t &>(); }
    Record record_;
};

}  // namespace qm
