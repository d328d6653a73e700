// SPDX-License-Identifier: GPL-3.0-or-later
// Code-point helpers for the report writers, over the code points of
// decode_utf8_escaped (a byte that is not UTF-8 is the lone surrogate
// U+DC00+byte), so nothing here ever fails on a foreign file name.
#pragma once

#include "common/utf8.h"

namespace qm {

// False for the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, except
// the space itself.
bool is_printable(char32_t cp);

// The WinAnsi (CP1252) byte that shows the code point in a standard PDF font,
// or '?' for characters those fonts cannot draw (controls included).
char to_winansi(char32_t cp);

}  // namespace qm
