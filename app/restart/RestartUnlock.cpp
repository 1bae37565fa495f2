/*
 * Implements the file and text side of the restart helper: finding the installed files under a
 * root, judging whether they are present and trust this build, reading the socket unit's
 * enablement from systemctl's answer, building the arm request and the sudo setup command, and
 * parsing the face-check marker and the helper's answers. Installation::under and status work
 * together, so tests can point both at a temporary root.
 */
#include "app/restart/RestartUnlock.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/core/Utf8.h"
#include "app/sudo/SudoSetup.h"

namespace fs = std::filesystem;

namespace RestartUnlock {
namespace {

// relative_path drops the leading "/", so under "/tmp/t" the socket unit maps to
// "/tmp/t/etc/systemd/system/dev.veyra.restart.socket"; joining the absolute path would have
// replaced the root.
fs::path rooted(const fs::path& root, std::string_view absolute) { return root / fs::path(absolute).relative_path(); }

constexpr const char* whiteSpace = " \t\n\r\v\f";

// Empty or all-white text gives an empty string.
std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(whiteSpace);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(whiteSpace) - first + 1));
}

// The requirement as the installation wrote it; nothing when it cannot be
// read or is not UTF-8, which compares like a missing file.
std::optional<std::string> readRequirement(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    // Decodes code point by code point; one invalid sequence makes the whole file read as missing.
    for (std::size_t i = 0; i < text.size();) {
        const std::optional<CodePoint> point = decodeUtf8(text, i);
        if (!point) return std::nullopt;
        i += point->length;
    }
    return trimmed(text);
}

}  // namespace

Installation Installation::under(const fs::path& root) {
    return {rooted(root, installedHelper),           rooted(root, RestartUnlock::requirementFile),
            rooted(root, RestartUnlock::socketUnit), rooted(root, RestartUnlock::serviceUnit),
            rooted(root, RestartUnlock::bootUnit),   rooted(root, RestartUnlock::loginBundle)};
}

std::vector<fs::path> Installation::files() const {
    return {helper, requirementFile, socketUnit, serviceUnit, bootUnit, loginBundle};
}

Status status(const Installation& installation, const std::optional<std::string>& own) {
    std::error_code error;
    for (const fs::path& needed :
         {installation.helper, installation.socketUnit, installation.serviceUnit, installation.loginBundle})
        if (!fs::exists(needed, error)) return Status::off;
    return readRequirement(installation.requirementFile) == own ? Status::on : Status::outdated;
}

ServiceStatus serviceStatus(int exitStatus, std::string_view output) {
    // Only the first line counts: "masked" is a problem whatever the exit status, while "enabled"
    // with exit status 1 falls through to notFound.
    const std::string word = trimmed(output.substr(0, output.find('\n')));
    if (word == "masked" || word == "masked-runtime") return ServiceStatus::requiresApproval;
    if (word == "disabled") return ServiceStatus::notRegistered;
    // Enabled in one of the ways that has the system start it.
    for (const char* yes : {"enabled", "enabled-runtime", "static", "alias", "indirect", "generated", "transient"})
        if (word == yes && exitStatus == 0) return ServiceStatus::enabled;
    return ServiceStatus::notFound;
}

bool loginStepArmed(const std::optional<std::vector<std::string>>& mechanisms) {
    return mechanisms && std::find(mechanisms->begin(), mechanisms->end(), loginMechanism) != mechanisms->end();
}

std::string armRequest(std::string_view user, std::string_view password) {
    std::string text;
    // One block, sized once, so no half-filled copy of the password is left
    // behind by a reallocation.
    text.reserve(4 + user.size() + 1 + password.size());
    text += "arm ";
    text += user;
    text += '\n';
    text += password;
    return text;
}

std::optional<std::string> command(bool enable, const fs::path& resources, const std::optional<std::string>& own) {
    const std::optional<std::string> start = SudoSetup::scriptCommand(resources / scriptResource);
    if (!start) return std::nullopt;
    const std::string& run = *start;
    // Disabling needs only the script, none of the installed files.
    if (!enable) return run + " disable";
    std::error_code error;

    std::string line = run + " enable";
    for (const std::string_view resource :
         {helperResource, socketUnitResource, serviceUnitResource, bootUnitResource, bundleResource}) {
        const fs::path file = resources / resource;
        // Any missing resource yields nothing, checked before the own requirement.
        if (!fs::exists(file, error)) return std::nullopt;
        line += " " + SudoSetup::quoted(file.string());
    }
    if (!own) return std::nullopt;
    return line + " " + SudoSetup::quoted(*own);
}

std::optional<std::uint32_t> markerUser(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    // Parsing into a 32-bit unsigned rejects a minus sign and values over 4294967295, and the end
    // check rejects trailing text: " +501\n" gives 501, "501x" and "+ 5" give nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// substr clamps short answers, so "" and "O" are failures, while "OKAY" counts as success.
bool answeredOK(std::string_view answer) { return answer.substr(0, 2) == "OK"; }

}  // namespace RestartUnlock
