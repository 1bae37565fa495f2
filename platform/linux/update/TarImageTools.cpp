// The disk image on Linux: a tar archive holding Veyra.app. Every entry is
// checked by name and kind before libarchive writes it, and libarchive's own
// guards against "..", absolute names and writing through links are on as
// well, so one missed case in either still keeps the image inside its
// mount point.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "app/store/Log.h"
#include "platform/linux/update/LinuxUpdate.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Only entries under this top folder are recorded for verifyCode; others are extracted but not
// remembered.
constexpr const char* bundleName = "Veyra.app";

std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The entry's name as plain components: no empty or "." pieces; nothing when
// it is absolute or climbs with "..".
std::optional<std::vector<std::string>> components(const std::string& name) {
    if (name.empty() || name[0] == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // "Veyra.app/./bin//x/" gives Veyra.app, bin, x; "a/../b" gives nothing, and so does "./"
    // since no piece is left. Running up to start == size reads the last piece even without a
    // trailing slash.
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Whether a link at `link` (components) pointing to `target` stays inside the
// top folder it lives in (the bundle), judged by name alone.
bool linkStaysInside(const std::vector<std::string>& link, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    // Starts from the link's own folder: for Veyra.app/bin/x that is Veyra.app, bin.
    std::vector<std::string> at(link.begin(), link.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t slash = std::min(target.find('/', start), target.size());
        const std::string part = target.substr(start, slash - start);
        if (part == "..") {
            // With target "../../y" from Veyra.app/bin/x, the first ".." leaves Veyra.app and the
            // second would pop it, so the link is refused.
            if (at.size() <= 1) return false;  // would leave the top folder
            at.pop_back();
        } else if (!part.empty() && part != ".") {
            at.push_back(part);
        }
        start = slash + 1;
    }
    // The resolved path must still begin with the link's top folder: "../lib/y" from
    // Veyra.app/bin/x resolves to Veyra.app/lib/y and passes.
    return !at.empty() && at[0] == link[0];
}

// Joins parts from index `from` with slashes; from 1 drops the top folder, so Veyra.app/bin/veyra
// gives "bin/veyra" and Veyra.app alone gives "".
std::string join(const std::vector<std::string>& parts, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < parts.size(); ++i) text += (text.empty() ? "" : "/") + parts[i];
    return text;
}

// Hashes a file in 64 KiB reads; nothing when it cannot be opened or a read fails.
std::optional<std::string> fileSha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<char> buffer(1 << 16);
    // The last short read sets failbit and ends the loop, but gcount still holds its bytes, which
    // are hashed; only bad() marks a real read failure.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0)
            crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char*>(buffer.data()),
                                      static_cast<unsigned long long>(got));
    }
    if (in.bad()) return std::nullopt;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return hex(digest, sizeof digest);
}

