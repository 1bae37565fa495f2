// The settings file: whatever it holds, reading a key never fails, and a
// change always leaves a file that reads back with the changed key and every
// other key that was there.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/store/Settings.h"

namespace {

std::filesystem::path folder;

void fail(const char* what) {
    std::fprintf(stderr, "settings: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Kept in memory where the machine has it: every input is one file.
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string name = (base / "veyra-fuzz-settings-XXXXXX").string();
    if (!::mkdtemp(name.data())) fail("no temporary folder");
    folder = name;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = folder / "settings.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const Settings settings(file);
    const std::optional<bool> flag = settings.boolean("lockScreenEnabled");
    const std::optional<std::string> other = settings.text("updateChannel");

    if (settings.setText("fuzzed", "a\xff value")) fail("a change failed");
    if (settings.text("fuzzed") != "a\xef\xbf\xbd value") fail("the changed key does not read back");
    if (settings.boolean("lockScreenEnabled") != flag) fail("a change lost another key");
    if (settings.text("updateChannel") != other) fail("a change lost another key");
    if (settings.remove("fuzzed")) fail("a removal failed");
    if (settings.text("fuzzed")) fail("a removed key is still there");
    return 0;
}
