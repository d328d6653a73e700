// SPDX-License-Identifier: GPL-3.0-or-later
// The display and quoted forms of report values. For any record: no crash,
// valid UTF-8 out (file names that are not UTF-8 show as escapes), and the
// quoted form of a text reads back, through the escape rules, as exactly
// the text's characters. Reals follow the shortest round-trip digits with
// the exponent form below 1e-4 and from 1e16 up.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "common/text_format.h"
#include "fuzz_util.h"
#include "reports/generator.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes the quoted form of a text; false when it is not well formed.
bool unquote(const std::string &q, std::vector<char32_t> &out) {
    const std::vector<char32_t> cps = fuzz::code_points(q);
    if (cps.size() < 2 || cps.front() != cps.back() || (cps.front() != '\'' && cps.front() != '"')) return false;
    const char32_t quote = cps.front();
    const std::vector<char32_t> body(cps.begin() + 1, cps.end() - 1);
    for (std::size_t i = 0; i < body.size(); ++i) {
        char32_t c = body[i];
        if (c == quote) return false;  // an unescaped closing quote inside
        if (c < 0x20 || c == 0x7F || (c >= 0xDC80 && c <= 0xDCFF)) return false;  // must have been escaped
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= body.size()) return false;
        c = body[i];
        int digits = 0;
        switch (c) {
        case '\\': out.push_back('\\'); continue;
        case '\'':
            if (quote != '\'') return false;
            out.push_back('\'');
            continue;
        case 't': out.push_back('\t'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        case 'U': digits = 8; break;
        default: return false;
        }
        char32_t v = 0;
        for (int k = 0; k < digits; ++k) {
            if (++i >= body.size()) return false;
            const int h = hex_value(static_cast<char>(body[i]));
            if (h < 0) return false;
            v = v * 16 + static_cast<char32_t>(h);
        }
        out.push_back(v);
    }
    return true;
}

// Python's repr of a float, from the shortest round-trip digits.
std::string reference_repr(double d) {
    if (d != d) return "nan";
    if (d - d != 0) return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const std::size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exp = std::stoi(sci.substr(e + 1));
    if (exp < -4 || exp >= 16) {
        std::string mant = digits.substr(0, 1);
        if (digits.size() > 1) mant += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        return sign + mant + ebuf;
    }
    std::string out;
    if (exp < 0) {
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
    }
    return sign + out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const qm::Record value = fuzz::random_record(in, 0, false);
    const std::string shown = qm::display_form(value);
    const std::string quoted = qm::quoted_form(value);
    if (!fuzz::is_valid_utf8(shown)) fuzz::fail("display form is not valid UTF-8", shown);
    if (!fuzz::is_valid_utf8(quoted)) fuzz::fail("quoted form is not valid UTF-8", quoted);
    (void)qm::html_escape(shown);

    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        std::vector<char32_t> back;
        if (!unquote(quoted, back)) fuzz::fail("quoted form is not well formed", text + "\n" + quoted);
        if (back != fuzz::code_points(text)) fuzz::fail("quoted form does not read back as the text", text + "\n" + quoted);
        const bool single = text.find('\'') != std::string::npos, dbl = text.find('"') != std::string::npos;
        if ((quoted[0] == '"') != (single && !dbl)) fuzz::fail("wrong enclosing quote", quoted);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d == d && d - d == 0 && shown != reference_repr(d))
            fuzz::fail("real shown differently from its shortest form", shown + " vs " + reference_repr(d));
    }
    return 0;
}
