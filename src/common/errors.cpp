#include "common/errors.h"

#include <cerrno>
#include <cstring>

namespace qm {

static std::string system_message(int err, const std::string &context) {
    std::string text = std::strerror(err);
    return context.empty() ? text : context + ": " + text;
}

SystemError::SystemError(int e, const std::string &context)
    : AppError(system_message(e, context)), err(e) {}

void throw_errno(const std::string &context) {
    throw SystemError(errno, context);
}

}  // namespace qm
