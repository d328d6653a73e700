// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/scan/hashing.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/fs.h"

namespace qm {

// Deleter for ctx_, so the context is released however the object ends.
void Sha256::Free::operator()(evp_md_ctx_st *c) const { EVP_MD_CTX_free(c); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // Throws when the context cannot be made or SHA-256 cannot be set up.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw AppError("SHA-256 is not available");
}

void Sha256::update(const char *data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }

std::string Sha256::hex() {
    // Each byte yields two digits, high nibble first, so 0xA5 gives "a5"; the 32 bytes of SHA-256
    // give 64 digits. Finalising ends the computation, so hex is meant for one call.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0x0F];
    }
    return out;
}

std::string sha256_file(const std::string &path, std::size_t chunk_size) {
    // A zero-byte chunk would make the first read return 0 and end the loop at once, so it is
    // raised to one byte.
    if (chunk_size == 0) chunk_size = 1;
    fs::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) throw_errno();
    struct stat st {};
    // The check uses the opened descriptor, so it tests the very file that will be read.
    if (::fstat(file.get(), &st) != 0) throw_errno();
    if (!S_ISREG(st.st_mode)) throw AppError("not a regular file");
    Sha256 digest;
    std::vector<char> buffer(chunk_size);
    while (true) {
        ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // Interrupted reads are retried.
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return digest.hex();
}

}  // namespace qm
