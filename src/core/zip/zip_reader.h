// SPDX-License-Identifier: GPL-3.0-or-later
// Reading ZIP archives for restore: the entries of the central directory with
// their stored names (bytes as they are), sizes, times and modes, and each
// entry's content streamed with its CRC-32 checked at the end.
//
// The directory is read here and the data inflated with zlib directly:
// Debian's minizip 1.1 compares ZIP64 markers against (unsigned long)-1, so on
// 64-bit systems it never reads the ZIP64 sizes and offsets, and stops every
// entry over 4 GiB short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"

namespace qm {

struct ZipEntryInfo {
    std::string name;           // stored name, bytes unchanged ("/" separated)
    std::uint64_t size = 0;     // uncompressed size
    std::uint32_t crc = 0;
    std::time_t mtime = 0;      // extended timestamp when present, else the DOS time
    std::uint32_t mode = 0;     // Unix st_mode when the archive was made on Unix, else 0
    bool directory = false;     // name ends in "/"
    bool symlink = false;       // Unix mode says symbolic link
};

class ZipReader {
public:
    // Opens the archive and lists its central directory. Throws an AppError
    // naming the archive when it cannot be opened or is not a ZIP.
    explicit ZipReader(const std::string &path);
    ~ZipReader();
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;

    const std::vector<ZipEntryInfo> &entries() const { return entries_; }

    // Opens an entry's content for reading; one entry at a time.
    void open(const ZipEntryInfo &entry);
    // Reads up to `size` bytes of the open entry; 0 at its end. Throws
    // AppError when the compressed data is damaged.
    std::size_t read(char *buffer, std::size_t size);
    // Closes the open entry. Throws AppError when the whole entry was read and
    // its CRC-32 does not match.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
    std::vector<ZipEntryInfo> entries_;
    bool open_ = false;

    void read_directory();
};

// True when a stored entry name can be placed below a folder as is: not
// absolute, no "." or ".." component, no empty component inside it.
bool zip_entry_name_safe(const std::string &name);

}  // namespace qm
