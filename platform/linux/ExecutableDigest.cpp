#include "app/sudo/ExecutableDigest.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

namespace {

std::optional<std::string> sha1Of(const char* file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return std::nullopt;
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        if (EVP_DigestUpdate(context.get(), chunk, static_cast<std::size_t>(in.gcount())) != 1) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;

    static constexpr char alphabet[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += alphabet[digest[i] >> 4];
        hex += alphabet[digest[i] & 0xf];
    }
    return hex;
}

}  // namespace

namespace ExecutableDigest {

std::optional<std::string> ownSha1() {
    // /proc/self/exe is the running file even after an update has put
    // another at its path, and a running executable cannot be written, so
    // one reading holds for the life of the process.
    static const std::optional<std::string> digest = sha1Of("/proc/self/exe");
    return digest;
}

}  // namespace ExecutableDigest
