// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a file through a partial file and a rename: the hidden partial
// names, the partial file created beside its final name inside one folder
// descriptor, its removal on any failure, and the rename that puts it in
// place, so a failure at any point keeps the previous file whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/fs.h"

namespace qm {

// ".{name}.quillmere-partial" beside a copy, a unit file or a report;
// ".{name}.quillmere-partial.zip" beside a snapshot.
inline constexpr std::string_view PARTIAL_SUFFIX = ".quillmere-partial";
inline constexpr std::string_view PARTIAL_ZIP_SUFFIX = ".quillmere-partial.zip";

// "." + name + suffix, or, when that is too long for one file name, a cut of
// the name with a hash of the whole name before the suffix: still hidden,
// unique, and the same for a later attempt at the same file.
std::string hidden_partial_name(std::string_view name, std::string_view suffix = PARTIAL_SUFFIX);

// The partial file of `destination`, beside it (hidden_partial_name).
std::string partial_path_for(std::string_view destination);

// How a PartialFile is named, created and reported.
struct PartialFileOptions {
    std::string_view suffix = PARTIAL_SUFFIX;
    mode_t mode = 0600;          // owner-only until its content is complete
    bool read_back = false;      // opened for reading too, for a writer that reads back
    bool replace_stale = false;  // a partial file left at the name by a stopped run is removed
    std::string partial_name;    // instead of the hidden name of the final one
    std::string shown;           // the path every message names, instead of the partial and the final file
};

// One partial file, from its creation to its rename over the final name.
// Made in two steps where a caller needs the pieces (the backup's copy
// threads create it at a folder found again after a failure, flush it in a
// batch and rename it later): the names first, then create(). Until a
// commit has renamed it, destroying the object removes the partial file,
// through its own folder descriptor, so it is found even when the folder's
// path no longer leads there.
class PartialFile {
public:
    using Options = PartialFileOptions;

    // The names of the partial file of `final_path`; nothing is created yet.
    explicit PartialFile(std::string final_path, Options options = {});
    // The names, and create(folder).
    PartialFile(int folder, std::string final_path, Options options = {});
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;
    ~PartialFile();

    // Removes a partial file left at the name by an earlier attempt; its
    // absence is fine. Throws SystemError naming the partial file.
    void remove_stale(int folder) const;
    // Creates the partial file in `folder`, exclusive and never through a
    // link, with the mode asked for; keeps a descriptor of the folder of its
    // own. Throws SystemError naming the partial file (EEXIST when one is
    // there and replace_stale is off).
    void create(int folder);

    int fd() const { return fd_.get(); }
    int folder() const { return folder_.get(); }
    // The file's descriptor for a writer that closes it itself; the partial
    // file is still removed on failure.
    fs::UniqueFd take_fd() { return std::move(fd_); }

    void write(const char *data, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // Forces the content to the disk (fsync).
    void sync();
    // Closes the file, reporting a failed close.
    void close();
    // Closes the file if still open and renames it over the final name,
    // replacing what stands there. Throws SystemError naming the final file.
    void commit();
    // The same, unless something stands at the final name: false then, and
    // the partial file is still removed on destruction.
    bool commit_noreplace();

    const std::string &partial_name() const { return partial_name_; }
    const std::string &final_name() const { return final_name_; }
    const std::string &partial_path() const { return partial_path_; }
    const std::string &final_path() const { return final_path_; }

private:
    const std::string &shown_partial() const { return shown_.empty() ? partial_path_ : shown_; }
    const std::string &shown_final() const { return shown_.empty() ? final_path_ : shown_; }

    std::string final_path_, final_name_, partial_name_, partial_path_, shown_;
    mode_t mode_ = 0600;
    bool read_back_ = false;
    bool replace_stale_ = false;
    fs::UniqueFd folder_;
    fs::UniqueFd fd_;
    std::optional<fs::PartialGuard> guard_;  // set once the partial file exists
};

// A file given by its path, written in pieces into a hidden partial file
// beside it and renamed over it by commit(), so a failure at any point (a
// full disk, a size limit, a crash) keeps the previous file whole. The
// partial file is removed unless commit() succeeded. An existing file's
// permission bits are kept, a link keeps pointing at the replaced file, and
// a device or pipe is written in place. Throws SystemError naming path with
// the filesystem's message.
class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    void write(std::string_view bytes);
    // Flushes the data to the disk and renames the partial file over path.
    void commit();

private:
    std::string path_;
    std::optional<PartialFile> file_;  // absent when written in place
    bool pipe_ = false;                // written in place into a pipe, without blocking
    fs::UniqueFd fd_;                  // the device or pipe written in place
};

// Replaces the file at path with the bytes through an AtomicFile; throws
// SystemError naming path with the filesystem's message.
void write_text_file(const std::string &path, std::string_view bytes);

}  // namespace qm
