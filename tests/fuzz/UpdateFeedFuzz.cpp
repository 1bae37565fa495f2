// The update feed, as any server (or anyone between it and the machine)
// may send it: decoding never fails other than with a reason, an accepted
// feed has all three fields, and the version order it feeds is a strict
// order whatever the version text, so no feed can make a version both newer
// and older than the running one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/update/Updater.h"

namespace {

void fail(const char* what, const std::string& version) {
    std::fprintf(stderr, "update feed: %s (version \"%s\")\n", what, version.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<Updater::Manifest> manifest = Updater::decodeManifest(body, &error);
    if (!manifest) {
        if (error.empty()) fail("a refused feed gave no reason", "");
        return 0;
    }
    if (manifest->dmg.empty() || manifest->signature.empty()) fail("an accepted feed lacks an address", "");

    const std::string& offered = manifest->version;
    for (const char* running : {"0.1.0", "1", "2.10.3", "9999999999.0"}) {
        if (Updater::isNewer(offered, running) && Updater::isNewer(running, offered))
            fail("a version is both newer and older than the running one", offered);
    }
    if (Updater::isNewer(offered, offered)) fail("a version is newer than itself", offered);
    return 0;
}
