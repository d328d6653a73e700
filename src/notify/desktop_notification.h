// SPDX-License-Identifier: GPL-3.0-or-later
// A word to the desktop when a run ends: one freedesktop notification over
// the session bus. Where there is no session bus nothing happens.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// "Backup complete", "Backup finished with N errors", "Backup failed" or
// "Backup cancelled".
std::string run_end_title(bool failed, bool cancelled, std::int64_t errors);

// Sends the notification (application "QuillMere", the title as summary,
// the body as text). `wait` blocks up to two seconds for the server's
// answer, for a process that ends right after; otherwise it only queues the
// message. False when there is no session bus or the server refused.
bool send_desktop_notification(const std::string &title, const std::string &body, bool wait);

}  // namespace qm
