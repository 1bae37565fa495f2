// Base64 and Ed25519 through libsodium. The image is mapped rather than read
// so that verifying a large image needs no heap of its size.

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/update/UpdatePorts.h"

namespace {

// sodium_init must run before any other libsodium call; call_once runs it once across threads, and
// a failed start aborts rather than leaving later calls on an unready library.
void initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();
    });
}

}  // namespace

namespace UpdateCrypto {

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
    initialise();
    // Padding is required, so a text's length says exactly how many bytes it holds.
    if (text.size() % 4 != 0) return std::nullopt;
    // Each 4 characters hold at most 3 bytes, plus one spare: "AAAA" gets room for 4.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    // With no characters to ignore, end must reach the text's end, so junk after a valid prefix is
    // refused.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::string encodeBase64(const std::vector<std::uint8_t>& bytes) {
    initialise();
    // The encoded length counts a terminating zero: 3 bytes need 4 characters plus 1, and the
    // resize after conversion drops it.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

Verdict verifyFile(const std::vector<std::uint8_t>& publicKey, const std::vector<std::uint8_t>& signature,
                   const std::filesystem::path& file) {
    initialise();
    Verdict verdict;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        verdict.readError = std::string("The update cannot be read: ") + std::strerror(errno) + ".";
        return verdict;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        verdict.readError = "The update cannot be read: it is not a file.";
        return verdict;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = nullptr;
    // mmap refuses a zero length, so an empty file is verified with a one-byte dummy pointer and
    // length 0 instead.
    if (size > 0) {
        mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            verdict.readError = std::string("The update cannot be read: ") + std::strerror(errno) + ".";
            ::close(fd);
            return verdict;
        }
        ::madvise(mapped, size, MADV_SEQUENTIAL);
    }
    ::close(fd);
    static const unsigned char empty = 0;
    // A key or signature of the wrong length makes valid false without calling the verifier.
    verdict.valid =
        publicKey.size() == crypto_sign_PUBLICKEYBYTES && signature.size() == crypto_sign_BYTES &&
        crypto_sign_verify_detached(signature.data(), size ? static_cast<const unsigned char*>(mapped) : &empty, size,
                                    publicKey.data()) == 0;
    // Closing the descriptor earlier leaves the mapping usable; it is released only here.
    if (mapped) ::munmap(mapped, size);
    return verdict;
}

}  // namespace UpdateCrypto
