#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the updater asks of the operating system. The platform implements
// these; tests put fakes behind the same interfaces.

// A bundle's Info.plist: each field present only when the key holds a string.
struct BundleInfo {
    bool opens = false;  // the folder is a bundle with a readable Info.plist
    std::optional<std::string> identifier;
    std::optional<std::string> version;
};

// HTTPS for the feed and the downloads.
class UpdateHttp {
public:
    struct Response {
        long status = 0;
        std::string body;
    };
    // The answer, or the transport error's description.
    struct Result {
        std::optional<Response> response;
        std::string error;
    };

    virtual ~UpdateHttp() = default;
    // A GET that ignores every local cache, with a time-out for the whole
    // exchange.
    virtual Result get(const std::string& url, std::chrono::seconds timeout,
                       const std::vector<std::string>& headers) = 0;
    // Downloads `url` into `destination`, reporting the fraction received as
    // it changes; the failure's description otherwise. Called off the main
    // queue; so is `progress`.
    virtual std::optional<std::string> download(const std::string& url, const std::filesystem::path& destination,
                                                std::chrono::seconds timeout,
                                                const std::function<void(double fraction)>& progress) = 0;
};

// The disk-image tools: attach the image read-only at a mount point, detach
// it, copy a bundle keeping modes and links, and check that a copy is exactly
// what the attached image held. Each answers whether it succeeded.
class UpdateTools {
public:
    virtual ~UpdateTools() = default;
    virtual bool attach(const std::filesystem::path& image, const std::filesystem::path& mountPoint) = 0;
    virtual bool detach(const std::filesystem::path& mountPoint) = 0;
    virtual bool copy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual bool verifyCode(const std::filesystem::path& bundle) = 0;
};

// Base64 and Ed25519, from the platform's cryptography library.
namespace UpdateCrypto {

// Standard Base64 with padding; nothing when the text is not that.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);
std::string encodeBase64(const std::vector<std::uint8_t>& bytes);
// Whether `signature` is a valid Ed25519 signature of the file's bytes under
// the 32-byte `publicKey`; the read error's description when the file cannot
// be read.
struct Verdict {
    bool valid = false;
    std::optional<std::string> readError;
};
Verdict verifyFile(const std::vector<std::uint8_t>& publicKey, const std::vector<std::uint8_t>& signature,
                   const std::filesystem::path& file);

}  // namespace UpdateCrypto
