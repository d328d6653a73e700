// SPDX-License-Identifier: GPL-3.0-or-later
// Writers of a run report as JSON, HTML and PDF, and the display form of
// report values that the HTML and PDF show.
#pragma once

#include <string>

#include "common/record.h"

namespace qm {

void save_json(const Record &report, const std::string &path);
void save_html(const Record &report, const std::string &path);
// Throws AppError("PDF generation failed: {message}") on any failure.
void save_pdf(const Record &report, const std::string &path);

// Display form: texts bare, True/False/None, reals in shortest form, lists and
// records with every value in quoted form.
std::string display_form(const Record &value);
std::string quoted_form(const Record &value);
std::string html_escape(std::string_view text);

}  // namespace qm
