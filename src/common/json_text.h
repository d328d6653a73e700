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

// Replaces the file at path with the bytes; throws SystemError with the
// filesystem's message.
void write_text_file(const std::string &path, std::string_view bytes);

// A file written in pieces, replacing what was there; throws SystemError
// with the filesystem's message.
class TextFileWriter {
public:
    explicit TextFileWriter(std::string path);
    TextFileWriter(const TextFileWriter &) = delete;
    TextFileWriter &operator=(const TextFileWriter &) = delete;
    ~TextFileWriter();
    void write(std::string_view bytes);
    void close();

private:
    std::string path_;
    fs::UniqueFd fd_;
};

// Writes the JSON text to path, replacing an existing file; throws SystemError.
void write_json_file(const std::string &path, const Record &value);

}  // namespace qm
