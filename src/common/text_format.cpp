// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qm {

// Takes the shortest round-trip digits from std::to_chars, strips the sign, reads the exponent and
// places the decimal point itself. Example: 1234.5 is "1.2345e+03", digits "12345", exponent 3, so
// four integer digits give "1234.5"; 0.001 is "1e-03", giving "0." plus two zeros plus "1".
std::string float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

    // Shortest round-trip digits, read off the scientific form d.ddde±x.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') { sign = "-"; sci.erase(0, 1); }
    auto epos = sci.find('e');
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (std::size_t i = 0; i < epos; ++i)
        if (sci[i] != '.') digits += sci[i];

    if (exp >= -4 && exp < 16) {
        std::string out;
        if (exp < 0) {
            out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else {
            std::size_t int_len = static_cast<std::size_t>(exp) + 1;
            // Fewer digits than integer places are padded with zeros: 1500 has digits "15" and
            // exponent 3, so "1500.0".
            if (digits.size() <= int_len) {
                out = digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out = digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        }
        return sign + out;
    }
    std::string mant = digits.substr(0, 1);
    if (digits.size() > 1) mant += "." + digits.substr(1);
    char ebuf[16];
    // At least two exponent digits with an explicit sign, as in 1e-05 and 1.5e+16; three digits
    // once the exponent reaches 100.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return sign + mant + ebuf;
}

namespace {

const char *const UNITS[] = {"B", "KB", "MB", "GB", "TB"};

std::string one_decimal(double v, const char *unit) {
    // glibc rounds the exact binary value, ties to even, as required.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    return buf;
}

}  // namespace

// Anything below 1024, negatives included, is the exact count in B. Otherwise the value is divided
// by 1024 per unit until it is below 1024, with PB for everything larger: 1536 gives "1.5 KB",
// 1048576 gives "1.0 MB".
std::string human_size(std::int64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    double v = static_cast<double>(n) / 1024.0;
    for (int u = 1; u < 5; ++u) {
        if (v < 1024) return one_decimal(v, UNITS[u]);
        v /= 1024.0;
    }
    return one_decimal(v, "PB");
}

std::string human_size(double n) {
    // Small values keep their fractional digits through float_repr, so 512.0 gives "512.0 B".
    if (n < 1024) return float_repr(n) + " B";
    double v = n / 1024.0;
    for (int u = 1; u < 5; ++u) {
        if (v < 1024) return one_decimal(v, UNITS[u]);
        v /= 1024.0;
    }
    return one_decimal(v, "PB");
}

std::string with_commas(std::int64_t n) {
    // The magnitude is taken in unsigned arithmetic so the most negative int64 negates without
    // overflow.
    unsigned long long mag = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    std::string digits = std::to_string(mag);
    std::string out;
    if (n < 0) out += '-';
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit whose remaining count, itself included, is a multiple of
        // three: in "1234567" before index 1 and index 4.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace qm
