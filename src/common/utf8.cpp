// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/utf8.h"

namespace qm {

// The lead byte fixes the length and its payload bits; C0, C1, F5..FF and stray continuation bytes
// give 0. Each following byte must be 10xxxxxx and adds six bits.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t &cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    char32_t min;
    if (c < 0x80) { cp = c; return 1; }
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is rejected rather than read past.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes below 0x800), values above U+10FFFF and encoded
    // surrogates such as ED A0 80, which decodes to U+D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

Utf8Char utf8_char_at(std::string_view s, std::size_t i) {
    char32_t cp;
    const std::size_t n = utf8_sequence(s, i, cp);
    // Only the bad byte is consumed, so decoding resumes at the next one; bytes below 0x80 always
    // decode, so escapes only reach U+DC80..U+DCFF, and 0xFF becomes U+DCFF.
    if (n == 0) return {static_cast<char32_t>(0xDC00 | static_cast<unsigned char>(s[i])), 1};
    return {cp, n};
}

std::u32string decode_utf8_escaped(std::string_view text) {
    std::u32string out;
    // There are never more code points than bytes, so this reservation is enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = utf8_char_at(text, i);
        out.push_back(c.cp);
        i += c.len;
    }
    return out;
}

bool is_utf8(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Example: U+00E9 takes the two-byte branch and gives C3 A9.
void append_utf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace qm
