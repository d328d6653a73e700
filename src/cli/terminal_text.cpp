// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/terminal_text.h"

#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace qm::cli {

namespace {

void append_hex(std::string &out, const char *prefix, unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    out += buf;
}

// Columns of one code point: two for the wide East Asian blocks and emoji,
// one for everything else (combining marks too, which errs on the wide side).
std::size_t width_of(char32_t cp) {
    // Only these ranges count as two columns. Code points between them, such as 0x1F650 to
    // 0x1F8FF, count as one.
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
    return wide ? 2 : 1;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        // A zero length means no well-formed sequence starts at i. Only that one byte is escaped
        // and the scan resumes at the next byte, so a bad byte never swallows the valid text after
        // it.
        const std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) {
            append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        // Tab, newline and carriage return are tested before the general C0 test, so they get
        // their short escapes rather than \xHH.
        if (cp == '\t') out += "\\t";
        else if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp < 0x20 || cp == 0x7F) append_hex(out, "\\x", static_cast<unsigned>(cp), 2);
        else if (cp >= 0x80 && cp <= 0x9F) append_hex(out, "\\u", static_cast<unsigned>(cp), 4);
        else out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::size_t columns(std::string_view safe_text) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < safe_text.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(safe_text, i, cp);
        if (len == 0) {  // not terminal-safe text after all: one column per byte
            ++n;
            ++i;
            continue;
        }
        n += width_of(cp);
        i += len;
    }
    return n;
}

std::string fit_tail(std::string_view safe_text, std::size_t room) {
    // Text that already fits is returned unchanged, with no ellipsis.
    if (columns(safe_text) <= room) return std::string(safe_text);
    // Below two columns there is no room for the ellipsis plus at least one column of text.
    if (room < 2) return {};
    // Walk back from the end over whole sequences until the room is used.
    std::size_t start = safe_text.size();
    std::size_t used = 0;
    while (start > 0) {
        std::size_t lead = start - 1;
        while (lead > 0 && (static_cast<unsigned char>(safe_text[lead]) & 0xC0) == 0x80) --lead;
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(safe_text, lead, cp);
        // When the decoded length does not reach start, the bytes are malformed and count one
        // column each, as they do in columns().
        const std::size_t w = len == start - lead ? width_of(cp) : start - lead;
        // room - 1 keeps one column for the ellipsis. For example, with room 5 at most 4 columns
        // of the tail are kept.
        if (used + w > room - 1) break;
        used += w;
        start = lead;
    }
    return "\xE2\x80\xA6" + std::string(safe_text.substr(start));  // U+2026
}

std::string fit_head(std::string_view safe_text, std::size_t room) {
    std::size_t end = 0;
    std::size_t used = 0;
    while (end < safe_text.size()) {
        char32_t cp = 0;
        std::size_t len = utf8_sequence(safe_text, end, cp);
        // An invalid byte counts as one column and advances one byte, matching columns(). A wide
        // character that would overflow stops the walk, so the result can be one column short of
        // room.
        const std::size_t w = len == 0 ? 1 : width_of(cp);
        if (len == 0) len = 1;
        if (used + w > room) break;
        used += w;
        end += len;
    }
    return std::string(safe_text.substr(0, end));
}

std::string duration_text(double seconds) {
    // Negative input clamps to 0 and fractions round up. For example, 59.2 gives 60, shown as
    // "1:00", and 3725 gives "1:02:05".
    const auto total = static_cast<long long>(std::ceil(seconds < 0 ? 0 : seconds));
    const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    char buf[48];
    if (h > 0) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
    else std::snprintf(buf, sizeof buf, "%lld:%02lld", m, s);
    return buf;
}

// With a 5 s window and samples at 0, 2, 4 and 7 s, adding the one at 7 gives a window start of 2.
// The sample at 0 goes because the next one (2) is not after 2, and 2 stays because 4 is, which
// leaves 2, 4 and 7.
void RecentRate::add(Clock::time_point at, std::int64_t bytes_done) {
    samples_.emplace_back(at, bytes_done);
    // Keep one sample at or before the window's start, so the span covers
    // the whole window once the run is long enough.
    while (samples_.size() > 2 && samples_[1].first <= at - window_) samples_.pop_front();
}

std::optional<double> RecentRate::rate() const {
    // Fewer than two samples leave no span to divide by.
    if (samples_.size() < 2) return std::nullopt;
    const auto &[t0, b0] = samples_.front();
    const auto &[t1, b1] = samples_.back();
    // Spans shorter than least_span give no rate, which keeps tiny intervals from producing wild
    // figures. For example, 3 000 000 bytes over 2 s gives 1.5e6.
    if (t1 - t0 < least_span_) return std::nullopt;
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    return static_cast<double>(b1 - b0) / seconds;
}

}  // namespace qm::cli
