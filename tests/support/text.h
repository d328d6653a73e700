// SPDX-License-Identifier: GPL-3.0-or-later
// Small values tests compare against: bytes as hexadecimal digits and a
// local date and time as a time_t.
#pragma once

#include <ctime>
#include <string>

namespace qm::test {

// Two lower-case hexadecimal digits per byte.
inline std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The moment of a local date and time in the current time zone.
inline std::time_t local_time(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace qm::test
