// SPDX-License-Identifier: GPL-3.0-or-later
// Path text helpers. Paths are byte strings; nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Normal form: no repeated "/", no trailing "/", no "." components; ".." is
// kept and a relative path stays relative. "" becomes ".".
std::string normal_path(std::string_view path);

// Last component of the normal form; empty for "/" (and for ".").
std::string last_component(std::string_view path);

// Parent folder of the normal form ("/" for "/x", "." for "x").
std::string parent_path(std::string_view path);

// Joins like a path: an absolute `rest` stands for itself.
std::string join_path(std::string_view base, std::string_view rest);

// True when the path starts at the root "/".
bool is_absolute(std::string_view path);

}  // namespace qm
