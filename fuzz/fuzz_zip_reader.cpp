// SPDX-License-Identifier: GPL-3.0-or-later
// The ZIP reader over arbitrary bytes: opening, listing and reading every
// entry must end in an entry list or an AppError, never a crash, a hang or
// a read outside the archive; an entry's content never exceeds its size.
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "common/fs.h"
#include "core/zip/zip_reader.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const int fd = ::memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        qm::ZipReader reader(path);
        char buffer[4096];
        for (const qm::ZipEntryInfo &e : reader.entries()) {
            try {
                reader.open(e);
                std::uint64_t total = 0;
                while (const std::size_t n = reader.read(buffer, sizeof buffer)) {
                    total += n;
                    if (total > e.size) fuzz::fail("an entry gave more bytes than its size", text);
                }
                reader.close();
            } catch (const qm::AppError &) {
            }
        }
    } catch (const qm::AppError &) {
    }
    return 0;
}
