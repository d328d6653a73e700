// Code-point helpers for the report writers. Texts are bytes; a byte that does
// not belong to well-formed UTF-8 decodes to the lone surrogate U+DC00+byte
// (U+DC80..U+DCFF), so nothing here ever fails on a foreign file name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace qm {

std::vector<char32_t> decode_utf8_escaped(std::string_view text);

// False for the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, except
// the space itself.
bool is_printable(char32_t cp);

// The WinAnsi (CP1252) byte that shows the code point in a standard PDF font,
// or '?' for characters those fonts cannot draw (controls included).
char to_winansi(char32_t cp);

}  // namespace qm
