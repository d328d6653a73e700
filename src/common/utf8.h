// UTF-8 decoding and encoding for texts that may not be UTF-8 at all (file
// names from disk): callers decide what an undecodable byte becomes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0
// when the byte there does not start one (overlongs and encoded surrogates
// count as not well-formed).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t &cp);

// Appends the UTF-8 form of one code point (surrogates encoded as they are).
void append_utf8(std::string &out, char32_t cp);

}  // namespace qm
