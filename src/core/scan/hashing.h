// SPDX-License-Identifier: GPL-3.0-or-later
// Content digests of backed-up files, computed only when a run asks to verify.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace qm {

// SHA-256 fed piece by piece, so a digest can follow bytes that are read
// for another purpose (a copy) instead of reading the file once more.
class Sha256 {
public:
    Sha256();
    void update(const char *data, std::size_t size);
    // The digest as 64 lower-case hex digits; ends the computation.
    std::string hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st *c) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// SHA-256 of the file's content as 64 lower-case hex digits, read to its end
// in chunks of chunk_size bytes. Only a regular file is read: the open cannot
// block on a pipe, and a device is refused rather than read for ever. Throws
// SystemError, or AppError for what is not a regular file.
std::string sha256_file(const std::string &path, std::size_t chunk_size = 1048576);

}  // namespace qm
