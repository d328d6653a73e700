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
    int err;
};

// Throws SystemError for the current errno.
[[noreturn]] void throw_errno(const std::string &context = {});

}  // namespace qm
