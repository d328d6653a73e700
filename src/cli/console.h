// Standard error of a running operation: the engine's console lines, and on a
// terminal a live progress line that every console line and the end clear.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/record.h"

namespace qm::cli {

class Console {
public:
    Console();  // progress is shown only when standard error is a terminal

    // True when a progress line is drawn (standard error is a terminal).
    bool live() const { return tty_; }
    // One console line; clears the progress line first.
    void line(const std::string &text);
    // Updates the progress figures from one engine event; redraws at most ten
    // times a second.
    void event(const std::string &name, const Record &payload);
    // Removes the progress line for good (before the result is printed).
    void finish();

private:
    void clear();
    void draw();

    bool tty_;
    bool shown_ = false;
    std::string line_;  // reused for every line
    std::string phase_;
    std::string current_;
    std::int64_t files_done_ = 0;
    std::int64_t files_total_ = -1;  // -1 until a plan is known
    std::int64_t bytes_done_ = 0;
    std::int64_t bytes_total_ = 0;
    double rate_ = 0;
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace qm::cli
