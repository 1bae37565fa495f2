// The update's signature file is downloaded as Base64 text before anything
// is verified. Whatever it holds, decoding gives nothing or bytes that
// encode back to text decoding to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "app/update/UpdatePorts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::vector<std::uint8_t>> bytes = UpdateCrypto::decodeBase64(text);
    if (!bytes) return 0;
    const std::optional<std::vector<std::uint8_t>> again =
        UpdateCrypto::decodeBase64(UpdateCrypto::encodeBase64(*bytes));
    if (again != bytes) {
        std::fprintf(stderr, "base64: decoded bytes do not survive an encode and decode\n");
        std::abort();
    }
    return 0;
}
