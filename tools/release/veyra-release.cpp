// Makes Veyra's releases: the update image of a built bundle (a gzip tar
// archive holding Veyra.app), its Ed25519 signature in Base64, and the feed
// document that offers it. Keys are libsodium Ed25519 keys; the secret key
// file holds the 64-byte secret key in Base64 on one line, mode 0600, and
// never belongs in the source tree.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/update/UpdatePorts.h"
#include "app/update/Updater.h"
#include "platform/linux/update/LinuxUpdate.h"

namespace fs = std::filesystem;

namespace {

// Status 2 marks a wrong command line; main returns this for any unknown command or wrong argument
// count.
int usage() {
    std::cerr << "usage:\n"
                 "  veyra-release keygen SECRET_KEY_FILE        make a key pair; prints the public key\n"
                 "  veyra-release public-key SECRET_KEY_FILE    print the public key (VEYRA_UPDATE_KEY)\n"
                 "  veyra-release image BUNDLE OUT              make the update image of a built Veyra.app\n"
                 "  veyra-release sign SECRET_KEY_FILE FILE     write FILE.sig, the Base64 signature\n"
                 "  veyra-release feed VERSION IMAGE_URL SIGNATURE_URL   print the feed document\n"
                 "  veyra-release verify PUBLIC_KEY FILE SIGNATURE_FILE  check a signature as Veyra does\n"
                 "  veyra-release publish SECRET_KEY_FILE BUNDLE BASE_URL OUT_DIR\n"
                 "      image, signature and appcast.json of BUNDLE in OUT_DIR, to be served at BASE_URL\n";
    return 2;
}

// Status 1 marks a command that was understood but failed; the message goes to standard error with
// the tool's name.
int fail(const std::string& message) {
    std::cerr << "veyra-release: " << message << '\n';
    return 1;
}

// Only the first line is read. The Base64 text is wiped as soon as it is decoded, whatever the
// outcome, and a decoded key of any length other than crypto_sign_SECRETKEYBYTES gives nothing.
// Callers wipe the returned bytes once they are done with them.
std::optional<std::vector<unsigned char>> readSecretKey(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    const auto bytes = UpdateCrypto::decodeBase64(text);
    sodium_memzero(text.data(), text.size());
    if (!bytes || bytes->size() != crypto_sign_SECRETKEYBYTES) return std::nullopt;
    return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

// A libsodium Ed25519 secret key carries its public key in its last 32 bytes;
// crypto_sign_ed25519_sk_to_pk takes them from there, so no separate public key file is needed.
std::string publicKeyOf(const std::vector<unsigned char>& secret) {
    std::vector<std::uint8_t> pk(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_ed25519_sk_to_pk(pk.data(), secret.data());
    return UpdateCrypto::encodeBase64(pk);
}

// O_EXCL makes the call fail when the file exists, so an earlier key is never overwritten; mode
// 0600 applies at creation. The secret key's bytes and Base64 text are wiped right after the
// write, before the outcome is checked, and the public key is printed only once the write and the
// close both succeeded.
int keygen(const fs::path& file) {
    std::vector<unsigned char> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(pk.data(), sk.data());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + file.string() + ": " + std::strerror(errno));
    std::string text = UpdateCrypto::encodeBase64(std::vector<std::uint8_t>(sk.begin(), sk.end())) + "\n";
    // A short write counts as failure, as much as an error does.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    sodium_memzero(text.data(), text.size());
    sodium_memzero(sk.data(), sk.size());
    if (::close(fd) != 0 || !written) return fail("cannot write " + file.string());
    std::cout << UpdateCrypto::encodeBase64(std::vector<std::uint8_t>(pk.begin(), pk.end())) << '\n';
    return 0;
}

// Adds one path as an archive entry under the given name. lstat rather than stat keeps links as
// links instead of following them. Owner and group are set to root with ids 0, so the image
// carries none of the builder's accounts, and the mode is masked to 0777, which drops the set-id
// and sticky bits.
bool addEntry(archive* out, const fs::path& path, const std::string& name, std::string& error) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_perm(entry, info.st_mode & 0777);
    archive_entry_set_mtime(entry, info.st_mtime, 0);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    archive_entry_set_uname(entry, "root");
    archive_entry_set_gname(entry, "root");
    std::string target;
    if (S_ISDIR(info.st_mode)) {
        archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (S_ISLNK(info.st_mode)) {
        target = fs::read_symlink(path).string();
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, target.c_str());
    } else if (S_ISREG(info.st_mode)) {
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, info.st_size);
    } else {
        archive_entry_free(entry);
        error = path.string() + ": only files, folders and links can go into an image";
        return false;
    }
    bool ok = archive_write_header(out, entry) == ARCHIVE_OK;
    archive_entry_free(entry);
    // A regular file's data follows its header in 64 KiB reads; a short write to the archive ends
    // the loop.
    if (ok && S_ISREG(info.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buffer(1 << 16);
        while (ok && in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize got = in.gcount();
            if (got > 0) ok = archive_write_data(out, buffer.data(), static_cast<size_t>(got)) == got;
        }
        // End of file sets only the fail and eof bits; bad marks a real read error.
        ok = ok && !in.bad();
    }
    // libarchive's message is used when it has one; otherwise the failure is taken to be on the
    // reading side.
    if (!ok) error = path.string() + ": " + (archive_error_string(out) ? archive_error_string(out) : "cannot be read");
    return ok;
}

// Writes the bundle as a gzip pax tar archive whose top entry is Veyra.app, with every path under
// the bundle below it.
int image(const fs::path& bundle, const fs::path& outFile) {
    if (!fs::is_directory(bundle) || !fs::exists(bundle / "Info.plist"))
        return fail(bundle.string() + " is not a bundle with an Info.plist");
    std::vector<fs::path> paths;
    // recursive_directory_iterator does not descend into linked folders by default, so links
    // inside the bundle are listed once and stored as links.
    for (const auto& item : fs::recursive_directory_iterator(bundle)) paths.push_back(item.path());
    // Sorting makes the entry order independent of directory listing order; since paths compare
    // element by element, each folder sorts before its own contents.
    std::sort(paths.begin(), paths.end());
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    if (archive_write_open_filename(out, outFile.c_str()) != ARCHIVE_OK) {
        const std::string why = archive_error_string(out);
        archive_write_free(out);
        return fail("cannot write " + outFile.string() + ": " + why);
    }
    std::string error;
    bool ok = addEntry(out, bundle, "Veyra.app", error);
    for (const fs::path& path : paths) {
        if (!ok) break;
        ok = addEntry(out, path, "Veyra.app/" + path.lexically_relative(bundle).string(), error);
    }
    // Close is evaluated first so the archive is closed even after a failed entry; the
    // half-written file is then removed.
    ok = archive_write_close(out) == ARCHIVE_OK && ok;
    archive_write_free(out);
    if (!ok) {
        fs::remove(outFile);
        return fail(error.empty() ? "cannot write " + outFile.string() : error);
    }
    return 0;
}

// Reads the whole file into memory and signs it with a detached Ed25519 signature of
// crypto_sign_BYTES bytes, in Base64. Nothing when the file cannot be opened.
std::optional<std::string> signFile(const std::vector<unsigned char>& secret, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, bytes.data(), bytes.size(), secret.data());
    return UpdateCrypto::encodeBase64(signature);
}

