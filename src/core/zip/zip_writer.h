// SPDX-License-Identifier: GPL-3.0-or-later
// A streaming ZIP archive writer: Deflate entries with Unix modes, DOS times,
// UTF-8 names and ZIP64 records. One compressor serves the whole archive, so
// many small entries do not pay for a fresh Deflate state each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/fs.h"

namespace qm {

// A failure of the archive itself (its file, the compressor or the ZIP
// library). The archive cannot be completed after it; per-file troubles such
// as an unstorable time or name throw a plain AppError instead.
struct ZipError : AppError {
    using AppError::AppError;
};

// MS-DOS date (high 16 bits) and time (low 16 bits) of a modification time
// in whole seconds since the epoch, in local time; seconds are halved,
// dropping the remainder. Throws AppError when the year lies outside
// 1980..2107, which the fields cannot hold.
std::uint32_t dos_date_time(std::time_t seconds);
// The same, clamped to what the fields hold (1980-01-01 00:00:00 to
// 2107-12-31 23:59:58 local time) instead of refused, as other ZIP writers
// do; the true time then travels in zip_time_extra().
std::uint32_t dos_date_time_clamped(std::time_t seconds);
// Extra field keeping a modification time exact, in UTC: Info-ZIP's
// extended timestamp (0x5455) where a signed 32-bit count holds it (1901 to
// 2038), else NTFS times (0x000A, from 1601 on). Empty for earlier times.
std::string zip_time_extra(std::time_t seconds);

// Snapshot naming. The stamp is the local time as "%Y%m%d_%H%M%S".
std::string snapshot_stamp(std::time_t when);
struct SnapshotNames {
    std::string archive;  // {folder}/{source name}_{stamp}.zip
    std::string partial;  // {folder}/.{source name}_{stamp}.quillmere-partial.zip
};
// `destination_folder` in normal form; the source "/" has an empty name.
SnapshotNames snapshot_names(const std::string &destination_folder, const std::string &source_path,
                             const std::string &stamp);
// "{source name}/{relative path}", or the relative path alone for the source "/".
std::string snapshot_entry_name(std::string_view source_name, std::string_view relative_path);

// True when `name` holds a byte outside ASCII and is valid UTF-8: such names
// are flagged as UTF-8 (general purpose bit 11). A name that is not valid
// UTF-8 is stored byte for byte without the flag, so readers that decode
// flagged names still open the archive.
bool zip_name_needs_utf8_flag(std::string_view name);

class ZipWriter {
public:
    // Creates a new archive file at `path`. The file must not exist yet and a
    // symbolic link there is never followed (O_CREAT | O_EXCL | O_NOFOLLOW).
    // Throws SystemError when the file cannot be created.
    explicit ZipWriter(const std::string &path);
    // The same into an archive file created by the caller, open for reading
    // and writing (a partial file); `path` names it in messages.
    ZipWriter(fs::UniqueFd file, const std::string &path);
    // Abandons an archive that was not closed: releases the file and the
    // compressor without reporting errors. The file stays; its owner removes it.
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    // Starts an entry (Deflate, default level). `dos_time` comes from
    // dos_date_time(); `mode` is the file's st_mode, stored in the upper half
    // of the external attributes with "made by" Unix. `extra` goes into the
    // local and the central header both (zip_time_extra()).
    void open_entry(std::string_view name, std::uint32_t dos_time, std::uint32_t mode, std::string_view extra = {});
    // Compresses and writes a chunk of the open entry's content.
    void write(const char *data, std::size_t size);
    // Finishes the open entry: its CRC-32 and sizes cover exactly the bytes
    // given to write().
    void close_entry();
    // Writes the central directory, flushes the file to the disk and closes it.
    void close();

    bool entry_open() const { return entry_open_; }
    // Bytes given to write() for the open (or last) entry.
    std::uint64_t entry_size() const { return entry_size_; }
    const std::string &path() const { return path_; }

private:
    struct Impl;
    void drain(int flush);
    void finish_directory(std::int64_t directory_start);
    [[noreturn]] void fail(const char *what, int code);
    void start(fs::UniqueFd file);

    std::string path_;
    std::unique_ptr<Impl> impl_;
    bool entry_open_ = false;
    bool closed_ = false;
    std::uint64_t entry_size_ = 0;
    unsigned long entry_crc_ = 0;
};

}  // namespace qm
