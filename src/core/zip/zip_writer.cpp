// SPDX-License-Identifier: GPL-3.0-or-later
// ZIP writing over minizip, with entries opened raw: the Deflate stream is
// ours, allocated once per archive and reset per entry, while minizip lays
// out the headers, ZIP64 records and the central directory.
#include "core/zip/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include <minizip/zip.h>
#include <zlib.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/partial_file.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace qm {

namespace {

// "Made by" Unix (3) with ZIP 4.5, the version that knows ZIP64; readers
// take the upper half of the external attributes as the Unix mode only
// when the host is Unix.
constexpr unsigned long kMadeByUnix = (3u << 8) | 45u;
constexpr unsigned long kFlagUtf8 = 0x800;
constexpr std::size_t kOutSize = 256 * 1024;
// Names are stored with a 16-bit length.
constexpr std::size_t kMaxName = 0xFFFF;

}  // namespace

std::uint32_t dos_date_time(std::time_t seconds) {
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr)
        throw AppError("modification time cannot be converted to local time");
    const int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107)
        throw AppError("modification year " + std::to_string(year) +
                       " cannot be stored in a ZIP entry (1980 to 2107 only)");
    const std::uint32_t date = (static_cast<std::uint32_t>(year - 1980) << 9) |
                               (static_cast<std::uint32_t>(tm.tm_mon + 1) << 5) |
                               static_cast<std::uint32_t>(tm.tm_mday);
    // A leap second (tm_sec 60) still fits: 30 is a valid 5-bit field.
    const std::uint32_t time = (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
                               (static_cast<std::uint32_t>(tm.tm_min) << 5) |
                               static_cast<std::uint32_t>(tm.tm_sec / 2);
    return (date << 16) | time;
}

std::uint32_t dos_date_time_clamped(std::time_t seconds) {
    try {
        return dos_date_time(seconds);
    } catch (const AppError &) {
    }
    std::tm tm{};
    const bool early = localtime_r(&seconds, &tm) != nullptr ? tm.tm_year + 1900 < 1980 : seconds < 0;
    if (early) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
    // 2107-12-31 23:59:58
    return ((127u << 9 | 12u << 5 | 31u) << 16) | (23u << 11 | 59u << 5 | 29u);
}

std::string zip_time_extra(std::time_t seconds) {
    std::string out;
    const auto put = [&](std::uint64_t value, int bytes) {
        for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>((value >> (8 * b)) & 0xFF));
    };
    if (seconds >= INT32_MIN && seconds <= INT32_MAX) {
        put(0x5455, 2);
        put(5, 2);
        put(1, 1);  // the modification time only
        put(static_cast<std::uint32_t>(static_cast<std::int32_t>(seconds)), 4);
        return out;
    }
    // 100-nanosecond steps since 1601-01-01 UTC.
    constexpr std::int64_t FROM_1601 = 11644473600;
    if (seconds < -FROM_1601 || seconds > INT64_MAX / 10000000 - FROM_1601) return out;
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + FROM_1601) * 10000000u;
    put(0x000A, 2);
    put(32, 2);
    put(0, 4);  // reserved
    put(1, 2);  // attribute 1: the three times
    put(24, 2);
    for (int i = 0; i < 3; ++i) put(ticks, 8);  // modification, access, creation
    return out;
}

std::string snapshot_stamp(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
    return text;
}

SnapshotNames snapshot_names(const std::string &destination_folder, const std::string &source_path,
                             const std::string &stamp) {
    const std::string base = last_component(source_path) + "_" + stamp;
    return {join_path(destination_folder, base + ".zip"),
            join_path(destination_folder, hidden_partial_name(base, PARTIAL_ZIP_SUFFIX))};
}

std::string snapshot_entry_name(std::string_view source_name, std::string_view relative_path) {
    if (source_name.empty()) return std::string(relative_path);
    std::string name(source_name);
    name += '/';
    name.append(relative_path);
    return name;
}

bool zip_name_needs_utf8_flag(std::string_view name) {
    const bool non_ascii =
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    return non_ascii && is_utf8(name);
}

