// SPDX-License-Identifier: GPL-3.0-or-later
// Walks one source folder into scan items under the exclusion patterns. Every
// engine operation goes through this one scanner, so all of them see the same
// files. Paths are byte strings; names that are not UTF-8 pass unchanged.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "common/record.h"

namespace qm {

// Built-in patterns, always first in every pattern list.
inline constexpr std::array<const char *, 6> DEFAULT_EXCLUDES = {
    "**/__pycache__/**", "**/*.pyc", "**/.git/**", "**/.venv/**", "**/node_modules/**", "**/.cache/**",
};

// Whole-text wildcard match: '*' (any run, '/' included), '?', '[set]',
// '[!set]'; no escape character, case-sensitive. Characters are UTF-8 code
// points; a byte that is not valid UTF-8 counts as one character of its own.
// Backtracks only to the last '*', so it never goes exponential.
bool wildcard_match(std::string_view pattern, std::string_view text);

// A pattern list trimmed and reduced once, for testing many files.
class PatternSet {
public:
    explicit PatternSet(const std::vector<std::string> &patterns);
    // rel: path below the source with "/" separators; name: its last component.
    bool excludes(std::string_view rel, std::string_view name) const;
    // The same with the probe "/" + rel already built (saves a copy per file).
    bool excludes_anchored(std::string_view slash_rel, std::string_view name) const;

private:
    struct Compiled {
        std::string trimmed;
        std::string reduced;  // without any "**/"
        std::string literal;  // longest plain run of each, which a match must contain
        std::string reduced_literal;
    };
    std::vector<Compiled> patterns_;
};

// True when the file at `path` (below `source_root`) is removed by a pattern.
bool is_excluded(std::string_view path, std::string_view source_root, const std::vector<std::string> &patterns);

// True for the names the program gives its own partial files and partial
// archives, ".{name}.quillmere-partial" and ".{name}.quillmere-partial.zip":
// never user data, so the scanner leaves them out.
bool is_partial_name(std::string_view name);

// A folder of the walk that could not be listed, or whose listing failed
// part-way; what lies below it is unknown, not gone.
struct ScanFailure {
    std::string relative_path;  // the folder below the source, "" for the source itself
    std::string text;           // "{folder path}: {reason}", as a per-file error
};

// One regular file found under a source.
struct ScanItem {
    std::string path;           // source folder (normal form) joined with relative_path
    std::string relative_path;  // "/"-separated, no leading "/"
    std::int64_t size = 0;      // after following symbolic links
    double mtime = 0.0;         // seconds since the epoch, with the fraction
};

// The record form, keys path, relative_path, size, mtime.
Record to_record(const ScanItem &item);

// Lazy walk: files of a folder come before its subfolders, each folder in
// listing order; links to folders are not followed; files named like partial
// files are left out and counted. A folder that cannot be listed, or whose
// listing fails, is skipped and noted in failures(). A failure to test an
// entry for other reasons than it vanishing or being a dangling/looping link
// (a folder that can be listed but not entered) stops the walk with a
// SystemError.
class SourceScan {
public:
    SourceScan(std::string_view source_root, const std::vector<std::string> &patterns);
    ~SourceScan();
    SourceScan(SourceScan &&other) noexcept;
    SourceScan(const SourceScan &) = delete;
    SourceScan &operator=(const SourceScan &) = delete;
    SourceScan &operator=(SourceScan &&) = delete;

    // Fills `item` with the next file; false once the walk is done.
    bool next(ScanItem &item);

    const std::string &root() const { return root_; }
    // A folder below the source (relative path) that the walk does not enter.
    void leave_out(std::string relative_folder) { left_out_.push_back(std::move(relative_folder)); }
    const std::vector<ScanFailure> &failures() const { return failures_; }
    std::int64_t partial_files_left_out() const { return partials_; }
    // The first file left out as a partial file, for the console.
    const std::string &first_partial_file() const { return first_partial_; }

    // From here on a second thread queries the status of half the files
    // while this one works through the other half: folders are then read a
    // chunk of entries at a time. Same files, order, notes and errors.
    void share_status_queries();

private:
    class StatusHelper;
    // An entry of the chunk of a folder's listing read ahead.
    struct Listed {
        std::uint32_t name;  // offset of its NUL-ended name in listed_names_
        unsigned char type;
    };
    // The next entry of the open folder: from the listing itself, or from
    // the chunk read ahead. Null at its end, with errno set to a read error.
    const char *next_entry(unsigned char &type);
    // The status of the entry just returned, following links; 0 or errno.
    int follow_status(int dfd, const char *name, struct stat &st);

    struct Pending {
        std::string rel;  // folder below the root, "" for the root itself
    };
    bool open_next_dir();
    void close_dir();
    // Ends the open folder (a read error `err` noted as a failure) and puts
    // its subfolders on the stack, the first met on top.
    void finish_dir(int err);
    std::string entry_path(const char *name) const;

    std::string root_;
    PatternSet patterns_;
    std::vector<Pending> stack_;          // folders still to walk, the next one on top
    std::vector<std::string> subdirs_;    // subfolders met in the folder being read
    void *dir_ = nullptr;                 // DIR* of the folder being read
    std::string dir_rel_;
    std::string probe_;  // "/" + relative path of the entry being tested
    bool started_ = false;
    std::vector<std::string> left_out_;
    std::vector<ScanFailure> failures_;
    std::int64_t partials_ = 0;
    std::string first_partial_;
    std::unique_ptr<StatusHelper> helper_;
    std::vector<Listed> listed_;
    std::string listed_names_;
    std::size_t listed_at_ = 0;
    bool listing_ended_ = false;
    int listing_error_ = 0;
};

SourceScan scan_source(std::string_view source_root, const std::vector<std::string> &patterns);

// A SourceScan walked on a thread of its own, ahead of the reader: the
// kernel's folder reads and status queries overlap the reader's catalogue
// work, and the walk goes on while the reader loads the records it will
// compare with. The reader sees the same files in the same order, and a
// walk error where the walk met it. Files walked but not yet read are kept
// packed (relative path, size, time), at most BATCHES * BATCH of them.
class ScanAhead {
public:
    // Starts the walk; the scan's left-out folders must be set before.
    // `batches`: how far ahead the walk may go, in batches of BATCH files.
    explicit ScanAhead(SourceScan scan, std::size_t batches = BATCHES);
    ~ScanAhead();  // stops the walk and waits for its thread
    ScanAhead(const ScanAhead &) = delete;
    ScanAhead &operator=(const ScanAhead &) = delete;

    // As SourceScan::next; rethrows the walk's error in its place.
    bool next(ScanItem &item);
    // The walk's notes (failures, partial files left out): complete once
    // next() has returned false.
    const SourceScan &scan() const { return scan_; }

private:
    static constexpr std::size_t BATCH = 256, BATCHES = 1024;
    struct Batch {
        std::string packed;  // per file: path length, size, time, path; keeps its capacity
        std::size_t count = 0;
        std::exception_ptr error;  // after the files, when the walk failed
        bool last = false;
    };
    void walk();
    void stop();

    SourceScan scan_;
    std::vector<Batch> batches_;
    std::size_t read_at_ = 0;  // reader's byte offset in its batch
    std::mutex mutex_;
    std::condition_variable filled_, emptied_;
    std::size_t written_ = 0, read_ = 0;  // batches handed over, and taken back
    bool stopping_ = false, done_ = false;
    bool reader_waits_ = false, walker_waits_ = false;  // woken only when waiting
    std::thread thread_;
};

}  // namespace qm
