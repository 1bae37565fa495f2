// The module's own SHA-1 decides which program sudo trusts, so it is checked
// against the published test vectors and the system's sha1sum.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/pam/Sha1sum.h"

extern "C" {
#include "pam/sha1.h"
}

namespace {

std::string hex(const unsigned char digest[VEYRA_SHA1_DIGEST_SIZE]) {
    static const char alphabet[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < VEYRA_SHA1_DIGEST_SIZE; ++i) {
        text += alphabet[digest[i] >> 4];
        text += alphabet[digest[i] & 0xf];
    }
    return text;
}

// Fed in pieces of `step` bytes, so that every way of filling a block is used.
std::string sha1(const std::string& data, std::size_t step) {
    veyra_sha1 ctx;
    veyra_sha1_init(&ctx);
    for (std::size_t at = 0; at < data.size(); at += step)
        veyra_sha1_update(&ctx, data.data() + at, std::min(step, data.size() - at));
    unsigned char digest[VEYRA_SHA1_DIGEST_SIZE];
    veyra_sha1_final(&ctx, digest);
    return hex(digest);
}

}  // namespace

TEST(Sha1, MatchesThePublishedVectors) {
    struct Vector {
        std::string data;
        const char* digest;
    };
    const Vector vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Vector& v : vectors) {
        for (std::size_t step : {std::size_t{1}, std::size_t{63}, std::size_t{4096}}) {
            EXPECT_EQ(sha1(v.data, step), v.digest) << v.data.size() << " bytes in steps of " << step;
        }
    }
}

// Lengths around the 56-byte padding limit and the 64-byte block.
TEST(Sha1, AgreesWithSha1sumAroundBlockBoundaries) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("veyra-sha1-" + std::to_string(::getpid()));
    for (std::size_t length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
        std::string data;
        for (std::size_t i = 0; i < length; ++i) data += static_cast<char>((i * 131 + 7) & 0xff);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
        EXPECT_EQ(sha1(data, 7), sha1sumOf(file)) << length << " bytes";
    }
    std::filesystem::remove(file);
}
