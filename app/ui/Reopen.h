#pragma once

#include <QObject>
#include <filesystem>
#include <functional>

class QLocalServer;

// Starting Veyra while it runs is how a person reopens it: the new copy asks
// the running one, over a socket in the user's private folder, to show its
// settings, and then quits.
class Reopen : public QObject {
public:
    // Listens in `folder` for as long as this object lives; `asked` runs on
    // the main thread for each request.
    Reopen(const std::filesystem::path& folder, std::function<void()> asked);

    bool listening() const;

    // From the second copy: true when the running copy took the request.
    static bool askRunningCopy(const std::filesystem::path& folder);

    static std::filesystem::path socketPath(const std::filesystem::path& folder);

private:
    QLocalServer* server_;
    std::function<void()> asked_;
};