// minizip reaches the file only through these callbacks, so the archive can
// be a descriptor we opened ourselves and errno survives for the message.
struct ZipWriter::Impl {
    FILE *fp = nullptr;
    fs::UniqueFd patch_fd;  // second handle on the file, for the pass after zipClose
    int io_errno = 0;
    zipFile zf = nullptr;
    z_stream zs{};
    bool zs_ready = false;
    bool broken = false;
    std::unique_ptr<unsigned char[]> out;

    Impl() = default;
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;
    ~Impl();

    static voidpf open_cb(voidpf opaque, const void *, int) { return static_cast<Impl *>(opaque)->fp; }
    static uLong read_cb(voidpf opaque, voidpf stream, void *buf, uLong size) {
        const std::size_t n = std::fread(buf, 1, size, static_cast<FILE *>(stream));
        if (n < size && std::ferror(static_cast<FILE *>(stream))) static_cast<Impl *>(opaque)->io_errno = errno;
        return n;
    }
    static uLong write_cb(voidpf opaque, voidpf stream, const void *buf, uLong size) {
        const std::size_t n = std::fwrite(buf, 1, size, static_cast<FILE *>(stream));
        if (n < size) static_cast<Impl *>(opaque)->io_errno = errno;
        return n;
    }
    static ZPOS64_T tell_cb(voidpf opaque, voidpf stream) {
        const off_t pos = ftello(static_cast<FILE *>(stream));
        if (pos < 0) {
            static_cast<Impl *>(opaque)->io_errno = errno;
            return static_cast<ZPOS64_T>(-1);
        }
        return static_cast<ZPOS64_T>(pos);
    }
    static long seek_cb(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
        int whence = SEEK_SET;
        if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
        else if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
        if (fseeko(static_cast<FILE *>(stream), static_cast<off_t>(offset), whence) != 0) {
            static_cast<Impl *>(opaque)->io_errno = errno;
            return -1;
        }
        return 0;
    }
    static int close_cb(voidpf opaque, voidpf stream) {
        auto *self = static_cast<Impl *>(opaque);
        self->fp = nullptr;
        if (std::fclose(static_cast<FILE *>(stream)) != 0) {
            self->io_errno = errno;
            return -1;
        }
        return 0;
    }
    static int error_cb(voidpf, voidpf stream) { return std::ferror(static_cast<FILE *>(stream)); }
};

ZipWriter::Impl::~Impl() {
    if (zf != nullptr) zipClose(zf, nullptr);  // also closes the file through close_cb
    if (fp != nullptr) std::fclose(fp);
    if (zs_ready) deflateEnd(&zs);
}

ZipWriter::ZipWriter(const std::string &path) : path_(path), impl_(std::make_unique<Impl>()) {
    // Owner-only: an archive holds files that may be readable by their owner alone.
    start(fs::create_partial(AT_FDCWD, path, "Cannot create archive " + path, 0600, true));
}

ZipWriter::ZipWriter(fs::UniqueFd file, const std::string &path) : path_(path), impl_(std::make_unique<Impl>()) {
    start(std::move(file));
}

