#include "cli/console.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/text_format.h"

namespace qm::cli {

namespace {

std::int64_t int_of(const Record &payload, const char *key, std::int64_t fallback) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_number() ? it->get<std::int64_t>() : fallback;
}

std::size_t terminal_width() {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// The tail of a path that fits in `room` columns, without control bytes and
// without a split UTF-8 sequence at its start.
std::string fit_tail(const std::string &text, std::size_t room) {
    std::string clean;
    for (unsigned char c : text) clean += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    auto columns = [](const std::string &s) {
        std::size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    if (columns(clean) <= room) return clean;
    if (room < 2) return {};
    std::size_t start = clean.size();
    std::size_t used = 0;
    while (start > 0 && used < room - 1) {
        --start;
        if ((static_cast<unsigned char>(clean[start]) & 0xC0) != 0x80) ++used;
    }
    return "\xE2\x80\xA6" + clean.substr(start);  // U+2026
}

}  // namespace

Console::Console() : tty_(::isatty(STDERR_FILENO) == 1) {}

void Console::clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
}

void Console::line(const std::string &text) {
    clear();
    // One write per line: the standard error stream is unbuffered, and a
    // backup logs a line per file.
    line_ = text;
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), stderr);
    std::fflush(stderr);
}

void Console::finish() {
    clear();
    std::fflush(stderr);
}

void Console::event(const std::string &name, const Record &payload) {
    if (!tty_) return;
    if (name == "phase") {
        phase_ = payload.value("phase", std::string());
    } else if (name == "scan") {
        files_done_ = int_of(payload, "files", files_done_);
        current_ = payload.value("current", std::string());
    } else if (name == "plan") {
        files_total_ = int_of(payload, "files_total", 0);
        bytes_total_ = int_of(payload, "bytes_total", 0);
        files_done_ = 0;
        bytes_done_ = 0;
    } else if (name == "file_started") {
        current_ = payload.value("path", std::string());
    } else if (name == "file_progress") {
        bytes_done_ = int_of(payload, "overall_bytes", bytes_done_);
        rate_ = payload.value("rate", rate_);
    } else if (name == "overall") {
        files_done_ = int_of(payload, "files_done", files_done_);
        bytes_done_ = int_of(payload, "bytes_done", bytes_done_);
        rate_ = payload.value("rate", rate_);
    }
    auto now = std::chrono::steady_clock::now();
    // A new stage shows at once; figures within a stage at most ten times a second.
    const bool stage = name == "phase" || name == "plan";
    if (!stage && shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    draw();
}

void Console::draw() {
    std::string text = phase_;
    if (files_total_ >= 0) {
        text += "  " + std::to_string(files_done_) + "/" + std::to_string(files_total_) + " files  " +
                human_size(bytes_done_) + " / " + human_size(bytes_total_) + "  " + human_size(rate_) + "/s";
    } else if (files_done_ > 0) {
        text += "  " + std::to_string(files_done_) + " files";
    }
    const std::size_t width = terminal_width();
    if (text.size() + 3 < width) {
        if (!current_.empty()) text += "  " + fit_tail(current_, width - text.size() - 3);
    }
    else text.resize(width > 1 ? width - 1 : 0);
    std::fputs("\r\033[K", stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

}  // namespace qm::cli