// Runs a program with its output thrown away; true when it exits with 0.
bool runQuietly(const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    for (const std::string& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so argv[0] must be a path to the program.
    const int failed = posix_spawn(&pid, cargv[0], &files, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (failed) return false;
    int status = 0;
    // Retried on EINTR until the child is reaped; a child killed by a signal counts as failure
    // below.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// libarchive's last error; it has none for some failures.
std::string errorText(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

// Reader, Writer and EntryCopy free their libarchive objects on scope exit, so each refuse return
// in attach leaves nothing allocated.
struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
};
struct Writer {
    archive* a = archive_write_disk_new();
    ~Writer() { archive_write_free(a); }
};
struct EntryCopy {
    archive_entry* e;
    // A clone, so its path and owner can be rewritten without touching the entry libarchive is
    // reading.
    explicit EntryCopy(archive_entry* from) : e(archive_entry_clone(from)) {}
    ~EntryCopy() { archive_entry_free(e); }
};

}  // namespace

void removeTree(const fs::path& path) {
    std::error_code error;
    // A dangling link still counts as present: symlink_status looks at the link itself.
    if (!fs::exists(fs::symlink_status(path, error))) return;
    // A folder without write permission cannot have its entries removed.
    if (fs::is_directory(fs::symlink_status(path, error))) {
        ::chmod(path.c_str(), 0700);
        // Links are not chmod'ed, so a link to a folder elsewhere is never made writable; folders
        // this user cannot enter are skipped.
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
            if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0700);
    }
    // Errors are swallowed; detach checks afterwards whether the path is gone.
    fs::remove_all(path, error);
}

// Extracts the image into a mount point it creates, checking each entry before writing and
// recording the Veyra.app entries for verifyCode. On any refusal the partial tree and the record
// are removed and lastError_ says why; mutex_ keeps verifyCode from seeing a half-built record.
bool TarImageTools::attach(const fs::path& image, const fs::path& mountPoint) {
    std::lock_guard lock(mutex_);
    bundle_.clear();
    lastError_.clear();
    const auto refuse = [&](const std::string& why) {
        lastError_ = why;
        log("update: the image cannot be attached: " + why);
        bundle_.clear();
        removeTree(mountPoint);
        return false;
    };
    // mkdir fails if the path exists, so extraction always starts in a new, empty folder; this
    // failure leaves the existing folder alone.
    if (::mkdir(mountPoint.c_str(), 0700) != 0) {
        lastError_ = "cannot make the mount point: " + std::string(std::strerror(errno));
        return false;
    }

    Reader reader;
    // Any compression filter libarchive knows, but only the tar format.
    archive_read_support_filter_all(reader.a);
    archive_read_support_format_tar(reader.a);
    if (archive_read_open_filename(reader.a, image.c_str(), 1 << 16) != ARCHIVE_OK)
        return refuse("cannot open the image: " + errorText(reader.a));

    Writer writer;
    // Absolute names are refused above: libarchive's guard against them
    // cannot be on, since every name is written below the mount point's
    // absolute path.
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_NO_OVERWRITE);

    // Names are compared after normalising, so "a/b" and "a/./b" are the same entry and the second
    // is refused; NO_OVERWRITE backs this on disk.
    std::map<std::string, bool> seen;
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.a, &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK) return refuse("the image is damaged: " + errorText(reader.a));

        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        const auto parts = components(name);
        if (!parts) return refuse("refused entry \"" + name + "\": it names a place outside the image");
        const std::string normal = join(*parts, 0);
        if (!seen.emplace(normal, true).second) return refuse("refused entry \"" + name + "\": it comes twice");
        if (archive_entry_hardlink(entry)) return refuse("refused entry \"" + name + "\": hard links are not allowed");

        Entry record;
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFREG) {
            record.kind = Entry::Kind::file;
        } else if (type == AE_IFDIR) {
            record.kind = Entry::Kind::directory;
        } else if (type == AE_IFLNK) {
            record.kind = Entry::Kind::link;
            const char* target = archive_entry_symlink(entry);
            record.target = target ? target : "";
            if (!linkStaysInside(*parts, record.target))
                return refuse("refused entry \"" + name + "\": its link leads out of its folder");
        } else {
            return refuse("refused entry \"" + name + "\": only files, folders and links are allowed");
        }
        // Files come out without write permission; folders keep theirs so
        // the image can be taken away again; no set-id or sticky bits.
        unsigned mode = archive_entry_perm(entry) & 0777;
        // A file stored as 04755 becomes 0755 after the mask and 0555 here; a folder stored as
        // 0555 becomes 0755.
        if (record.kind == Entry::Kind::file) mode &= ~0222u;
        if (record.kind == Entry::Kind::directory) mode |= 0700;
        record.mode = record.kind == Entry::Kind::link ? 0 : mode;

        EntryCopy out(entry);
        // The written name is absolute, under the mount point, and owner and group become this
        // user's.
        archive_entry_set_pathname(out.e, (mountPoint / normal).c_str());
        archive_entry_set_perm(out.e, mode);
        archive_entry_set_uid(out.e, ::getuid());
        archive_entry_set_gid(out.e, ::getgid());
        if (archive_write_header(writer.a, out.e) != ARCHIVE_OK)
            return refuse("refused entry \"" + name + "\": " + errorText(writer.a));

        if (record.kind == Entry::Kind::file) {
            crypto_hash_sha256_state state;
            crypto_hash_sha256_init(&state);
            long long size = 0;
            for (;;) {
                const void* block = nullptr;
                size_t length = 0;
                la_int64_t offset = 0;
                // Blocks must come in order and back to back: size tracks where the next one has
                // to start.
                const int got = archive_read_data_block(reader.a, &block, &length, &offset);
                if (got == ARCHIVE_EOF) break;
                if (got != ARCHIVE_OK) return refuse("the image is damaged: " + errorText(reader.a));
                // Sparse holes read as zeros: only whole, in-order data is
                // accepted, so the digest covers exactly the file's bytes.
                if (offset != size) return refuse("refused entry \"" + name + "\": sparse files are not allowed");
                if (archive_write_data_block(writer.a, block, length, offset) != ARCHIVE_OK)
                    return refuse("cannot write \"" + name + "\": " + errorText(writer.a));
                crypto_hash_sha256_update(&state, static_cast<const unsigned char*>(block), length);
                size += static_cast<long long>(length);
            }
            // A file with fewer or more bytes than its header states is refused.
            if (size != archive_entry_size(entry)) return refuse("the image is damaged: \"" + name + "\" is short");
            unsigned char digest[crypto_hash_sha256_BYTES];
            crypto_hash_sha256_final(&state, digest);
            record.sha256 = hex(digest, sizeof digest);
            record.size = size;
        }
        if (archive_write_finish_entry(writer.a) != ARCHIVE_OK)
            return refuse("cannot write \"" + name + "\": " + errorText(writer.a));
        // "Veyra.app/" itself is recorded under "".
        if ((*parts)[0] == bundleName) bundle_[join(*parts, 1)] = record;
    }
    if (archive_write_close(writer.a) != ARCHIVE_OK) return refuse("cannot finish the image: " + errorText(writer.a));
    // Nothing can be added or removed at the top of a mounted image.
    ::chmod(mountPoint.c_str(), 0555);
    return true;
}

