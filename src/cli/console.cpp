// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/console.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/text_format.h"
#include "common/record_fields.h"

namespace qm::cli {

namespace {

// Written only by the SIGWINCH handler and read and cleared in draw; volatile sig_atomic_t keeps
// that exchange valid from a signal handler.
volatile std::sig_atomic_t g_resized = 0;

extern "C" void on_resize(int) { g_resized = 1; }

// A missing or non-numeric field gives the fallback, so an event without a count leaves the count
// already held.
std::int64_t int_of(const Record &payload, const char *key, std::int64_t fallback) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_number() ? it->get<std::int64_t>() : fallback;
}

double real_of(const Record &payload, const char *key, double fallback) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_number() ? it->get<double>() : fallback;
}

std::size_t terminal_width() {
    winsize ws{};
    // Asks the terminal behind standard error, where progress is drawn; 80 columns when the call
    // fails or reports zero.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// The width is read at the start and again after the terminal was resized;
// SA_RESTART keeps the signal from failing the engine's reads and writes.
void watch_resize() {
    struct sigaction sa {};
    sa.sa_handler = on_resize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace

bool shown(LineKind kind, Verbosity level, bool terminal) {
    // Errors always show and quiet hides everything else; a per-file line shows when standard
    // error is not a terminal or at verbose level, and phase and summary lines only on a terminal.
    if (kind == LineKind::error) return true;
    if (level == Verbosity::quiet) return false;
    switch (kind) {
    case LineKind::note: return true;
    case LineKind::per_file: return !terminal || level == Verbosity::verbose;
    case LineKind::phase:
    case LineKind::summary: return terminal;
    case LineKind::error: break;
    }
    return true;
}

LineKind engine_line_kind(std::string_view line) {
    // "ERROR " at the start marks an error; an uppercase word, " [", an uppercase or underscore
    // tag and "] " mark a per-file line, so "COPY [NEW] a.txt" is per-file while "Scanning" or
    // "COPY [] a" is a note.
    if (line.rfind("ERROR ", 0) == 0) return LineKind::error;
    std::size_t i = 0;
    while (i < line.size() && line[i] >= 'A' && line[i] <= 'Z') ++i;
    if (i == 0 || line.substr(i, 2) != " [") return LineKind::note;
    i += 2;
    const std::size_t tag = i;
    while (i < line.size() && ((line[i] >= 'A' && line[i] <= 'Z') || line[i] == '_')) ++i;
    return i > tag && line.substr(i, 2) == "] " ? LineKind::per_file : LineKind::note;
}

std::string for_stderr(const std::string &text) {
    // The terminal check is made once, on the first call, and kept.
    static const bool tty = stderr_is_terminal();
    return tty ? terminal_safe(text) : text;
}

Console::Console(Verbosity level)
    : level_(level), tty_(stderr_is_terminal()), live_(tty_ && level != Verbosity::quiet) {
    if (!live_) return;
    width_ = terminal_width();
    watch_resize();
}

void Console::clear() {
    if (!shown_) return;
    // Carriage return goes back to the first column and the escape erases to the end of the line,
    // removing the progress line.
    std::fputs("\r\033[K", stderr);
    shown_ = false;
}

void Console::line(LineKind kind, const std::string &text) {
    if (!shown(kind, level_, tty_)) return;
    // The progress line is erased first so the message starts on a clean line; the next event
    // draws progress again below it.
    clear();
    // One write per line: the standard error stream is unbuffered, and a
    // backup can log a line per file.
    line_ = tty_ ? terminal_safe(text) : text;
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), stderr);
    std::fflush(stderr);
}

void Console::finish() {
    clear();
    std::fflush(stderr);
}

