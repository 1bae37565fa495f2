#include "app/store/FileSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace FileSystem {

namespace {

VeyraError failure(const std::filesystem::path& path, int error) {
    return VeyraError(path.string() + ": " + std::generic_category().message(error));
}

// Closes on every path; the temporary file is removed unless it was renamed.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& beside) : name_(hiddenTemplate(beside)) {
        fd_ = mkostemp(name_.data(), O_CLOEXEC);
        created_ = fd_ >= 0;
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (created_ && !renamed_) ::unlink(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool opened() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Keeps the close result, which is where some file systems report a full disk.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }
    void renamed() { renamed_ = true; }

private:
    // Appended piece by piece: GCC 12 at -O3 takes `"." + name` for a
    // memcpy that may overlap (its -Wrestrict false positive) and stops the
    // Release build.
    static std::string hiddenTemplate(const std::filesystem::path& beside) {
        std::string leaf = ".";
        leaf += beside.filename().native();
        leaf += ".XXXXXX";
        return (beside.parent_path() / leaf).string();
    }

    std::string name_;
    int fd_ = -1;
    bool created_ = false;
    bool renamed_ = false;
};

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The rename itself reaches the disk only when the folder is flushed too.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::optional<VeyraError> makePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::path path;
    for (const std::filesystem::path& part : folder) {
        path /= part;
        if (::mkdir(path.c_str(), 0700) == 0) {
            // The mode given to mkdir is narrowed by the umask; say it outright.
            if (::chmod(path.c_str(), 0700) != 0) return failure(path, errno);
            continue;
        }
        const int error = errno;
        std::error_code ignored;
        if (error != EEXIST && !std::filesystem::is_directory(path, ignored)) return failure(path, error);
    }
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return failure(folder, ENOTDIR);
    return std::nullopt;
}

std::optional<VeyraError> replacePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
    TemporaryFile temporary(file);
    if (!temporary.opened()) return failure(file, errno);
    if (!writeAll(temporary.fd(), bytes) || ::fchmod(temporary.fd(), 0600) != 0 || ::fsync(temporary.fd()) != 0)
        return failure(file, errno);
    if (temporary.close() != 0) return failure(file, errno);
    if (::rename(temporary.name().c_str(), file.c_str()) != 0) return failure(file, errno);
    temporary.renamed();
    syncFolder(file.parent_path());
    return std::nullopt;
}

}  // namespace FileSystem
