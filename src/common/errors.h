// SPDX-License-Identifier: GPL-3.0-or-later
// Error types shared by every layer: the user-facing request error, the
// cancellation signal, and wrappers for database and system failures.
#pragma once

#include <stdexcept>
#include <string>

namespace qm {

struct AppError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A request that cannot be carried out; the message is shown to the user as is.
struct RequestError : AppError {
    using AppError::AppError;
};

// Thrown at a cancellation point. Derives from AppError so catch-all cleanup
// still runs, but every per-file handler rethrows it first.
struct BackupCancelled : AppError {
    BackupCancelled() : AppError("") {}
};

// A failure reported by SQLite; what() is SQLite's own message.
struct DatabaseError : AppError {
    DatabaseError(int code, const std::string &message) : AppError(message), code(code) {}
    int code;
};

// A failed system call; what() is "{context}: {strerror}" or just the strerror text.
struct SystemError : AppError {
    SystemError(int err, const std::string &context);
    // "{context}: {cause}", for a cause clearer than the strerror text.
    SystemError(int err, const std::string &context, const std::string &cause);
    int err;
};

// The error of creating the entry at path in a destination. When the file
// system refused the name itself (EINVAL from vfat and exFAT, ENOENT from some
// exFAT drivers) and the name holds a character that FAT and exFAT do not
// allow, the cause says so instead of "Invalid argument" or "No such file or
// directory"; otherwise it is the strerror text.
SystemError create_error(int err, const std::string &path);

// Throws SystemError for the current errno.
[[noreturn]] void throw_errno(const std::string &context = {});

}  // namespace qm
