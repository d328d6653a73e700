// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/json_line.h"

#include <cmath>

#include "common/json_text.h"
#include "common/text_format.h"

namespace qm::cli {

namespace {

// Writes one value recursively, appending to `out`. Integers and unsigned numbers go out in
// decimal, finite floats through float_repr, and strings and keys through append_json_string.
void write_value(std::string &out, const Record &v) {
    switch (v.type()) {
    case Record::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Record::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Record::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Record::value_t::number_float: {
        const double d = v.get<double>();
        // NaN and the infinities go out as the bare words NaN, Infinity and -Infinity, so a reader
        // of the stream must accept those tokens.
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += float_repr(d);
        break;
    }
    case Record::value_t::string: append_json_string(out, v.get_ref<const std::string &>()); break;
    case Record::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto &item : v) {
            if (!first) out += ", ";
            first = false;
            write_value(out, item);
        }
        out += ']';
        break;
    }
    case Record::value_t::object: {
        out += '{';
        bool first = true;
        // Keys are written in the record's own iteration order, each followed by ": ".
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            append_json_string(out, it.key());
            out += ": ";
            write_value(out, it.value());
        }
        out += '}';
        break;
    }
    // Null, and any type not listed above, is written as null.
    default: out += "null"; break;
    }
}

}  // namespace

// Returns the text without a line break; the caller adds one, as EventSink does.
std::string to_json_line(const Record &value) {
    std::string out;
    write_value(out, value);
    return out;
}

}  // namespace qm::cli
