// SPDX-License-Identifier: GPL-3.0-or-later
// The console's texts for a terminal: escaped names, the progress line fitted
// to the width, and the time left from the recent rate.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/console.h"
#include "cli/terminal_text.h"

namespace {

using namespace qm::cli;
using namespace std::chrono_literals;

TEST(TerminalText, ControlCharactersAndBrokenUtf8AreEscaped) {
    struct Case {
        const char *name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"plain UTF-8 stays", "docs/caf\xC3\xA9 \xE6\x97\xA5.txt", "docs/caf\xC3\xA9 \xE6\x97\xA5.txt"},
        {"escape sequence", "evil\x1B[31mred\x1B]0;title\x07", "evil\\x1b[31mred\\x1b]0;title\\x07"},
        {"line breaks and tab", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"DEL", std::string("x\x7Fy"), "x\\x7fy"},
        {"C1 control as UTF-8", "a\xC2\x9B" "2J", "a\\u009b2J"},
        {"raw byte that is not UTF-8", "a\x9B" "2J\xFF", "a\\x9b2J\\xff"},
        {"truncated sequence", "end\xE6\x97", "end\\xe6\\x97"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminal_safe(c.input), c.expected);
    }
}

TEST(TerminalText, ProgressLineFitsEveryWidthAndKeepsTheFileNamesTail) {
    // GIVEN a deep path with two-byte and wide characters and a name at its end
    ProgressFigures f;
    f.phase = "COPYING";
    f.current = terminal_safe("/home/me/\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/" + std::string(200, 'd') +
                              "/report-2024.pdf");
    f.files_done = 7408;
    f.files_total = 20000;
    f.bytes_done = 61900000;
    f.bytes_total = 166300000;
    f.average_rate = 25400000;

    for (std::size_t width : {10u, 40u, 80u, 120u, 400u}) {
        SCOPED_TRACE(width);
        const std::string text = progress_text(f, width);
        // THEN the line never reaches the last column, where the cursor would wrap
        EXPECT_LE(columns(text), width - 1) << text;
        EXPECT_EQ(text.rfind("COPYING", 0), 0u) << text;
        if (width >= 80) {
            EXPECT_NE(text.find("37%  7408/20000 files"), std::string::npos) << text;
            EXPECT_NE(text.find("report-2024.pdf"), std::string::npos) << text;
        }
        if (width < 300) {
            EXPECT_EQ(text.find("/home/me"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(f.current), std::string::npos) << text;
        }
    }
    // A cut never splits a character: what remains is still valid text.
    for (std::size_t room = 1; room < 40; ++room) {
        const std::string tail = fit_tail(f.current, room);
        EXPECT_EQ(terminal_safe(tail), tail) << room;
        EXPECT_LE(columns(tail), room);
    }
}

TEST(TerminalText, TimeLeftComesFromTheRecentRateOnly) {
    ProgressFigures f;
    f.phase = "COPYING";
    f.files_total = 10;
    f.bytes_total = 100 * 1048576LL;
    f.bytes_done = 40 * 1048576LL;
    f.average_rate = 50 * 1048576.0;

    // Until the recent rate is known there is no estimate.
    EXPECT_EQ(progress_text(f, 200).find(" left"), std::string::npos);

    // 60 MiB left at 1 MiB/s: one minute, whatever the average was.
    f.recent_rate = 1048576.0;
    const std::string text = progress_text(f, 200);
    EXPECT_NE(text.find("40%"), std::string::npos) << text;
    EXPECT_NE(text.find("1.0 MB/s  1:00 left"), std::string::npos) << text;

    // Done (or grown past the plan): no time left is shown.
    f.bytes_done = f.bytes_total + 5;
    EXPECT_EQ(progress_text(f, 200).find(" left"), std::string::npos);
    EXPECT_NE(progress_text(f, 200).find("100%"), std::string::npos);

    struct Case {
        double seconds;
        const char *text;
    };
    for (const Case &c : {Case{0, "0:00"}, Case{0.2, "0:01"}, Case{59.5, "1:00"}, Case{3599, "59:59"},
                          Case{3600, "1:00:00"}, Case{90061, "25:01:01"}})
        EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

TEST(TerminalText, RecentRateFollowsTheLastSecondsNotTheAverage) {
    // GIVEN a run that wrote 10 MB/s for ten seconds, then 1 MB/s for six
    RecentRate rate;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    EXPECT_FALSE(rate.rate());
    std::int64_t bytes = 0;
    for (int tenth = 0; tenth <= 160; ++tenth) {
        rate.add(t0 + tenth * 100ms, bytes);
        bytes += tenth < 100 ? 1000000 : 100000;
        // THEN nothing is estimated before a second of samples
        if (tenth < 10) {
            EXPECT_FALSE(rate.rate()) << tenth;
        }
    }
    // THEN the rate is the last five seconds' 1 MB/s, not the 6.6 MB/s average
    ASSERT_TRUE(rate.rate());
    EXPECT_NEAR(*rate.rate(), 1000000.0, 1.0);
}

TEST(ConsoleLevels, EngineLinesByTheirWords) {
    struct Case {
        const char *line;
        LineKind kind;
    };
    const Case cases[] = {
        {"COPY [NEW] /src/a -> /dest/a", LineKind::per_file},
        {"COPY [RECOVERED] /src/[x] -> /dest/[x]", LineKind::per_file},
        {"ERROR /src/a: Permission denied", LineKind::error},
        {"ZIP complete: /dest/a.zip (3 files)", LineKind::note},
        {"BASELINE complete: 3 files indexed", LineKind::note},
        {"BACKUP cancellation requested; completed files preserved.", LineKind::note},
        {"COPY [new] lower-case tag", LineKind::note},
        {"ERRORS are not an error line", LineKind::note},
    };
    for (const Case &c : cases) EXPECT_EQ(engine_line_kind(c.line), c.kind) << c.line;
}

}  // namespace