int sign(const fs::path& keyFile, const fs::path& file, fs::path sigFile = {}) {
    auto secret = readSecretKey(keyFile);
    if (!secret) return fail(keyFile.string() + " does not hold a secret key");
    const auto signature = signFile(*secret, file);
    // The secret is wiped right after signing, before any later failure could return with it still
    // in memory.
    sodium_memzero(secret->data(), secret->size());
    if (!signature) return fail("cannot read " + file.string());
    // Without an explicit path the signature goes next to the file as FILE.sig, the name publish's
    // feed points at.
    if (sigFile.empty()) sigFile = file.string() + ".sig";
    std::ofstream(sigFile) << *signature << '\n';
    std::cout << *signature << '\n';
    return 0;
}

// A two-space indented JSON object; the image's address goes under the key "dmg".
std::string feed(const std::string& version, const std::string& imageURL, const std::string& signatureURL) {
    return nlohmann::json{{"version", version}, {"dmg", imageURL}, {"signature", signatureURL}}.dump(2) + "\n";
}

// The version comes from the bundle's CFBundleShortVersionString. The image is named
// Veyra-VERSION.tar.gz in OUT_DIR, signed next to it, and the feed offers both under BASE_URL,
// whose trailing slash is added when missing so the names can be appended.
int publish(const fs::path& keyFile, const fs::path& bundle, std::string base, const fs::path& outDir) {
    const BundleInfo info = readBundleInfo(bundle);
    if (!info.version) return fail(bundle.string() + " has no CFBundleShortVersionString");
    if (base.rfind("https://", 0) != 0) return fail("the address must be https");
    if (!base.empty() && base.back() != '/') base += '/';
    fs::create_directories(outDir);
    const std::string name = "Veyra-" + *info.version + ".tar.gz";
    // Each step returns its own status, so a failed image stops before signing and neither step
    // writes the feed.
    if (int status = image(bundle, outDir / name)) return status;
    if (int status = sign(keyFile, outDir / name)) return status;
    std::ofstream(outDir / "appcast.json") << feed(*info.version, base + name, base + name + ".sig");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // libsodium must be initialised before any of its calls, the memory wiping included.
    if (sodium_init() < 0) return fail("libsodium cannot start");
    // Commands are matched by name and exact argument count; anything else ends in usage.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
    if (args.size() == 2 && args[0] == "public-key") {
        auto secret = readSecretKey(args[1]);
        if (!secret) return fail(args[1] + " does not hold a secret key");
        std::cout << publicKeyOf(*secret) << '\n';
        sodium_memzero(secret->data(), secret->size());
        return 0;
    }
    if (args.size() == 3 && args[0] == "image") return image(args[1], args[2]);
    if (args.size() == 3 && args[0] == "sign") return sign(args[1], args[2]);
    if (args.size() == 4 && args[0] == "feed") {
        std::cout << feed(args[1], args[2], args[3]);
        return 0;
    }
    // The arguments are PUBLIC_KEY FILE SIGNATURE_FILE; the signature file's whole text, trailing
    // newline included, goes to the application's own check with the file path and the key, and a
    // returned message means failure.
    if (args.size() == 4 && args[0] == "verify") {
        // The same verification the application runs before it installs.
        std::ifstream in(args[3]);
        std::ostringstream text;
        text << in.rdbuf();
        const auto failure = Updater::verifySignature(args[2], text.str(), args[1]);
        if (failure) return fail(*failure);
        std::cout << "valid\n";
        return 0;
    }
    if (args.size() == 5 && args[0] == "publish") return publish(args[1], args[2], args[3], args[4]);
    return usage();
}
