// SPDX-License-Identifier: GPL-3.0-or-later
// A time zone for one scope: tests of local times in other zones.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qm::test {

// Sets TZ for one scope and restores it.
class ScopedZone {
public:
    explicit ScopedZone(const char *zone) {
        if (const char *old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone &) = delete;
    ScopedZone &operator=(const ScopedZone &) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace qm::test
