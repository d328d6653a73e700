// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the fuzz targets: an independent UTF-8 reader (a byte
// that does not start a well-formed sequence stands alone as U+DC00+byte)
// and a builder of random report-like records from the fuzzer's bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "common/record.h"

namespace fuzz {

inline void fail(const char *what, const std::string &detail = {}) {
    std::fprintf(stderr, "PROPERTY FAILED: %s\n%s\n", what, detail.c_str());
    std::abort();
}

inline std::vector<char32_t> code_points(const std::string &s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char b = byte(i);
        std::size_t len = 0;
        char32_t cp = 0, min = 0;
        if (b < 0x80) { len = 1; cp = b; }
        else if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(0xDC00 + b);
            ++i;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

inline bool is_ascii(const std::string &s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

inline bool is_valid_utf8(const std::string &s) {
    for (char32_t cp : code_points(s))
        if (cp >= 0xDC80 && cp <= 0xDCFF) return false;
    return true;
}

// A random record tree: texts from raw bytes (often not UTF-8), integers,
// reals, booleans, null, lists and records, nested a few levels at most.
inline qm::Record random_record(FuzzedDataProvider &in, int depth, bool finite_reals) {
    const int kind = in.ConsumeIntegralInRange<int>(0, depth >= 4 ? 5 : 7);
    switch (kind) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<std::int64_t>();
    case 3: {
        double d;
        if (in.ConsumeBool()) {
            d = in.ConsumeFloatingPoint<double>();
        } else {  // any bit pattern: denormals, -0.0, huge and tiny exponents
            const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
            __builtin_memcpy(&d, &bits, sizeof d);
        }
        if (finite_reals && !(d == d && d - d == 0)) d = 0.5;
        return d;
    }
    case 4:
    case 5: return in.ConsumeRandomLengthString(64);
    case 6: {
        qm::Record list = qm::Record::array();
        const int n = in.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < n; ++i) list.push_back(random_record(in, depth + 1, finite_reals));
        return list;
    }
    default: {
        qm::Record rec = qm::Record::object();
        const int n = in.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < n; ++i) rec[in.ConsumeRandomLengthString(16)] = random_record(in, depth + 1, finite_reals);
        return rec;
    }
    }
}

}  // namespace fuzz
