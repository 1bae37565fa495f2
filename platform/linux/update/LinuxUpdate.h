#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/update/UpdatePorts.h"

// The updater's backends on Linux: libcurl for HTTPS, a tar archive as the
// disk image (libarchive), libplist for Info.plist, and the relaunch of the
// program with a start-up handshake.

// HTTPS only, through libcurl; `caFile` replaces the system's trusted
// certificates when not empty.
std::shared_ptr<UpdateHttp> makeCurlHttp(std::string caFile);

// A bundle's Info.plist (XML), read with libplist.
BundleInfo readBundleInfo(const std::filesystem::path& bundle);

// Whether this user may create and rename entries in `folder`.
bool isWritableFolder(const std::filesystem::path& folder);

// Starts bundle/bin/veyra with `arguments` in a session of its own and waits
// at most `bound` until it says, in a file it is told to create, that it has
// reached its start-up. A copy that exits first or stays silent is killed.
// The failure's description otherwise.
std::optional<std::string> openNewInstance(const std::filesystem::path& bundle,
                                           const std::vector<std::string>& arguments, std::chrono::milliseconds bound);

// The image is a tar archive (any compression libarchive reads) holding
// Veyra.app. Attaching extracts it into the mount point, refusing any entry
// that could land outside it (absolute names, "..", links leading out of
// their bundle, hard links, devices, FIFOs) and keeping a list of every
// entry's kind, mode, size, SHA-256 and link target; files come out without
// write permission and the mount point itself is read-only. The code check
// compares a copy with that list, entry by entry.
class TarImageTools : public UpdateTools {
public:
    bool attach(const std::filesystem::path& image, const std::filesystem::path& mountPoint) override;
    bool detach(const std::filesystem::path& mountPoint) override;
    bool copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
    bool verifyCode(const std::filesystem::path& bundle) override;

    // Why the last attach failed, for the log and for tests.
    std::string lastError() const;

    struct Entry {
        enum class Kind { file, directory, link } kind = Kind::file;
        unsigned mode = 0;
        long long size = 0;
        std::string sha256;  // files
        std::string target;  // links
    };

private:
    mutable std::mutex mutex_;
    // Entries of the attached image's Veyra.app, by path inside it ("" is the
    // bundle folder itself).
    std::map<std::string, Entry> bundle_;
    std::string lastError_;
};

// Removes a tree even where its folders have no write permission.
void removeTree(const std::filesystem::path& path);
