// SPDX-License-Identifier: GPL-3.0-or-later
// Text bound for a terminal: file names may hold escape sequences and bytes
// that are not UTF-8, which must never reach the terminal as they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm::cli {

// The text with every control character (C0, DEL, C1) and every byte that is
// not well-formed UTF-8 written as a visible escape: \t, \n, \r, \xHH for
// single bytes, \u00HH for C1 code points. Everything else stays as it is.
std::string terminal_safe(std::string_view text);

// Columns that terminal-safe text takes, counting wide East Asian scripts
// and emoji as two.
std::size_t columns(std::string_view safe_text);

// The tail of terminal-safe text in at most `room` columns, led by U+2026
// when something was cut; never splits a UTF-8 sequence.
std::string fit_tail(std::string_view safe_text, std::size_t room);

// The head of terminal-safe text in at most `room` columns.
std::string fit_head(std::string_view safe_text, std::size_t room);

// "M:SS" or "H:MM:SS", rounded up to whole seconds.
std::string duration_text(double seconds);

// Bytes per second over the last few seconds of a run: what the next
// minutes will most likely look like, unlike the average since the start,
// which a slow start or a change of disk keeps wrong for long.
class RecentRate {
public:
    using Clock = std::chrono::steady_clock;
    explicit RecentRate(Clock::duration window = std::chrono::seconds(5),
                        Clock::duration least_span = std::chrono::seconds(1))
        : window_(window), least_span_(least_span) {}

    void reset() { samples_.clear(); }
    // `bytes_done` of the run at `at`; samples come in time order.
    void add(Clock::time_point at, std::int64_t bytes_done);
    // Unknown until the samples span `least_span`.
    std::optional<double> rate() const;

private:
    Clock::duration window_;
    Clock::duration least_span_;
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

}  // namespace qm::cli
