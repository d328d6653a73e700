#include "common/json_text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/paths.h"
#include "common/text_format.h"
#include "common/utf8.h"

namespace qm {

namespace {

const char HEX[] = "0123456789abcdef";

void append_u16(std::string &out, unsigned unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

void append_indent(std::string &out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_value(std::string &out, const Record &v, int level) {
    switch (v.type()) {
    case Record::value_t::null: out += "null"; break;
    case Record::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Record::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Record::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Record::value_t::number_float: {
        double d = v.get<double>();
        if (d != d) out += "NaN";
        else if (d == 1.0 / 0.0) out += "Infinity";
        else if (d == -1.0 / 0.0) out += "-Infinity";
        else out += float_repr(d);
        break;
    }
    case Record::value_t::string: append_json_string(out, v.get_ref<const std::string &>()); break;
    case Record::value_t::array: {
        if (v.empty()) { out += "[]"; break; }
        out += "[\n";
        bool first = true;
        for (const auto &item : v) {
            if (!first) out += ",\n";
            first = false;
            append_indent(out, level + 1);
            write_value(out, item, level + 1);
        }
        out += '\n';
        append_indent(out, level);
        out += ']';
        break;
    }
    case Record::value_t::object: {
        if (v.empty()) { out += "{}"; break; }
        out += "{\n";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            append_indent(out, level + 1);
            append_json_string(out, it.key());
            out += ": ";
            write_value(out, it.value(), level + 1);
        }
        out += '\n';
        append_indent(out, level);
        out += '}';
        break;
    }
    case Record::value_t::binary:
    case Record::value_t::discarded: out += "null"; break;
    }
}

}  // namespace

void append_json_string(std::string &out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8_sequence(s, i, cp);
        if (n == 0) {
            // Undecodable byte: keep it as a lone low surrogate, U+DC80..U+DCFF.
            append_u16(out, 0xDC00 | static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        i += n;
        switch (cp) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (cp < 0x20 || cp >= 0x7F) {
            if (cp > 0xFFFF) {
                char32_t v = cp - 0x10000;
                append_u16(out, 0xD800 | (v >> 10));
                append_u16(out, 0xDC00 | (v & 0x3FF));
            } else {
                append_u16(out, cp);
            }
        } else {
            out += static_cast<char>(cp);
        }
    }
    out += '"';
}

std::string to_json_text(const Record &value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

namespace {

// Hidden, unique per writer and named like the program's other partial
// files; the name is cut so that the temporary stays within one file name.
std::string temporary_name(const std::string &path, unsigned attempt) {
    constexpr std::size_t NAME_KEEP = 200;
    const std::string name = last_component(path).substr(0, NAME_KEEP);
    char unique[32];
    std::snprintf(unique, sizeof unique, ".%ld-%u", static_cast<long>(::getpid()), attempt);
    return join_path(parent_path(path), "." + name + unique + ".quillmere-partial");
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), target_(path_) {
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A device or pipe (/dev/stdout) has no previous file to keep: written
        // in place. Opened without waiting: the open of a pipe that nobody
        // reads would otherwise wait for a reader for ever.
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd_) {
            const int err = errno;
            if (err == ENXIO && S_ISFIFO(st.st_mode)) throw SystemError(err, path_, "no program is reading this pipe");
            throw SystemError(err, path_);
        }
        // A pipe stays non-blocking, so a reader that stops reading cannot
        // hold the writer for ever either; a device is written as usual.
        pipe_ = S_ISFIFO(st.st_mode);
        if (!pipe_) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
        return;
    }
    struct stat link {};
    if (exists && ::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // A link to a file stays a link: the file it names is replaced.
        if (char *real = ::realpath(path_.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
    }
    static std::atomic<unsigned> counter{0};
    for (;;) {
        temp_ = temporary_name(target_, counter++);
        fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd_) break;
        if (errno != EEXIST) throw_errno(path_);
    }
    // A file that is replaced keeps its permissions, as it did when it was
    // rewritten in place.
    if (exists && S_ISREG(st.st_mode)) ::fchmod(fd_.get(), st.st_mode & 07777);
}

AtomicFile::~AtomicFile() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
    if (!pipe_) {
        fs::write_all(fd_.get(), bytes.data(), bytes.size(), path_);
        return;
    }
    // Each wait for the reader is bounded: a reader that takes nothing for
    // that long has stopped, and the write fails instead of hanging.
    constexpr int STALL_MS = 30000;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) throw_errno(path_);
        struct pollfd p {fd_.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, STALL_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw_errno(path_);
        if (ready == 0) throw SystemError(ETIMEDOUT, path_, "the program reading this pipe took nothing for 30 seconds");
    }
}

void AtomicFile::commit() {
    if (!temp_.empty() && ::fsync(fd_.get()) != 0) throw_errno(path_);
    if (fd_.close() != 0) throw_errno(path_);
    if (temp_.empty()) return;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno(path_);
    temp_.clear();
}

void write_text_file(const std::string &path, std::string_view bytes) {
    AtomicFile file(path);
    file.write(bytes);
    file.commit();
}

void write_json_file(const std::string &path, const Record &value) { write_text_file(path, to_json_text(value)); }

}  // namespace qm
