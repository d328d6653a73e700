// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/json_text.h"

#include "common/text_format.h"
#include "common/utf8.h"

namespace qm {

namespace {

// Lowercase digits; the reader's hex4 accepts either case.
const char HEX[] = "0123456789abcdef";

void append_u16(std::string &out, unsigned unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

void append_indent(std::string &out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// level counts the enclosing containers and indents two spaces each. Empty containers stay on one
// line as [] or {}. No line break follows a closing bracket, so the text ends without one.
void write_value(std::string &out, const Record &v, int level) {
    switch (v.type()) {
    case Record::value_t::null: out += "null"; break;
    case Record::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Record::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Record::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Record::value_t::number_float: {
        double d = v.get<double>();
        // NaN is the only value unequal to itself; these spellings are the ones parse_json_text
        // reads back.
        if (d != d) out += "NaN";
        else if (d == 1.0 / 0.0) out += "Infinity";
        else if (d == -1.0 / 0.0) out += "-Infinity";
        else out += float_repr(d);
        break;
    }
    case Record::value_t::string: append_json_string(out, v.get_ref<const std::string &>()); break;
    case Record::value_t::array: {
        if (v.empty()) { out += "[]"; break; }
        out += "[\n";
        bool first = true;
        for (const auto &item : v) {
            if (!first) out += ",\n";
            first = false;
            append_indent(out, level + 1);
            write_value(out, item, level + 1);
        }
        out += '\n';
        append_indent(out, level);
        out += ']';
        break;
    }
    case Record::value_t::object: {
        if (v.empty()) { out += "{}"; break; }
        out += "{\n";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            append_indent(out, level + 1);
            append_json_string(out, it.key());
            out += ": ";
            write_value(out, it.value(), level + 1);
        }
        out += '\n';
        append_indent(out, level);
        out += '}';
        break;
    }
    // Kinds with no JSON form are written as null.
    case Record::value_t::binary:
    case Record::value_t::discarded: out += "null"; break;
    }
}

}  // namespace

void append_json_string(std::string &out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8_sequence(s, i, cp);
        // utf8_sequence returns 0 when no valid sequence starts at i. Only that one byte is kept
        // and skipped, so decoding resumes at the next byte.
        if (n == 0) {
            // Undecodable byte: keep it as a lone low surrogate, U+DC80..U+DCFF.
            append_u16(out, 0xDC00 | static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        i += n;
        switch (cp) {
        // continue leaves the switch and moves on to the next character.
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (cp < 0x20 || cp >= 0x7F) {
            if (cp > 0xFFFF) {
                char32_t v = cp - 0x10000;
                append_u16(out, 0xD800 | (v >> 10));
                append_u16(out, 0xDC00 | (v & 0x3FF));
            } else {
                append_u16(out, cp);
            }
        } else {
            out += static_cast<char>(cp);
        }
    }
    out += '"';
}

std::string to_json_text(const Record &value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

// Goes through write_text_file: a regular file is replaced by renaming a finished partial file,
// while a pipe or device is written in place.
void write_json_file(const std::string &path, const Record &value) { write_text_file(path, to_json_text(value)); }

}  // namespace qm
