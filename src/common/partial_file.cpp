// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/partial_file.h"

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

namespace qm {

namespace {

constexpr std::size_t NAME_LIMIT = 255;

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string hidden_partial_name(std::string_view name, std::string_view suffix) {
    std::string out = ".";
    if (1 + name.size() + suffix.size() <= NAME_LIMIT) {
        out.append(name);
        out.append(suffix);
        return out;
    }
    // Too long for the file system once prefix and suffix are added: keep a
    // cut of the name plus a hash of all of it, so the name stays unique and
    // is found again by a later attempt at the same file.
    static const char hex[] = "0123456789abcdef";
    std::string tag = "~";
    std::uint64_t h = fnv1a(name);
    for (int i = 15; i >= 0; --i) tag += hex[(h >> (i * 4)) & 0xF];
    std::size_t keep = NAME_LIMIT - 1 - tag.size() - suffix.size();
    // Do not cut inside a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    out.append(name.substr(0, keep));
    out += tag;
    out.append(suffix);
    return out;
}

std::string partial_path_for(std::string_view destination) {
    const auto slash = destination.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : destination.substr(0, slash + 1);
    const std::string_view name = slash == std::string_view::npos ? destination : destination.substr(slash + 1);
    return std::string(folder) + hidden_partial_name(name, PARTIAL_SUFFIX);
}

PartialFile::PartialFile(std::string final_path, Options options)
    : final_path_(std::move(final_path)),
      shown_(std::move(options.shown)),
      mode_(options.mode),
      read_back_(options.read_back),
      replace_stale_(options.replace_stale) {
    const auto slash = final_path_.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    final_name_.assign(final_path_, name_at);
    partial_name_ = options.partial_name.empty() ? hidden_partial_name(final_name_, options.suffix)
                                                 : std::move(options.partial_name);
    partial_path_.reserve(name_at + partial_name_.size());
    partial_path_.assign(final_path_, 0, name_at);
    partial_path_ += partial_name_;
}

PartialFile::PartialFile(int folder, std::string final_path, Options options)
    : PartialFile(std::move(final_path), std::move(options)) {
    create(folder);
}

PartialFile::~PartialFile() {
    guard_.reset();  // through the folder's descriptor, before it closes
}

void PartialFile::remove_stale(int folder) const {
    if (::unlinkat(folder, partial_name_.c_str(), 0) != 0 && errno != ENOENT) throw_errno(shown_partial());
}

void PartialFile::create(int folder) {
    guard_.reset();
    fd_.reset();
    // A descriptor of its own: the caller's may lead to another folder by
    // the time this file is renamed.
    folder_.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!folder_) throw_errno(shown_partial());
    try {
        fd_ = fs::create_partial(folder_.get(), partial_name_, shown_partial(), mode_, read_back_);
    } catch (const SystemError &e) {
        // A stopped run's partial file is in the way only rarely: removed
        // then, rather than tried for before every file.
        if (e.err != EEXIST || !replace_stale_) throw;
        remove_stale(folder_.get());
        fd_ = fs::create_partial(folder_.get(), partial_name_, shown_partial(), mode_, read_back_);
    }
    guard_.emplace(folder_.get(), partial_name_);
}

void PartialFile::write(const char *data, std::size_t size) { fs::write_all(fd_.get(), data, size, shown_partial()); }

void PartialFile::sync() {
    if (::fsync(fd_.get()) != 0) throw_errno(shown_partial());
}

void PartialFile::close() {
    if (fd_.close() != 0) throw_errno(shown_partial());
}

void PartialFile::commit() {
    close();
    fs::rename_in_folder(folder_.get(), partial_name_, final_name_, shown_final());
    guard_->dismiss();
}

bool PartialFile::commit_noreplace() {
    close();
    if (!fs::rename_noreplace(folder_.get(), partial_name_, final_name_, shown_final())) return false;
    guard_->dismiss();
    return true;
}

namespace {

// Hidden, unique per writer and named like the program's other partial
// files; the name is cut so that it stays within one file name.
std::string temporary_name(const std::string &path, unsigned attempt) {
    constexpr std::size_t NAME_KEEP = 200;
    const std::string name = last_component(path).substr(0, NAME_KEEP);
    char unique[32];
    std::snprintf(unique, sizeof unique, ".%ld-%u", static_cast<long>(::getpid()), attempt);
    return "." + name + unique + std::string(PARTIAL_SUFFIX);
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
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
    std::string target = normal_path(path_);
    struct stat link {};
    if (exists && ::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // A link to a file stays a link: the file it names is replaced.
        if (char *real = ::realpath(path_.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    fs::UniqueFd folder;
    try {
        folder = fs::open_folder(parent_path(target));
    } catch (const SystemError &e) {
        throw SystemError(e.err, path_);
    }
    static std::atomic<unsigned> counter{0};
    for (;;) {
        PartialFile::Options options;
        options.mode = 0666;
        options.partial_name = temporary_name(target, counter++);
        options.shown = path_;
        try {
            file_.emplace(folder.get(), target, std::move(options));
            break;
        } catch (const SystemError &e) {
            if (e.err != EEXIST) throw;
        }
    }
    // A file that is replaced keeps its permissions, as it did when it was
    // rewritten in place.
    if (exists && S_ISREG(st.st_mode)) ::fchmod(file_->fd(), st.st_mode & 07777);
}

void AtomicFile::write(std::string_view bytes) {
    if (file_) {
        file_->write(bytes);
        return;
    }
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
    if (!file_) {
        if (fd_.close() != 0) throw_errno(path_);
        return;
    }
    file_->sync();
    file_->commit();
}

void write_text_file(const std::string &path, std::string_view bytes) {
    AtomicFile file(path);
    file.write(bytes);
    file.commit();
}

}  // namespace qm
