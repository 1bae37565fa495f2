/*
 * Tells whether sudo is set up to ask for the face, and builds the shell commands that run the
 * bundle's setup script with sudo. status reads the PAM configuration, the module, sudo's services
 * and the requirement file in turn and answers off at the first missing or unsuitable piece; only
 * the requirement comparison tells on from outdated. Commands are scriptCommand's prefix followed
 * by arguments wrapped by quoted, and shortForm splits such a command back with pieces, which
 * undoes quoted's escaping.
 */
#include "app/sudo/SudoSetup.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "app/core/Bundle.h"
#include "app/core/Utf8.h"
#include "app/sudo/ExecutableDigest.h"

namespace fs = std::filesystem;

namespace SudoSetup {
namespace {

// decodeUtf8 yields each code point with its byte length; one that fails to decode rejects the
// whole text, while empty text passes.
bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::optional<CodePoint> point = decodeUtf8(text, i);
        if (!point) return false;
        i += point->length;
    }
    return true;
}

// The file as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> readText(const fs::path& file) {
    std::error_code error;
    // The error_code keeps filesystem errors from throwing; directories and missing paths both
    // give nothing.
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reaching the end sets eof and fail, which is expected, so only bad() marks a read that
    // failed.
    if (in.bad() || !isValidUtf8(text)) return std::nullopt;
    return text;
}

std::string trimmed(const std::string& text) {
    static constexpr const char* space = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    // Example: "  on\n" gives first 2 and last 3, so "on".
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// relative_path drops the leading "/", so the path is appended to root instead of replacing it:
// root "/tmp/r" and "/etc/pam.d/sudo" give "/tmp/r/etc/pam.d/sudo".
fs::path rooted(const fs::path& root, std::string_view absolute) { return root / fs::path(absolute).relative_path(); }

// The line without its leading and trailing blanks, split into words.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> result;
    std::size_t at = 0;
    for (;;) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string::npos) return result;
        at = line.find_first_of(" \t", start);
        // A word that runs to the end of the line is taken whole, and the loop ends after it.
        result.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return result;
    }
}

// Whether a PAM service includes the configuration file before its password
// step (Debian's "@include common-auth", or else its first auth line): only
// then does sudo ask for the face before the password.
bool includesBeforePasswordStep(const std::string& service) {
    std::size_t start = 0;
    while (start < service.size()) {
        std::size_t end = service.find('\n', start);
        if (end == std::string::npos) end = service.size();
        const std::vector<std::string> line = words(service.substr(start, end - start));
        start = end + 1;
        // words only yields non-empty words, so line[0][0] exists; a first word starting with '#'
        // marks a comment line.
        if (line.empty() || line[0][0] == '#') continue;
        // Only the exact two-word line counts; a third word on it does not.
        if (line[0] == "@include" && line.size() == 2 && line[1] == "sudo_local") return true;
        // Example: "auth sufficient pam_x.so" followed by "@include sudo_local" gives false,
        // because the auth line comes first.
        if ((line[0] == "@include" && line.size() >= 2 && line[1] == "common-auth") || line[0] == "auth" ||
            line[0] == "-auth")
            return false;
    }
    // An empty service, or one without any of these lines, counts as not including it.
    return false;
}

}  // namespace

Installation Installation::under(const fs::path& root) {
    return {rooted(root, SudoSetup::configurationFile), rooted(root, SudoSetup::module),
            rooted(root, SudoSetup::requirementFile), rooted(root, SudoSetup::sudoService),
            rooted(root, SudoSetup::sudoLoginService)};
}

Status status() { return status(Installation::under("/"), ownRequirement()); }

