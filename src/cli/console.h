// SPDX-License-Identifier: GPL-3.0-or-later
// Standard error of a running operation: the engine's console lines, chosen
// by the level the user asked for, and on a terminal a live progress line
// that every console line and the end clear.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/terminal_text.h"
#include "common/record.h"

namespace qm::cli {

// -q, the default, -v.
enum class Verbosity { quiet, normal, verbose };

// What a console line is about; which kinds are written depends on the
// level and on whether standard error is a terminal (`shown`).
enum class LineKind {
    error,     // a file or folder that failed: always written
    note,      // outcomes and warnings: "ZIP complete: …", "Report saved: …"
    per_file,  // one line per file handled: "COPY [NEW] … -> …"
    phase,     // a new stage of the run, from its events (terminal only)
    summary,   // the figures of the result in one line (terminal only)
};

// The one place that decides which console lines are written. A terminal
// gets the lines that matter above its progress line; anything else (a
// pipe, a file, the journal) gets every console line of the engine, as
// scripts and logs read them, unless the user asked for quiet.
bool shown(LineKind kind, Verbosity level, bool terminal);

// The kind of a console line of the engine, from its leading words: "ERROR "
// starts an error; "WORD [TAG] " (COPY [NEW] …) a per-file line; anything
// else is a note. Operations that follow these forms need nothing more.
LineKind engine_line_kind(std::string_view line);

// Text for standard error: terminal-safe when standard error is a terminal,
// exactly as given otherwise.
std::string for_stderr(const std::string &text);

class Console {
public:
    explicit Console(Verbosity level = Verbosity::normal);

    // True when progress events are wanted: a progress line is drawn and
    // phases are written (standard error is a terminal, not quiet).
    bool live() const { return live_; }
    bool terminal() const { return tty_; }
    // One console line of the engine, kind taken from its words.
    void engine_line(const std::string &text) { line(engine_line_kind(text), text); }
    // One console line; clears the progress line first. Written only when
    // the level shows its kind.
    void line(LineKind kind, const std::string &text);
    // Updates the progress figures from one engine event; redraws at most ten
    // times a second.
    void event(const std::string &name, const Record &payload);
    // Removes the progress line for good (before the result is printed).
    void finish();

    // The counts of the last comparison summary event, for the summary line.
    const Record &compare_counts() const { return compare_counts_; }

private:
    void clear();
    void draw();

    Verbosity level_;
    bool tty_;
    bool live_;
    bool shown_ = false;
    std::size_t width_ = 80;
    std::string line_;  // reused for every line
    std::string phase_;
    std::string current_;  // terminal-safe
    std::int64_t files_done_ = 0;
    std::int64_t files_total_ = -1;  // -1 until a plan is known
    std::int64_t bytes_done_ = 0;
    std::int64_t bytes_total_ = 0;
    double average_rate_ = 0;
    RecentRate recent_;
    std::chrono::steady_clock::time_point last_draw_{};
    std::chrono::steady_clock::time_point last_sample_{};
    Record compare_counts_ = Record::object();
};

// The progress line's text for a terminal `width` columns wide, at most
// width - 1 columns so that the cursor never wraps.
struct ProgressFigures {
    std::string phase;
    std::string current;  // terminal-safe
    std::int64_t files_done = 0;
    std::int64_t files_total = -1;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
    double average_rate = 0;           // the engine's, shown until the recent one is known
    std::optional<double> recent_rate;  // gives the time left
};
std::string progress_text(const ProgressFigures &figures, std::size_t width);

}  // namespace qm::cli