// Clears the record first, so verifyCode fails until the next attach; true only when nothing is
// left at the mount point.
bool TarImageTools::detach(const fs::path& mountPoint) {
    std::lock_guard lock(mutex_);
    bundle_.clear();
    removeTree(mountPoint);
    std::error_code error;
    return !fs::exists(fs::symlink_status(mountPoint, error));
}

bool TarImageTools::copy(const fs::path& from, const fs::path& to) {
    // cp -a keeps modes and keeps links as links, which verifyCode compares; "--" keeps names
    // starting with "-" from being read as options.
    return runQuietly({"/bin/cp", "-a", "--", from.string(), to.string()});
}

// Compares a copied bundle with the last attach's record: each recorded entry must be there with
// the same kind, mode, size, digest or link target, and nothing else except folders that recorded
// paths lie inside.
bool TarImageTools::verifyCode(const fs::path& bundle) {
    std::lock_guard lock(mutex_);
    // Without a successful attach there is nothing to compare against, so the check fails.
    if (bundle_.empty()) return false;
    std::error_code error;
    const fs::file_status top = fs::symlink_status(bundle, error);
    if (error || !fs::is_directory(top)) return false;

    // Folders that only exist because the image named something inside them.
    std::map<std::string, bool> implied{{"", true}};
    // Every ancestor of a recorded path is implied: "Contents/MacOS/x" implies "Contents/MacOS"
    // and "Contents"; "" is added above for the bundle folder.
    for (const auto& [path, entry] : bundle_)
        for (fs::path parent = fs::path(path).parent_path(); !parent.empty(); parent = parent.parent_path())
            implied[parent.string()] = true;

    std::size_t matched = 0;
    const auto check = [&](const fs::path& path, const std::string& relative) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return false;
        const auto found = bundle_.find(relative);
        // An unrecorded path passes only as a folder some recorded path lies inside; any extra
        // file or link fails.
        if (found == bundle_.end()) return S_ISDIR(info.st_mode) && implied.count(relative) > 0;
        const Entry& want = found->second;
        // Counted here so the end can tell that no recorded entry is missing.
        ++matched;
        switch (want.kind) {
            case Entry::Kind::directory:
                return S_ISDIR(info.st_mode) && (info.st_mode & 07777) == want.mode;
            case Entry::Kind::link: {
                std::error_code linkError;
                // Only the link text is compared; the iterator does not follow links, so their
                // targets are not walked.
                return S_ISLNK(info.st_mode) && fs::read_symlink(path, linkError).string() == want.target && !linkError;
            }
            case Entry::Kind::file:
                // A digest that cannot be computed is an empty optional, which never equals the
                // recorded one.
                return S_ISREG(info.st_mode) && (info.st_mode & 07777) == want.mode && info.st_size == want.size &&
                       fileSha256(path) == want.sha256;
        }
        return false;
    };
    if (!check(bundle, "")) return false;
    for (auto it = fs::recursive_directory_iterator(bundle, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (!check(it->path(), it->path().lexically_relative(bundle).string())) return false;
    // A walk stopped by an error fails, and matched must equal the record's size: 10 recorded
    // entries with 9 found means one is missing.
    return !error && matched == bundle_.size();
}

std::string TarImageTools::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}