void ZipWriter::start(fs::UniqueFd owned) {
    const std::string &path = path_;
    const int fd = owned.get();
    impl_->patch_fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (impl_->patch_fd) impl_->fp = ::fdopen(fd, "wb");
    if (impl_->fp == nullptr) throw SystemError(errno, "Cannot create archive " + path);
    owned.release();  // the stream closes it
    impl_->out = std::make_unique<unsigned char[]>(kOutSize);
    if (deflateInit2(&impl_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw AppError("Cannot start the Deflate compressor for " + path);
    impl_->zs_ready = true;

    zlib_filefunc64_def funcs{};
    funcs.zopen64_file = &Impl::open_cb;
    funcs.zread_file = &Impl::read_cb;
    funcs.zwrite_file = &Impl::write_cb;
    funcs.ztell64_file = &Impl::tell_cb;
    funcs.zseek64_file = &Impl::seek_cb;
    funcs.zclose_file = &Impl::close_cb;
    funcs.zerror_file = &Impl::error_cb;
    funcs.opaque = impl_.get();
    impl_->zf = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &funcs);
    if (impl_->zf == nullptr) throw AppError("Cannot start archive " + path);
}

// Everything is released by Impl's destructor; an archive that was not
// closed is left incomplete for its owner to remove.
ZipWriter::~ZipWriter() = default;

void ZipWriter::fail(const char *what, int code) {
    impl_->broken = true;
    const std::string context = std::string(what) + " " + path_;
    if (code == ZIP_ERRNO && impl_->io_errno != 0) throw ZipError(SystemError(impl_->io_errno, context).what());
    throw ZipError(context + ": ZIP library error " + std::to_string(code));
}

void ZipWriter::open_entry(std::string_view name, std::uint32_t dos_time, std::uint32_t mode,
                           std::string_view extra) {
    if (impl_->broken || closed_) throw ZipError("Archive " + path_ + " can no longer be written");
    if (entry_open_) throw ZipError("Archive " + path_ + " already has an open entry");
    // Refused before the library sees it, so a too-long name fails its file only.
    if (name.size() > kMaxName) throw AppError("name too long for a ZIP entry");
    if (name.find('\0') != std::string_view::npos) throw AppError("name holds a NUL byte");

    zip_fileinfo info{};
    info.dosDate = dos_time;
    info.external_fa = static_cast<uLong>(mode & 0xFFFFu) << 16;
    const std::string cname(name);
    const unsigned long flags = zip_name_needs_utf8_flag(name) ? kFlagUtf8 : 0;
    // Always ZIP64-capable: a file may grow past 4 GiB after it was scanned.
    const auto extra_size = static_cast<uInt>(extra.size());
    const int rc = zipOpenNewFileInZip4_64(impl_->zf, cname.c_str(), &info, extra.empty() ? nullptr : extra.data(),
                                           extra_size, extra.empty() ? nullptr : extra.data(), extra_size, nullptr,
                                           Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, 8,
                                           Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, flags, 1);
    if (rc != ZIP_OK) fail("Cannot add an entry to archive", rc);
    if (deflateReset(&impl_->zs) != Z_OK) fail("Cannot reset the compressor of archive", ZIP_INTERNALERROR);
    entry_open_ = true;
    entry_size_ = 0;
    entry_crc_ = crc32(0, Z_NULL, 0);
}

void ZipWriter::drain(int flush) {
    z_stream &zs = impl_->zs;
    for (;;) {
        zs.next_out = impl_->out.get();
        zs.avail_out = static_cast<uInt>(kOutSize);
        const int zr = deflate(&zs, flush);
        if (zr == Z_STREAM_ERROR) fail("Cannot compress into archive", ZIP_INTERNALERROR);
        const std::size_t produced = kOutSize - zs.avail_out;
        if (produced > 0) {
            const int rc = zipWriteInFileInZip(impl_->zf, impl_->out.get(), static_cast<unsigned>(produced));
            if (rc != ZIP_OK) fail("Cannot write archive", rc);
        }
        if (flush == Z_FINISH ? zr == Z_STREAM_END : zs.avail_out != 0) return;
    }
}

void ZipWriter::write(const char *data, std::size_t size) {
    if (impl_->broken || !entry_open_) throw ZipError("Archive " + path_ + " has no entry open for writing");
    constexpr std::size_t kStep = 1u << 30;  // zlib counts in 32-bit units
    while (size > 0) {
        const std::size_t n = size < kStep ? size : kStep;
        entry_crc_ = crc32(entry_crc_, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(n));
        impl_->zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        impl_->zs.avail_in = static_cast<uInt>(n);
        drain(Z_NO_FLUSH);
        entry_size_ += n;
        data += n;
        size -= n;
    }
}

void ZipWriter::close_entry() {
    if (impl_->broken || !entry_open_) throw ZipError("Archive " + path_ + " has no entry open");
    impl_->zs.next_in = nullptr;
    impl_->zs.avail_in = 0;
    drain(Z_FINISH);
    entry_open_ = false;
    const int rc = zipCloseFileInZipRaw64(impl_->zf, entry_size_, entry_crc_);
    if (rc != ZIP_OK) fail("Cannot finish an entry of archive", rc);
}

void ZipWriter::close() {
    if (impl_->broken || closed_) throw ZipError("Archive " + path_ + " can no longer be written");
    if (entry_open_) close_entry();
    const off_t directory_start = ftello(impl_->fp);
    if (directory_start < 0) {
        impl_->io_errno = errno;
        fail("Cannot finish archive", ZIP_ERRNO);
    }
    zipFile zf = impl_->zf;
    impl_->zf = nullptr;  // zipClose frees it whatever the outcome
    closed_ = true;
    const int rc = zipClose(zf, nullptr);
    if (rc != ZIP_OK) fail("Cannot finish archive", rc);
    finish_directory(directory_start);
    if (::fsync(impl_->patch_fd.get()) != 0) {
        impl_->io_errno = errno;
        fail("Cannot flush archive", ZIP_ERRNO);
    }
}

// Two repairs of what minizip 1.1 leaves in the central directory, made
// once after zipClose (the directory is small next to the data):
// - it rewrites "version made by" to plain 45 (host MS-DOS) for every entry
//   that needs ZIP64 fields, and readers then ignore the Unix mode of exactly
//   the largest files; the host byte is put back to Unix;
// - with 65,535 entries or more it caps the end record's counts at 0xFFFF
//   but adds the ZIP64 end records only for archives past 4 GiB, so strict
//   readers stop after 65,535 entries; the ZIP64 end records are added.
void ZipWriter::finish_directory(std::int64_t directory_start) {
    const int fd = impl_->patch_fd.get();
    const auto io_fail = [&](int err) {
        impl_->io_errno = err;
        fail("Cannot finish archive", ZIP_ERRNO);
    };
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) io_fail(errno);
    std::string dir(static_cast<std::size_t>(end - directory_start), '\0');
    for (std::size_t got = 0; got < dir.size();) {
        const ssize_t n = ::pread(fd, dir.data() + got, dir.size() - got, directory_start + static_cast<off_t>(got));
        if (n <= 0) io_fail(n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(dir[at])) |
               (static_cast<std::size_t>(static_cast<unsigned char>(dir[at + 1])) << 8);
    };
    bool changed = false;
    std::uint64_t count = 0;
    std::size_t pos = 0;
    while (pos + 46 <= dir.size() && dir.compare(pos, 4, "PK\x01\x02") == 0) {
        if (dir[pos + 5] != 3) {
            dir[pos + 5] = 3;
            changed = true;
        }
        pos += 46 + u16(pos + 28) + u16(pos + 30) + u16(pos + 32);
        ++count;
    }
    const std::size_t directory_size = pos;
    const bool has_zip64_end = dir.compare(pos, 4, "PK\x06\x06") == 0;
    if (count >= 0xFFFF && !has_zip64_end) {
        if (dir.size() != pos + 22 || dir.compare(pos, 4, "PK\x05\x06") != 0)
            fail("Cannot finish archive", ZIP_BADZIPFILE);
        const std::string classic_end = dir.substr(pos);
        std::string tail;
        const auto put = [&](std::uint64_t value, int bytes) {
            for (int b = 0; b < bytes; ++b) tail.push_back(static_cast<char>((value >> (8 * b)) & 0xFF));
        };
        const std::uint64_t zip64_end_at = static_cast<std::uint64_t>(directory_start) + directory_size;
        put(0x06064b50, 4);  // ZIP64 end of central directory record
        put(44, 8);          // size of the rest of the record
        put(kMadeByUnix, 2);
        put(45, 2);          // version needed
        put(0, 4);           // this disk
        put(0, 4);           // disk of the central directory
        put(count, 8);       // entries on this disk
        put(count, 8);       // entries in total
        put(directory_size, 8);
        put(static_cast<std::uint64_t>(directory_start), 8);
        put(0x07064b50, 4);  // ZIP64 end of central directory locator
        put(0, 4);
        put(zip64_end_at, 8);
        put(1, 4);           // number of disks
        tail += classic_end;
        dir.resize(pos);
        dir += tail;
        changed = true;
    }
    if (!changed) return;
    for (std::size_t put = 0; put < dir.size();) {
        const ssize_t n = ::pwrite(fd, dir.data() + put, dir.size() - put, directory_start + static_cast<off_t>(put));
        if (n <= 0) io_fail(n < 0 ? errno : EIO);
        put += static_cast<std::size_t>(n);
    }
}

}  // namespace qm
