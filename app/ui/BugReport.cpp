/*
 * Opens a prefilled support mail in a web mail compose page. open copies the last log lines to the
 * clipboard when there are any, writes a body template with the versions and computer model, with
 * a note to paste the log only when the copy happened, percent-encodes it into the address and
 * opens that. Environment carries the log path, the texts and the clipboard and browser actions
 * the other functions use.
 */
#include "app/ui/BugReport.h"

#include <QByteArray>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <deque>
#include <fstream>
#include <sstream>

#include "app/store/Store.h"
#include "app/ui/Machine.h"

namespace {

std::string encoded(const std::string& value) {
    // Percent-encoding turns '&', '=', '?' and newlines into escapes, so the body cannot break up
    // the query parameters.
    return QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
}

// Empty when the file is missing, unreadable or empty alike.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // A stream that failed to open gives no characters, so every failure reads as an empty string.
    text << in.rdbuf();
    return text.str();
}

bool copyLog(const BugReport::Environment& env) {
    const auto text = BugReport::tail(readAll(env.logFile));
    // With no non-empty log line nothing is copied, and the body then leaves out the paste note.
    if (!text) return false;
    env.putOnClipboard(*text);
    return true;
}

}  // namespace

BugReport::Environment BugReport::environment(std::string version) {
    Environment env;
    env.logFile = Store::logURL();
    env.version = std::move(version);
    env.systemVersion = Machine::systemVersion();
    env.model = Machine::model();
    env.putOnClipboard = [](const std::string& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(QString::fromStdString(text));
    };
    env.openURL = [](const std::string& address) {
        QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(address), QUrl::StrictMode));
    };
    return env;
}

std::optional<std::string> BugReport::tail(const std::string& log) {
    std::deque<std::string> kept;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        kept.push_back(std::move(line));
        // Keeps a window of the last logLines non-empty lines: with logLines 3, "a", "b", "", "c",
        // "d" keeps "b", "c", "d"; blank lines do not count.
        if (kept.size() > static_cast<std::size_t>(logLines)) kept.pop_front();
    }
    if (kept.empty()) return std::nullopt;
    std::string text;
    // Joined with single newlines and no newline at the end.
    for (const std::string& each : kept) text += (text.empty() ? "" : "\n") + each;
    return text;
}

std::string BugReport::body(const Environment& env, bool copiedLog) {
    std::string text =
        "What happened:\n\n\nWhat you expected:\n\n\nSteps to make it happen again:\n\n\nVeyra version: " +
        env.version + "\nLinux: " + env.systemVersion + "\nComputer model: " + env.model;
    if (copiedLog) text += "\n\nThe app copied its recent log to your clipboard. Paste it below:\n\n";
    return text;
}

std::string BugReport::composeAddress(const std::string& body) {
    return std::string(mailHost) + "/mail/?view=cm&to=" + encoded(supportMailbox) + "&su=" + encoded(subject) +
           "&body=" + encoded(body);
}

void BugReport::open(const Environment& env) {
    const bool copied = copyLog(env);
    const std::string address = composeAddress(body(env, copied));
    // If strict parsing rejects the address, nothing opens, though the log may already be on the
    // clipboard.
    if (!QUrl::fromEncoded(QByteArray::fromStdString(address), QUrl::StrictMode).isValid()) return;
    env.openURL(address);
}
