// The one JSON text form the program writes: keys in record order, two-space
// indent, plain ASCII with \u escapes, shortest round-trip reals, no final
// line break. Bytes that are not valid UTF-8 are kept as \udcXX escapes.
#pragma once

#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/record.h"

namespace qm {

std::string to_json_text(const Record &value);

// Appends one string literal (with quotes) in the rules above.
void append_json_string(std::string &out, std::string_view text);

// Replaces the file at path with the bytes through an AtomicFile; throws
// SystemError naming path with the filesystem's message.
void write_text_file(const std::string &path, std::string_view bytes);

// A file written in pieces into a hidden temporary beside path and renamed
// over it by commit(), so a failure at any point (a full disk, a size limit,
// a crash) keeps the previous file whole. The temporary is removed unless
// commit() succeeded. An existing file's permission bits are kept, a link
// keeps pointing at the replaced file, and a device or pipe is written in
// place. Throws SystemError naming path with the filesystem's message.
class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile();
    void write(std::string_view bytes);
    // Flushes the data to the disk and renames the temporary over path.
    void commit();

private:
    std::string path_;
    std::string target_;  // path_, or the file a link at path_ names
    std::string temp_;    // empty when written in place
    bool pipe_ = false;   // written in place into a pipe, without blocking
    fs::UniqueFd fd_;
};

// Writes the JSON text to path, replacing an existing file; throws SystemError.
void write_json_file(const std::string &path, const Record &value);

}  // namespace qm