Status status(const Installation& installation, const std::optional<std::string>& own) {
    const std::optional<std::string> configuration = readText(installation.configurationFile);
    if (!configuration || configuration->find(module) == std::string::npos) return Status::off;
    std::error_code error;
    if (!fs::exists(installation.module, error)) return Status::off;
    const std::optional<std::string> sudo = readText(installation.sudoService);
    if (!sudo || !includesBeforePasswordStep(*sudo)) return Status::off;
    if (fs::exists(installation.sudoLoginService, error)) {
        const std::optional<std::string> sudoLogin = readText(installation.sudoLoginService);
        if (!sudoLogin || !includesBeforePasswordStep(*sudoLogin)) return Status::off;
    }
    std::optional<std::string> installed = readText(installation.requirementFile);
    if (installed) installed = trimmed(*installed);
    // Optionals compare equal when both are empty; a missing file with a known own requirement, or
    // the reverse, gives outdated.
    return installed == own ? Status::on : Status::outdated;
}

std::optional<std::string> ownRequirement() {
    const std::optional<std::string> digest = ExecutableDigest::ownSha1();
    if (!digest) return std::nullopt;
    // Example: digest d gives cdhash H"d", with literal double quotes.
    return "cdhash H\"" + *digest + "\"";
}

std::optional<std::string> command(bool enable) { return command(enable, Bundle::resourcesDir(), ownRequirement()); }

std::optional<std::string> command(bool enable, const fs::path& resources, const std::optional<std::string>& own) {
    const std::optional<std::string> start = SudoSetup::scriptCommand(resources / scriptResource);
    if (!start) return std::nullopt;
    const std::string& run = *start;
    // Disabling needs only the script; enabling also needs the module file and the own
    // requirement.
    if (!enable) return run + " disable";
    std::error_code error;

    const fs::path moduleFile = resources / moduleResource;
    if (!fs::exists(moduleFile, error) || !own) return std::nullopt;
    // Example: "sudo /bin/bash '/R/sudo-setup.sh' enable '/R/pam_veyra.so' 'cdhash H"…"'"; inside
    // single quotes the double quotes stay literal for the shell.
    return run + " enable " + SudoSetup::quoted(moduleFile.string()) + " " + SudoSetup::quoted(*own);
}

std::optional<std::string> scriptCommand(const fs::path& script) {
    std::error_code error;
    if (!fs::exists(script, error)) return std::nullopt;
    return "sudo /bin/bash " + SudoSetup::quoted(script.string());
}

std::string quoted(std::string_view argument) {
    std::string word = "'";
    for (char c : argument) {
        // Example: it's becomes 'it'\''s': close the quote, add an escaped quote, open it again.
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

namespace {

// The line cut at its single quotes into unquoted and quoted pieces in turn.
// A quote written as '\'' inside a quoted piece belongs to that piece, so a
// path holding a quote stays one piece.
std::vector<std::string> pieces(const std::string& line) {
    std::vector<std::string> result;
    std::string current;
    bool inQuotes = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\'') {
            current += line[i];
        } else if (inQuotes && line.compare(i, 4, "'\\''") == 0) {
            current += '\'';
            i += 3;
        } else {
            result.push_back(std::move(current));
            current.clear();
            inQuotes = !inQuotes;
        }
    }
    // The last piece is kept even when empty, so n quotes give n + 1 pieces.
    result.push_back(std::move(current));
    return result;
}

std::string firstWord(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    // With no blank after the word, npos − start reaches past the end, so substr takes the rest.
    return text.substr(start, text.find_first_of(" \t", start) - start);
}

}  // namespace

std::string shortForm(const std::string& command) {
    std::string result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = command.find('\n', start);
        const std::string line = command.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::vector<std::string> parts = pieces(line);
        // A line with no quote is one piece and stays as is. "sudo /bin/bash 'S' disable" splits
        // into 3 pieces and becomes "sudo bash sudo-setup.sh disable"; the enable command splits
        // into 7 and becomes "sudo bash sudo-setup.sh enable …".
        if (parts.size() < 3) {
            result += line;
        } else {
            // parts[1] is the quoted script path and parts[2] the unquoted text after it, whose
            // first word is the action.
            result += "sudo bash " + fs::path(parts[1]).filename().string() + " " + firstWord(parts[2]);
            if (parts.size() > 3) result += " \u2026";
        }
        if (end == std::string::npos) break;
        // Newlines come back only between lines, so a command ending in a newline also ends with
        // an empty line.
        result += '\n';
        start = end + 1;
    }
    return result;
}

}  // namespace SudoSetup
