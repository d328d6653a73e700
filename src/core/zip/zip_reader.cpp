// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/zip/zip_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "common/fs.h"

namespace qm {

namespace {

constexpr unsigned UNIX_HOST = 3;  // "version made by" high byte for Unix
constexpr std::uint32_t CENTRAL_SIG = 0x02014b50;
constexpr std::uint32_t LOCAL_SIG = 0x04034b50;
constexpr std::uint32_t END_SIG = 0x06054b50;
constexpr std::uint32_t END64_SIG = 0x06064b50;
constexpr std::uint32_t LOCATOR64_SIG = 0x07064b50;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::uint32_t MARK32 = 0xFFFFFFFF;  // "look in the ZIP64 extra field"
constexpr std::size_t INPUT_SIZE = std::size_t(1) << 20;

// ZIP stores every integer little-endian, so these build the value byte by byte and give the same
// result on any host; the caller must ensure the bytes lie inside its buffer.
std::uint16_t le16(const unsigned char *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
// The low 32 bits come first, then the high 32 bits shifted up.
std::uint64_t le64(const unsigned char *p) { return le32(p) | std::uint64_t(le32(p + 4)) << 32; }

// Extra fields as (id, body) pairs; a field running past the end stops the walk.
template <typename Visit>
void each_extra(const unsigned char *extra, std::size_t size, Visit visit) {
    // Each field is a 2-byte id, a 2-byte length, then the body. For example, with size 10 and a
    // first field claiming length 8, 4 + 8 = 12 > 10, so the walk stops without visiting it.
    std::size_t pos = 0;
    while (pos + 4 <= size) {
        const unsigned id = le16(extra + pos);
        const std::size_t len = le16(extra + pos + 2);
        if (pos + 4 + len > size) break;
        visit(id, extra + pos + 4, len);
        pos += 4 + len;
    }
}

// A DOS date packs years since 1980 in its top 7 bits, then month (1 to 12) and day; the time
// packs hour, minute and seconds halved. A year field of 44 gives tm_year 124. mktime reads the
// fields as local time, and tm_isdst -1 lets it decide on daylight saving.
std::time_t dos_time(std::uint16_t time, std::uint16_t date) {
    std::tm t{};
    t.tm_year = (date >> 9) + 80;
    t.tm_mon = ((date >> 5) & 15) - 1;
    t.tm_mday = date & 31;
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 63;
    t.tm_sec = (time & 31) * 2;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

}  // namespace

// Holds the file, each entry's location, and the streaming state of the one open entry, which
// open() resets.
struct ZipReader::Impl {
    struct Location {
        std::uint64_t header = 0;      // local header offset
        std::uint64_t compressed = 0;  // compressed size
        std::uint16_t method = 0;
        std::uint16_t flags = 0;
    };

    std::string path;
    fs::UniqueFd fd;
    std::uint64_t file_size = 0;
    // where[i] belongs to entries_[i]; open() finds the index from the entry's address.
    std::vector<Location> where;  // per entry

    // The open entry.
    z_stream z{};
    bool inflating = false;
    bool ended = false;
    std::uint16_t method = 0;
    // at and left advance together, so a read never goes past the entry's compressed data.
    std::uint64_t at = 0;    // next compressed byte to read
    std::uint64_t left = 0;  // compressed bytes not read yet
    std::uint64_t produced = 0;
    std::uint64_t want_size = 0;
    // The running CRC-32 of the bytes handed out so far; close() compares it with want_crc.
    std::uint32_t crc = 0;
    std::uint32_t want_crc = 0;
    std::vector<unsigned char> input;  // one buffer for the reader's life

    // Frees the zlib state when the reader is destroyed with an entry still open.
    ~Impl() { end_inflate(); }
    void end_inflate() {
        if (inflating) inflateEnd(&z);
        inflating = false;
    }

    // Reads exactly `size` bytes at `offset`; false when the file is shorter.
    bool read_at(std::uint64_t offset, void *out, std::size_t size) const {
        auto *p = static_cast<unsigned char *>(out);
        for (std::size_t got = 0; got < size;) {
            // pread takes its own offset, so no file position is shared between reads. A short
            // read just continues the loop, and 0 means the file ended before `size` bytes.
            const ssize_t n = ::pread(fd.get(), p + got, size - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_errno(path);
            if (n == 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
};

ZipReader::ZipReader(const std::string &path) : impl_(std::make_unique<Impl>()), path_(path) {
    impl_->path = path;
    // Non-blocking: a pipe named as the archive must not hang the open.
    impl_->fd = fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!impl_->fd) throw_errno(path);
    struct stat st {};
    if (::fstat(impl_->fd.get(), &st) != 0) throw_errno(path);
    // Only a regular file has a meaningful st_size, which the directory search depends on.
    if (!S_ISREG(st.st_mode)) throw AppError(path + ": not a regular file");
    impl_->file_size = static_cast<std::uint64_t>(st.st_size);
    ::posix_fadvise(impl_->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    read_directory();
}

ZipReader::~ZipReader() = default;

// Finds the end record, follows the ZIP64 locator when one is present, checks the bounds, then
// parses each central header into entries_ and the matching where slot.
void ZipReader::read_directory() {
    Impl &r = *impl_;
    const auto damaged = [&] { return AppError(path_ + ": the archive's directory is damaged"); };
    // The end record sits in the last 22 bytes plus a comment of up to 64 KiB.
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(r.file_size, END_SIZE + 0xFFFF));
    std::vector<unsigned char> tail(tail_size);
    const std::uint64_t tail_at = r.file_size - tail_size;
    if (tail_size < END_SIZE || !r.read_at(tail_at, tail.data(), tail_size))
        throw AppError(path_ + ": not a readable ZIP archive");
    std::size_t end = std::string::npos;
    // Runs pos from tail_size - 22 down to 0, so the last end record wins. A match counts only if
    // its comment fits in the tail, so signature bytes inside a comment are passed over. With a
    // 22-byte tail, only pos 0 is tried.
    for (std::size_t pos = tail_size - END_SIZE + 1; pos-- > 0;) {
        if (le32(&tail[pos]) == END_SIG && pos + END_SIZE + le16(&tail[pos + 20]) <= tail_size) {
            end = pos;
            break;
        }
    }
    if (end == std::string::npos) throw AppError(path_ + ": not a readable ZIP archive");
    std::uint64_t count = le16(&tail[end + 10]);
    std::uint64_t dir_size = le32(&tail[end + 12]);
    std::uint64_t dir_at = le32(&tail[end + 16]);
    const std::uint64_t end_at = tail_at + end;
    // A ZIP64 locator sits in the 20 bytes just before the end record. Its offset at +8 points to
    // the ZIP64 end record, whose 64-bit count, size and offset replace the narrow ones.
    unsigned char locator[20];
    if (end_at >= sizeof locator && r.read_at(end_at - sizeof locator, locator, sizeof locator) &&
        le32(locator) == LOCATOR64_SIG) {
        unsigned char end64[56];
        if (!r.read_at(le64(locator + 8), end64, sizeof end64) || le32(end64) != END64_SIG) throw damaged();
        count = le64(end64 + 32);
        dir_size = le64(end64 + 40);
        dir_at = le64(end64 + 48);
    }
    // The checks are written as subtractions so they cannot overflow. A count above dir_size / 46
    // cannot fit: a 460-byte directory holds at most 10 headers. This also bounds the reserve
    // calls below.
    if (dir_at > r.file_size || dir_size > r.file_size - dir_at || count > dir_size / CENTRAL_SIZE) throw damaged();

    std::vector<unsigned char> dir(static_cast<std::size_t>(dir_size));
    if (!r.read_at(dir_at, dir.data(), dir.size())) throw damaged();
    entries_.reserve(static_cast<std::size_t>(count));
    r.where.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (pos + CENTRAL_SIZE > dir.size() || le32(&dir[pos]) != CENTRAL_SIG) throw damaged();
        const unsigned char *h = &dir[pos];
        const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        // Name, extra and comment lengths vary per header and must fit in the rest of the
        // directory.
        if (pos + CENTRAL_SIZE + name_len + extra_len + comment_len > dir.size()) throw damaged();
        ZipEntryInfo e;
        Impl::Location at;
        at.flags = le16(h + 8);
        at.method = le16(h + 10);
        e.crc = le32(h + 16);
        at.compressed = le32(h + 20);
        e.size = le32(h + 24);
        at.header = le32(h + 42);
        e.name.assign(reinterpret_cast<const char *>(h + CENTRAL_SIZE), name_len);
        bool timed = false;
        // The markers are captured before the extra field overwrites the values they test.
        const bool size_in_extra = e.size == MARK32, compressed_in_extra = at.compressed == MARK32,
                   header_in_extra = at.header == MARK32;
        each_extra(h + CENTRAL_SIZE + name_len, extra_len, [&](unsigned id, const unsigned char *body, std::size_t len) {
            if (id == 0x0001) {
                // Only the fields whose 32-bit value is the marker, in this order.
                std::size_t k = 0;
                if (size_in_extra && k + 8 <= len) e.size = le64(body + k), k += 8;
                if (compressed_in_extra && k + 8 <= len) at.compressed = le64(body + k), k += 8;
                if (header_in_extra && k + 8 <= len) at.header = le64(body + k), k += 8;
            } else if (id == 0x5455 && len >= 5 && (body[0] & 1)) {
                // Info-ZIP's extended timestamp: UTC to the second, a signed
                // count (times before 1970 are negative).
                e.mtime = static_cast<std::time_t>(static_cast<std::int32_t>(le32(body + 1)));
                timed = true;
            } else if (id == 0x000A && len >= 32 && le16(body + 4) == 1 && le16(body + 6) >= 24 && !timed) {
                // NTFS times: 100-nanosecond steps since 1601; the extended
                // timestamp wins where both stand.
                e.mtime = static_cast<std::time_t>(le64(body + 8) / 10000000u) - 11644473600;
                timed = true;
            }
        });
        // Without either extra field, the DOS time is used, read as local time.
        if (!timed) e.mtime = dos_time(le16(h + 12), le16(h + 14));
        // The high byte of "version made by" names the host; for Unix, st_mode sits in the top 16
        // bits of the external attributes.
        if ((le16(h + 4) >> 8) == UNIX_HOST) e.mode = le32(h + 38) >> 16;
        e.directory = !e.name.empty() && e.name.back() == '/';
        // A mode of 0 means unknown, so such an entry is never a symlink.
        e.symlink = e.mode != 0 && S_ISLNK(e.mode);
        entries_.push_back(std::move(e));
        r.where.push_back(at);
        pos += CENTRAL_SIZE + name_len + extra_len + comment_len;
    }
    // An end record that counts fewer entries than the directory holds would
    // silently leave files out of a restore.
    const auto more = [&] { return AppError(path_ + ": the archive's directory holds more entries than its end record "
                                            "counts (" + std::to_string(count) + "); the archive is damaged"); };
    // After `count` headers, pos must land exactly on the directory's end. Leftover bytes starting
    // with a central signature mean the count is too low.
    if (pos != dir.size()) {
        if (pos + 4 <= dir.size() && le32(&dir[pos]) == CENTRAL_SIG) throw more();
        throw damaged();
    }
    // The same when the directory's size was cut to match: the next record
    // after it must be an end record, not another entry.
    unsigned char next[4];
    // This is checked only when the file has 4 bytes after the directory.
    if (dir_at + dir_size + 4 <= r.file_size && r.read_at(dir_at + dir_size, next, 4) && le32(next) == CENTRAL_SIG)
        throw more();
}

// The entry must be an element of entries() itself, since its index is taken from its address. Any
// previous entry's inflate state is dropped without close()'s checks.
void ZipReader::open(const ZipEntryInfo &entry) {
    Impl &r = *impl_;
    r.end_inflate();
    open_ = false;
    const std::size_t index = static_cast<std::size_t>(&entry - entries_.data());
    if (index >= r.where.size()) throw AppError("cannot find the entry in the archive");
    const Impl::Location &at = r.where[index];
    unsigned char local[LOCAL_SIZE];
    if (!r.read_at(at.header, local, sizeof local) || le32(local) != LOCAL_SIG)
        throw AppError("cannot open the entry (its header is damaged)");
    // The data starts after the local header's own name and extra field. Their lengths are read at
    // +26 and +28 here because they may differ from the central directory's.
    const std::uint64_t data_at = at.header + LOCAL_SIZE + le16(local + 26) + le16(local + 28);
    if (data_at > r.file_size || at.compressed > r.file_size - data_at)
        throw AppError("cannot open the entry (its data runs past the archive's end)");
    // Bit 0 of the general-purpose flags marks encryption.
    if (at.flags & 1) throw AppError("cannot open the entry (it is encrypted)");
    if (at.method == Z_DEFLATED) {
        r.z = z_stream{};
        // Negative window bits select raw deflate, with no zlib header, as ZIP stores it.
        if (inflateInit2(&r.z, -MAX_WBITS) != Z_OK) throw AppError("cannot open the entry (out of memory)");
        r.inflating = true;
        if (r.input.empty()) r.input.resize(INPUT_SIZE);
    } else if (at.method != 0 || at.compressed != entry.size) {
        throw AppError("cannot open the entry (compression method " + std::to_string(at.method) + " unsupported)");
    }
    r.method = at.method;
    r.at = data_at;
    r.left = at.compressed;
    r.produced = 0;
    r.want_size = entry.size;
    // crc32 with a null buffer returns the initial CRC value.
    r.crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    r.want_crc = entry.crc;
    // An empty stored entry is at its end at once, and read() returns 0.
    r.ended = at.method == 0 && at.compressed == 0;
    open_ = true;
}

// Stored data is copied straight from the file; deflated data is inflated from a buffer refilled
// as zlib consumes it. Every call adds its bytes to the running CRC and count.
std::size_t ZipReader::read(char *buffer, std::size_t size) {
    Impl &r = *impl_;
    if (!open_ || r.ended || size == 0) return 0;
    const auto damaged = [](const std::string &why) { return AppError("the entry's data is damaged (" + why + ")"); };
    std::size_t got = 0;
    if (r.method == 0) {
        got = static_cast<std::size_t>(std::min<std::uint64_t>(size, r.left));
        if (!r.read_at(r.at, buffer, got)) throw damaged("it ends early");
        r.at += got;
        r.left -= got;
        r.ended = r.left == 0;
    } else {
        r.z.next_out = reinterpret_cast<Bytef *>(buffer);
        // avail_out is a uInt, so a request above UINT_MAX returns fewer bytes.
        r.z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        while (r.z.avail_out > 0) {
            // The input buffer is refilled only after zlib has used all of the previous fill.
            if (r.z.avail_in == 0 && r.left > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.input.size(), r.left));
                if (!r.read_at(r.at, r.input.data(), n)) throw damaged("it ends early");
                r.at += n;
                r.left -= n;
                r.z.next_in = r.input.data();
                r.z.avail_in = static_cast<uInt>(n);
            }
            const int rc = inflate(&r.z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                r.ended = true;
                break;
            }
            // With all input given, only the stream's end may follow: a
            // buffer filled to its last byte leaves that for the next call.
            if (rc == Z_BUF_ERROR && r.z.avail_in == 0 && r.left == 0) throw damaged("it ends early");
            if (rc != Z_OK) throw damaged("zlib error " + std::to_string(rc));
        }
        // The number of bytes zlib wrote into the caller's buffer.
        got = static_cast<std::size_t>(reinterpret_cast<char *>(r.z.next_out) - buffer);
    }
    r.crc = static_cast<std::uint32_t>(crc32_z(r.crc, reinterpret_cast<const Bytef *>(buffer), got));
    r.produced += got;
    // Checking on each call stops overlong data before a caller writes it all out.
    if (r.produced > r.want_size) throw damaged("longer than its directory record says");
    return got;
}

// open_ is cleared first, so a throw below leaves no entry open. An entry read only partly is
// closed without checks.
void ZipReader::close() {
    if (!open_) return;
    open_ = false;
    Impl &r = *impl_;
    r.end_inflate();
    if (!r.ended) return;  // not read to its end: nothing to check
    if (r.produced != r.want_size) throw AppError("the entry's size does not match its directory record");
    if (r.crc != r.want_crc) throw AppError("the entry's CRC-32 does not match its content");
}

// Walks "/" components. start may equal size, so a trailing empty component is visited and allowed
// as last: "a/b/" passes, "a//b" fails on its inner empty part, and "a/../b" fails on "..".
bool zip_entry_name_safe(const std::string &name) {
    if (name.empty() || name.front() == '/') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string_view part(name.data() + start, end - start);
        const bool last = end == name.size();
        if (part == "." || part == "..") return false;
        if (part.empty() && !last) return false;
        // An embedded NUL byte would cut the name short when it is passed to a system call.
        if (part.find('\0') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace qm
