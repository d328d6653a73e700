// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/paths.h"

namespace qm {

static std::string system_message(int err, const std::string &context) {
    // The context prefix is added only when it is non-empty, e.g. "/mnt/x: No such file or
    // directory" against a plain "No such file or directory".
    std::string text = std::strerror(err);
    return context.empty() ? text : context + ": " + text;
}

SystemError::SystemError(int e, const std::string &context)
    : AppError(system_message(e, context)), err(e) {}

// The cause takes the place of the strerror text, while err still keeps the code.
SystemError::SystemError(int e, const std::string &context, const std::string &cause)
    : AppError(context.empty() ? cause : context + ": " + cause), err(e) {}

SystemError create_error(int err, const std::string &path) {
    // Only these two codes can be refused names; every other code gets the plain strerror message.
    if (err == EINVAL || err == ENOENT) {
        const std::string name = last_component(path);
        const bool refused = std::any_of(name.begin(), name.end(), [](char c) {
            // Only the last path component is checked, for C0 control bytes and the listed
            // characters; c > 0 leaves out NUL and, where char is signed, bytes from 0x80 up.
            return (c > 0 && c < 0x20) || std::strchr("\"*:<>?\\|", c) != nullptr;
        });
        if (refused)
            return SystemError(err, path,
                               "the destination's file system does not allow this name (FAT and exFAT drives "
                               "refuse the characters \\ : * ? \" < > | and control characters in names)");
    }
    return SystemError(err, path);
}

void throw_errno(const std::string &context) {
    throw SystemError(errno, context);
}

}  // namespace qm
