// SPDX-License-Identifier: GPL-3.0-or-later
// The program's one UTF-8 decoder and encoder, for texts that may not be
// UTF-8 at all (file names from disk): callers either decide what an
// undecodable byte becomes or take it as a lone surrogate U+DC80..U+DCFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0
// when the byte there does not start one (overlongs and encoded surrogates
// count as not well-formed).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t &cp);

// One character of a text that may not be UTF-8, and its length in bytes.
struct Utf8Char {
    char32_t cp;
    std::size_t len;
};

// The character at s[i]: a well-formed sequence, or the lone byte as
// U+DC00+byte (U+DC80..U+DCFF), which no well-formed sequence decodes to, so
// equal code points always mean equal bytes and no name is ever dropped.
Utf8Char utf8_char_at(std::string_view s, std::size_t i);

// Every character of the text in the form of utf8_char_at.
std::u32string decode_utf8_escaped(std::string_view text);

// True when every byte of the text belongs to a well-formed sequence.
bool is_utf8(std::string_view text);

// Appends the UTF-8 form of one code point (surrogates encoded as they are).
void append_utf8(std::string &out, char32_t cp);

}  // namespace qm
