/*
 * Streams a file through OpenSSL's SHA-256 digest in fixed-size chunks and returns the digest as
 * lower-case hex; the descriptor and the digest context each sit in an owning handle, so both are
 * released when any step throws.
 */
#include "core/hashing.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/fs.h"

namespace qm {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string sha256_file(const std::string &path, std::size_t chunk_size) {
    // A zero chunk size would make the first read return 0 and end the loop at once, giving the
    // digest of an empty file, so it is raised to one byte.
    if (chunk_size == 0) chunk_size = 1;
    fs::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw_errno();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    std::vector<unsigned char> buffer(chunk_size);
    while (true) {
        ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal is retried instead of failing the digest.
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace qm
