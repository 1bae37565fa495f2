#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// A problem report by e-mail without attachments: the tail of the log goes
// on the clipboard, and a web-mail compose page opens in the browser,
// addressed to support with the version, the system and the computer filled
// in. Main thread.
namespace BugReport {

inline constexpr const char* mailHost = "https://mail.google.com";
inline constexpr const char* supportMailbox = "support@veyra.dev";
inline constexpr const char* subject = "Veyra bug";
inline constexpr int logLines = 100;

struct Environment {
    std::filesystem::path logFile;
    std::string version;
    std::string systemVersion;
    std::string model;
    // Replaces the clipboard's contents with plain text.
    std::function<void(const std::string& text)> putOnClipboard;
    // Opens an address in the desktop's browser.
    std::function<void(const std::string& address)> openURL;
};

// This machine's: the application's log, the real clipboard and browser.
Environment environment(std::string version);

// The last `logLines` non-empty lines of a log, joined by line feeds; nothing
// when the log holds none.
std::optional<std::string> tail(const std::string& log);
std::string body(const Environment& env, bool copiedLog);
// The compose page's address, every value percent-encoded.
std::string composeAddress(const std::string& body);

void open(const Environment& env);

}  // namespace BugReport
