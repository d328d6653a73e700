// SPDX-License-Identifier: GPL-3.0-or-later
#include "reports/unicode_text.h"

#include <QChar>

#include "common/utf8.h"

namespace qm {

namespace {

// CP1252 bytes 0x80..0x9F; 0 where the code page leaves a hole.
const char32_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

// The plain space is category Zs but is kept printable by this early return. Other Zs characters,
// such as U+00A0, still count as unprintable.
bool is_printable(char32_t cp) {
    if (cp == ' ') return true;
    // The U+DC80..U+DCFF code points that stand for undecodable bytes are Other_Surrogate, so they
    // are never printable.
    switch (QChar::category(cp)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Separator_Space: return false;
    default: return true;
    }
}

char to_winansi(char32_t cp) {
    // Printable ASCII and U+00A0..U+00FF have the same value in CP1252; for example U+00E9 returns
    // byte 0xE9. Controls, DEL and U+0080..U+009F fall through.
    if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    for (int i = 0; i < 32; ++i) {
        // Zero entries mark holes and are skipped. A match at index i gives the byte 0x80 + i.
        if (CP1252_HIGH[i] != 0 && CP1252_HIGH[i] == cp) return static_cast<char>(0x80 + i);
    }
    return '?';
}

}  // namespace qm