void Console::event(const std::string &name, const Record &payload) {
    if (!live_) return;
    const auto now = std::chrono::steady_clock::now();
    // A phase event redraws even when the phase is unchanged.
    bool stage = false;  // a new phase shows at once
    if (name == "phase") {
        std::string phase = text_field(payload, "phase");
        stage = true;
        if (phase != phase_) {
            phase_ = std::move(phase);
            current_.clear();
            line(LineKind::phase, phase_);
        }
    } else if (name == "scan") {
        files_done_ = int_of(payload, "files", files_done_);
        current_ = terminal_safe(text_field(payload, "current"));
    } else if (name == "plan") {
        // A plan restarts all counts and the recent-rate sampler, seeding it with zero bytes at
        // this moment.
        files_total_ = int_of(payload, "files_total", 0);
        bytes_total_ = int_of(payload, "bytes_total", 0);
        files_done_ = 0;
        bytes_done_ = 0;
        average_rate_ = 0;
        recent_.reset();
        recent_.add(now, 0);
        last_sample_ = now;
    } else if (name == "file_started" || name == "file_in_place") {
        current_ = terminal_safe(text_field(payload, "path"));
    } else if (name == "file_progress") {
        bytes_done_ = int_of(payload, "overall_bytes", bytes_done_);
    } else if (name == "overall") {
        files_done_ = int_of(payload, "files_done", files_done_);
        bytes_done_ = int_of(payload, "bytes_done", bytes_done_);
        average_rate_ = real_of(payload, "rate", average_rate_);
    } else if (name == "compare_summary") {
        compare_counts_ = payload;
    }
    // Samples for the recent rate at most ten times a second: enough for the
    // estimate, and bounded on a run of millions of small files.
    if (files_total_ >= 0 && now - last_sample_ >= std::chrono::milliseconds(100)) {
        recent_.add(now, bytes_done_);
        last_sample_ = now;
    }
    // Redraws are limited to one per 100 ms unless this is a phase event or nothing has been drawn
    // yet.
    if (!stage && shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    draw();
}

void Console::draw() {
    // The width is reread only after a resize signal arrived since the last draw.
    if (g_resized) {
        g_resized = 0;
        width_ = terminal_width();
    }
    ProgressFigures figures{phase_, current_, files_done_, files_total_, bytes_done_, bytes_total_, average_rate_,
                            recent_.rate()};
    const std::string text = progress_text(figures, width_);
    std::fputs("\r\033[K", stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

std::string progress_text(const ProgressFigures &f, std::size_t width) {
    std::string text = terminal_safe(f.phase);
    if (f.files_total >= 0) {
        // Bytes give the share of the work; a run of empty files counts files.
        std::int64_t percent = 100;
        // The share comes from bytes when there are any, else from files, else it is 100; 250 of
        // 1000 bytes gives 25%, and a value above 100 is capped.
        if (f.bytes_total > 0) percent = f.bytes_done * 100 / f.bytes_total;
        else if (f.files_total > 0) percent = f.files_done * 100 / f.files_total;
        if (percent > 100) percent = 100;
        // The recent rate is preferred over the run's average, and a negative rate shows as zero;
        // the time left uses the recent rate only.
        const double rate = f.recent_rate.value_or(f.average_rate);
        text += "  " + std::to_string(percent) + "%  " + std::to_string(f.files_done) + "/" +
                std::to_string(f.files_total) + " files  " + human_size(f.bytes_done) + " / " +
                human_size(f.bytes_total) + "  " + human_size(static_cast<std::int64_t>(rate < 0 ? 0 : std::llround(rate))) + "/s";
        const std::int64_t left = f.bytes_total - f.bytes_done;
        if (f.recent_rate && *f.recent_rate > 0 && left > 0)
            text += "  " + duration_text(static_cast<double>(left) / *f.recent_rate) + " left";
    } else if (f.files_done > 0) {
        text += "  " + std::to_string(f.files_done) + " files";
    }
    // With width 80 the room is 79; text longer than that is cut, and the current path is added
    // only when more than two columns remain, so 50 used columns leave 27 for it.
    const std::size_t room = width > 1 ? width - 1 : 0;  // the last column would wrap
    const std::size_t used = columns(text);
    if (used > room) return fit_head(text, room);
    if (!f.current.empty() && used + 2 < room) text += "  " + fit_tail(f.current, room - used - 2);
    return text;
}

}  // namespace qm::cli
