/*
 * Reports the host's operating system and hardware model for display, read from os-release, uname
 * and the DMI files; a missing source gives an empty piece, and only the pieces present are
 * joined.
 */
#include "app/ui/Machine.h"

#include <sys/utsname.h>

#include <fstream>
#include <string>

namespace {

std::string firstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

// PRETTY_NAME of os-release, without its quotes.
std::string prettyName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            // 12 is the length of "PRETTY_NAME=".
            std::string value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

}  // namespace

std::string Machine::systemVersion() {
    std::string text = prettyName();
    utsname names{};
    if (::uname(&names) == 0) text += (text.empty() ? "" : ", kernel ") + std::string(names.release);
    return text;
}

std::string Machine::model() {
    // Virtual machines and some boards leave one of the two empty.
    const std::string vendor = firstLine("/sys/class/dmi/id/sys_vendor");
    const std::string product = firstLine("/sys/class/dmi/id/product_name");
    // A product that already starts with its vendor, as "Foo Bar" beside "Foo", is returned alone
    // so the vendor is not named twice.
    if (vendor.empty() || product.rfind(vendor, 0) == 0) return product;
    if (product.empty()) return vendor;
    return vendor + " " + product;
}
