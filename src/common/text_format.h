// SPDX-License-Identifier: GPL-3.0-or-later
// Number and size formatting shared by the window, the reports and the CLI.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// Shortest decimal form that reads back as the same double, fixed notation
// with at least one fractional digit for 1e-4 <= |v| < 1e16, else exponent
// form such as 1e-05 or 1.5e+16; "nan", "inf", "-inf" for the specials.
std::string float_repr(double v);

// Byte counts for people: factor 1024, units B to PB, one decimal above B.
std::string human_size(std::int64_t n);
std::string human_size(double n);

// Decimal digits with comma thousands separators: 1234567 -> "1,234,567".
std::string with_commas(std::int64_t n);

}  // namespace qm
