// SPDX-License-Identifier: GPL-3.0-or-later
// How report values read to people in the HTML and PDF reports: bare texts,
// True/False/None, and a quoted form inside lists and records that escapes
// every character a reader could not see. Bytes that are not UTF-8 (file
// names) stand as the lone surrogates U+DC80..U+DCFF and never throw.
#include "reports/generator.h"

#include "common/text_format.h"
#include "reports/unicode_text.h"

namespace qm {

namespace {

const char HEX[] = "0123456789abcdef";

void append_hex(std::string &out, char32_t cp, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
}

std::string quoted_text(std::string_view text) {
    const std::u32string cps = decode_utf8_escaped(text);
    bool has_single = false, has_double = false;
    for (char32_t cp : cps) {
        has_single = has_single || cp == '\'';
        has_double = has_double || cp == '"';
    }
    const char quote = has_single && !has_double ? '"' : '\'';

    std::string out(1, quote);
    for (char32_t cp : cps) {
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (is_printable(cp)) {
            append_utf8(out, cp);
        } else if (cp < 0x100) {
            out += "\\x";
            append_hex(out, cp, 2);
        } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            out += "\\U";
            append_hex(out, cp, 8);
        }
    }
    out += quote;
    return out;
}

// The bare form of a text: its characters unchanged, except that a byte that
// is not UTF-8 shows as the visible escape "\udcXX" (the same spelling the
// JSON files use), so the page stays valid UTF-8.
std::string bare_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : decode_utf8_escaped(text)) {
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += "\\u";
            append_hex(out, cp, 4);
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

// Every form but that of a text, which differs between display and quoted.
std::string non_text_form(const Record &value) {
    switch (value.type()) {
    case Record::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Record::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Record::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Record::value_t::number_float: return float_repr(value.get<double>());
    case Record::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto &item : value) {
            if (!first) out += ", ";
            first = false;
            out += quoted_form(item);
        }
        return out + "]";
    }
    case Record::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += quoted_text(it.key());
            out += ": ";
            out += quoted_form(it.value());
        }
        return out + "}";
    }
    case Record::value_t::string: return quoted_text(value.get_ref<const std::string &>());
    case Record::value_t::null:
    case Record::value_t::binary:
    case Record::value_t::discarded: break;
    }
    return "None";
}

}  // namespace

std::string display_form(const Record &value) {
    if (value.is_string()) return bare_text(value.get_ref<const std::string &>());
    return non_text_form(value);
}

std::string quoted_form(const Record &value) { return non_text_form(value); }

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace qm
