// Content digests of backed-up files, computed only when a run asks to verify.
#pragma once

#include <cstddef>
#include <string>

namespace qm {

// SHA-256 of the file's content as 64 lower-case hex digits, read to its end
// in chunks of chunk_size bytes. Throws SystemError.
std::string sha256_file(const std::string &path, std::size_t chunk_size = 1048576);

}  // namespace qm
