// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/json_read.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/errors.h"
#include "common/utf8.h"

namespace qm {

namespace {

// Recursive-descent parser over one string_view. pos_ is its only state: the offset of the next
// unread byte. Each parse_ method starts at its value's first character and leaves pos_ just past
// that value.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Empty or all-blank text fails with "unexpected end". Blanks after the value are skipped, but
    // any other text left over is refused rather than ignored, so "1 2" fails at offset 2.
    Record document() {
        Record value = parse_value(0);
        skip_space();
        if (pos_ != s_.size()) fail("text after the value");
        return value;
    }

private:
    // Deep enough for any report; bounded so hostile text cannot exhaust the stack.
    static constexpr int MAX_DEPTH = 256;

    [[noreturn]] void fail(const char *what) const {
        throw AppError("invalid JSON at offset " + std::to_string(pos_) + ": " + what);
    }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }

    bool take(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // The outermost value has depth 0 and each container passes depth + 1 to its members, so a
    // value 257 levels down is refused before anything of it is read.
    Record parse_value(int depth) {
        if (depth > MAX_DEPTH) fail("nested too deeply");
        skip_space();
        if (pos_ >= s_.size()) fail("unexpected end");
        const char c = s_[pos_];
        if (c == '{') return parse_object(depth);
        if (c == '[') return parse_array(depth);
        if (c == '"') return Record(parse_string());
        if (take("true")) return Record(true);
        if (take("false")) return Record(false);
        if (take("null")) return Record(nullptr);
        if (take("NaN")) return Record(std::numeric_limits<double>::quiet_NaN());
        if (take("Infinity")) return Record(std::numeric_limits<double>::infinity());
        // Tried before the number branch, which would take the '-' and then fail on "-" as a bad
        // number.
        if (take("-Infinity")) return Record(-std::numeric_limits<double>::infinity());
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        fail("unexpected character");
    }

    Record parse_object(int depth) {
        ++pos_;
        Record out = Record::object();
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return out;
        }
        while (true) {
            skip_space();
            // Also reached right after a comma, so a trailing comma as in {"a":1,} fails here.
            if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a key");
            std::string key = parse_string();
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != ':') fail("expected ':'");
            ++pos_;
            out[key] = parse_value(depth + 1);
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return out;
            }
            fail("expected ',' or '}'");
        }
    }

    Record parse_array(int depth) {
        ++pos_;
        Record out = Record::array();
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return out;
        }
        while (true) {
            // After a comma this reads the next member, so [1,] fails with "unexpected character"
            // at the ']'.
            out.push_back(parse_value(depth + 1));
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return out;
            }
            fail("expected ',' or ']'");
        }
    }

    // Reads exactly four hex digits of either case into one 16-bit unit, e.g. "00e9" gives 0xE9.
    // The bound check comes first, so a cut-off escape never reads past the text.
    unsigned hex4() {
        if (pos_ + 4 > s_.size()) fail("short \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
            else fail("bad hexadecimal digit");
        }
        return v;
    }

    std::string parse_string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) fail("unterminated string");
            const char c = s_[pos_++];
            if (c == '"') return out;
            // Bytes from 0x80 up compare as unsigned and are copied unchanged, so raw UTF-8 and
            // invalid bytes pass through; only raw control characters are refused.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) fail("unterminated escape");
            const char e = s_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': append_unit(out, hex4()); break;
            default: fail("unknown escape");
            }
        }
    }

    void append_unit(std::string &out, unsigned unit) {
        if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const std::size_t back = pos_;
            pos_ += 2;
            const unsigned low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return;
            }
            // Rewinding leaves the second escape to be read on the next pass as a unit of its own.
            pos_ = back;  // not a pair: the high half stands alone
        }
        // The writer's form of an undecodable byte: U+DC80..U+DCFF.
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            out += static_cast<char>(unit & 0xFF);
            return;
        }
        append_utf8(out, unit);
    }

    // Scans greedily over digits and the characters of a real. from_chars must then consume the
    // whole span, so runs such as "1-2", "1e" or a bare "-" fail as "bad number".
    Record parse_number() {
        const std::size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        bool real = false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c >= '0' && c <= '9') {
                ++pos_;
            } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || (c == '-' && pos_ > start)) {
                real = true;
                ++pos_;
            } else {
                break;
            }
        }
        const char *first = s_.data() + start;
        const char *last = s_.data() + pos_;
        if (!real) {
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(first, last, v);
            // An integer beyond int64 makes from_chars report out of range. It then falls through
            // and is read as a double, e.g. 18446744073709551616 becomes 1.8446744073709552e19.
            if (ec == std::errc() && end == last) return Record(v);
        }
        double d = 0.0;
        auto [end, ec] = std::from_chars(first, last, d);
        if (ec != std::errc() || end != last) fail("bad number");
        return Record(d);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

Record parse_json_text(std::string_view text) { return Reader(text).document(); }

}  // namespace qm
