// The faces file: anything the owner's processes (or a damaged disk) leave
// there must decode to nothing or to faces that encode and decode back to
// themselves, so a load followed by a save never changes what is enrolled.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/store/Faces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Faces> faces = Faces::decode(text);
    if (!faces) return 0;

    const std::optional<std::string> encoded = faces->encode();
    if (!encoded) {
        std::fprintf(stderr, "decoded faces that cannot be encoded again\n");
        std::abort();
    }
    const std::optional<Faces> again = Faces::decode(*encoded);
    if (!again || !(*again == *faces)) {
        std::fprintf(stderr, "faces changed on a save and load:\n%s\n", encoded->c_str());
        std::abort();
    }
    (void)faces->all();
    return 0;
}
