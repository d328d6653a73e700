/*
 * Reads an existing ZIP archive through minizip. The constructor walks the central directory once
 * and records each entry's name, size, CRC, modification time, Unix mode and directory position in
 * entries_, with the matching entry number in entry_numbers_. It throws if the walk ends anywhere
 * but the end of the list. open() jumps straight to an entry by its saved position, read() streams
 * its decompressed bytes, and close() checks the CRC. Only one entry is open at a time, and
 * opening another drops the previous one unchecked.
 */
#include "core/zip_reader.h"

#include <cstring>
#include <sys/stat.h>

#include <minizip/unzip.h>

namespace qm {

namespace {

constexpr unsigned UNIX_HOST = 3;  // "version made by" high byte for Unix

// Little-endian, as all ZIP integers are.
std::uint32_t le32(const unsigned char *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The modification time of the extended timestamp field (0x5455), which
// Info-ZIP and most Unix tools store in UTC to the second; 0 when absent.
std::time_t extended_mtime(const std::vector<unsigned char> &extra) {
    std::size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        // Each extra field is a 2-byte id and a 2-byte body length, then the body. For example, 55
        // 54 05 00 01 followed by four time bytes is a 0x5455 field of length 5 with flag bit 0
        // set.
        const unsigned id = extra[pos] | extra[pos + 1] << 8;
        const std::size_t len = extra[pos + 2] | extra[pos + 3] << 8;
        const std::size_t body = pos + 4;
        // A field that runs past the end stops the walk, so nothing is read out of bounds.
        if (body + len > extra.size()) break;
        if (id == 0x5455 && len >= 5 && (extra[body] & 1)) return static_cast<std::time_t>(le32(&extra[body + 1]));
        pos = body + len;
    }
    return 0;
}

std::time_t dos_time(const tm_unz &d) {
    std::tm t{};
    t.tm_year = static_cast<int>(d.tm_year) - 1900;
    t.tm_mon = static_cast<int>(d.tm_mon);
    t.tm_mday = static_cast<int>(d.tm_mday);
    t.tm_hour = static_cast<int>(d.tm_hour);
    t.tm_min = static_cast<int>(d.tm_min);
    t.tm_sec = static_cast<int>(d.tm_sec);
    // -1 lets mktime decide daylight saving, since the DOS fields are local time with no offset.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

}  // namespace

struct ZipReader::Impl {
    unzFile file = nullptr;
};

ZipReader::ZipReader(const std::string &path) : impl_(std::make_unique<Impl>()), path_(path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(path);
    if (!S_ISREG(st.st_mode)) throw AppError(path + ": not a regular file");
    impl_->file = unzOpen64(path.c_str());
    if (!impl_->file) throw AppError(path + ": not a readable ZIP archive");
    int rc = unzGoToFirstFile(impl_->file);
    // 65536 bytes holds any name or extra block, whose lengths are 16-bit.
    std::vector<char> name(65536);
    std::vector<unsigned char> extra(65536);
    while (rc == UNZ_OK) {
        unz_file_info64 info{};
        rc = unzGetCurrentFileInfo64(impl_->file, &info, name.data(), name.size(), extra.data(), extra.size(),
                                     nullptr, 0);
        if (rc != UNZ_OK) break;
        ZipEntryInfo e;
        // Copied by the stored length, because the buffer's contents beyond it are not a
        // terminated string.
        e.name.assign(name.data(), info.size_filename);
        e.size = info.uncompressed_size;
        e.crc = static_cast<std::uint32_t>(info.crc);
        std::vector<unsigned char> fields(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(info.size_file_extra));
        e.mtime = extended_mtime(fields);
        if (e.mtime == 0) e.mtime = dos_time(info.tmu_date);
        // The upper half of the external attributes is read as a Unix mode only when the "made by"
        // host is Unix; otherwise the mode keeps its default.
        if ((info.version >> 8) == UNIX_HOST) e.mode = static_cast<std::uint32_t>(info.external_fa >> 16);
        e.directory = !e.name.empty() && e.name.back() == '/';
        e.symlink = e.mode != 0 && S_ISLNK(e.mode);
        unz64_file_pos pos{};
        // The position is saved so open() can seek to the entry without walking the directory
        // again.
        if (unzGetFilePos64(impl_->file, &pos) != UNZ_OK) break;
        e.position = pos.pos_in_zip_directory;
        entry_numbers_.push_back(pos.num_of_file);
        entries_.push_back(std::move(e));
        rc = unzGoToNextFile(impl_->file);
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        // Closed here because a throwing constructor never runs the destructor, and Impl does not
        // close the handle itself.
        unzClose(impl_->file);
        impl_->file = nullptr;
        throw AppError(path + ": the archive's directory is damaged");
    }
}

ZipReader::~ZipReader() {
    if (!impl_->file) return;
    if (open_) unzCloseCurrentFile(impl_->file);
    unzClose(impl_->file);
}

void ZipReader::open(const ZipEntryInfo &entry) {
    if (open_) {
        unzCloseCurrentFile(impl_->file);
        open_ = false;
    }
    // `entry` must be an element of entries_, since its index comes from its address.
    const std::size_t index = static_cast<std::size_t>(&entry - entries_.data());
    unz64_file_pos pos{entry.position, index < entry_numbers_.size() ? entry_numbers_[index] : 0};
    if (unzGoToFilePos64(impl_->file, &pos) != UNZ_OK) throw AppError("cannot find the entry in the archive");
    const int rc = unzOpenCurrentFile(impl_->file);
    if (rc != UNZ_OK) throw AppError("cannot open the entry (method unsupported or header damaged)");
    open_ = true;
}

std::size_t ZipReader::read(char *buffer, std::size_t size) {
    // unzReadCurrentFile takes an unsigned count; stay well inside it.
    if (size > (1u << 30)) size = 1u << 30;
    const int n = unzReadCurrentFile(impl_->file, buffer, static_cast<unsigned>(size));
    // A return of 0 is the end of the entry's data.
    if (n < 0) throw AppError("the entry's data is damaged (ZIP error " + std::to_string(n) + ")");
    return static_cast<std::size_t>(n);
}

void ZipReader::close() {
    if (!open_) return;
    // Cleared first, so a failed check still leaves no entry open.
    open_ = false;
    const int rc = unzCloseCurrentFile(impl_->file);
    if (rc == UNZ_CRCERROR) throw AppError("the entry's CRC-32 does not match its content");
    if (rc != UNZ_OK) throw AppError("the entry could not be read to its end (ZIP error " + std::to_string(rc) + ")");
}

// Rejects empty, absolute, "." or ".." components, NUL bytes, and empty components except a
// trailing one. "dir/" passes because its final part is empty and last, while "a//b" and "a/../b"
// fail.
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
        if (part.find('\0') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace qm
