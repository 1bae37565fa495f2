/*
 * Test helpers shared by the updater tests: builders for an Info.plist and a minimal bundle, a
 * snapshot that turns a folder tree into comparable text, a temporary-folder maker, and fakes for
 * the UpdateHttp and UpdateTools ports. FakeHttp answers from a map keyed by URL and records every
 * request under a mutex, so the updater's background work and the test thread can both reach it.
 * FakeTools lets a plain folder stand in for the image and records the order of its calls, which
 * tests compare with expected lists. A snapshot taken before and after an operation tells whether
 * a bundle changed at all.
 */
#pragma once

// Fakes behind the updater's ports, and a temporary folder F holding an
// installed Veyra.app, for the tests of the updater's rules.

#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/update/UpdatePorts.h"

namespace UpdateTest {

// An empty identifier or version leaves its key out of the dict, which is how tests build a bundle
// without an identifier or a version.
inline std::string infoPlist(const std::string& identifier, const std::string& version) {
    std::string dict;
    if (!identifier.empty()) dict += "<key>CFBundleIdentifier</key><string>" + identifier + "</string>";
    if (!version.empty()) dict += "<key>CFBundleShortVersionString</key><string>" + version + "</string>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dict + "</dict></plist>\n";
}

// A bundle folder with a program, a resource and an Info.plist.
inline void makeBundle(const std::filesystem::path& app, const std::string& identifier, const std::string& version,
                       const std::string& program = "#!/bin/sh\nexit 0\n") {
    // Creates folders as needed but truncates and rewrites the three files, so calling it over an
    // existing bundle replaces their content.
    std::filesystem::create_directories(app / "bin");
    std::filesystem::create_directories(app / "Resources");
    std::ofstream(app / "bin/veyra") << program;
    std::filesystem::permissions(app / "bin/veyra", std::filesystem::perms(0755));
    // The resource holds the version, so bundles of different versions also differ in content, not
    // only in Info.plist.
    std::ofstream(app / "Resources/model.onnx") << "weights " << version;
    std::ofstream(app / "Info.plist") << infoPlist(identifier, version);
}

// Every path under `root` with its kind, mode and the SHA-256 of its
// content, to tell whether a bundle changed at all. `writeBits` false leaves
// out the write permissions, which a bundle loses on its way through an
// image.
inline std::string snapshot(const std::filesystem::path& root, bool writeBits = true) {
    std::ostringstream out;
    // A missing root gives "(absent)", so a removed bundle never compares equal to an existing
    // one.
    if (!std::filesystem::exists(root)) return "(absent)";
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) paths.push_back(e.path());
    // Sorting fixes the order that directory iteration leaves unspecified, so equal trees always
    // give equal text.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        // symlink_status describes a link itself rather than its target, so a link is recorded by
        // the name it points to and never followed.
        const auto status = std::filesystem::symlink_status(p);
        auto mode = static_cast<unsigned>(status.permissions());
        // With `writeBits` false, 0755 becomes 0555 and 0644 becomes 0444, matching what comes out
        // of an image.
        if (!writeBits) mode &= ~0222u;
        // Each line holds the relative path, the numeric file type, the mode in octal, then a hex
        // SHA-256 for a file or the target for a link; a folder's line ends after its mode.
        out << p.lexically_relative(root).string() << ' ' << static_cast<int>(status.type()) << ' ' << std::oct << mode
            << std::dec << ' ';
        if (std::filesystem::is_regular_file(status)) {
            std::ifstream in(p, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            const std::string content = bytes.str();
            unsigned char digest[crypto_hash_sha256_BYTES];
            crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
            // High nibble then low nibble of each byte, giving 64 hex characters per file.
            for (unsigned char b : digest) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
        } else if (std::filesystem::is_symlink(status)) {
            out << std::filesystem::read_symlink(p).string();
        }
        out << '\n';
    }
    return out.str();
}

inline std::filesystem::path makeTemporaryFolder(const char* prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp creates the folder and replaces the trailing XXXXXX in place; on failure the empty
    // path is returned, which callers ASSERT against.
    if (!mkdtemp(name.data())) return {};
    return name;
}

class FakeHttp : public UpdateHttp {
public:
    struct Answer {
        long status = 200;
        std::string body;
        std::string error;  // a transport error when not empty
    };
    // Keyed by the exact URL; a URL with no entry fails as an unresolved host.
    std::map<std::string, Answer> answers;
    std::vector<std::string> requests;
    std::vector<std::vector<std::string>> headers;
    std::vector<std::chrono::seconds> timeouts;
    // Fractions that download reports, in order, before writing the body; the install test expects
    // 0.25 right after the updater's own 0.
    std::vector<double> progressSent{0.25, 0.5, 1.0};
    std::mutex mutex;

    // Records URL, headers and timeout, then returns the transport error if one is set, otherwise
    // the status and body; unlike download it returns any status, 404 included, as a response.
    Result get(const std::string& url, std::chrono::seconds timeout, const std::vector<std::string>& h) override {
        std::lock_guard lock(mutex);
        requests.push_back(url);
        headers.push_back(h);
        timeouts.push_back(timeout);
        Result result;
        const auto found = answers.find(url);
        if (found == answers.end()) {
            result.error = "Could not resolve host";
        } else if (!found->second.error.empty()) {
            result.error = found->second.error;
        } else {
            result.response = Response{found->second.status, found->second.body};
        }
        return result;
    }
    std::optional<std::string> download(const std::string& url, const std::filesystem::path& destination,
                                        std::chrono::seconds timeout,
                                        const std::function<void(double)>& progress) override {
        // The answer is copied under the lock and the lock is released before progress runs, so a
        // progress callback that calls count() does not block on the mutex.
        Answer answer;
        {
            std::lock_guard lock(mutex);
            requests.push_back(url);
            // Downloads record URL and timeout but no headers, so `headers` lines up only with get
            // calls.
            timeouts.push_back(timeout);
            const auto found = answers.find(url);
            if (found == answers.end()) return std::string("Could not resolve host");
            answer = found->second;
        }
        if (!answer.error.empty()) return answer.error;
        // Any status but 200 fails with a fixed message before progress is reported or a file is
        // written.
        if (answer.status != 200) return std::string("The download failed.");
        for (double f : progressSent) progress(f);
        std::ofstream(destination, std::ios::binary) << answer.body;
        return std::nullopt;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

// The image is a folder here; attaching copies it to the mount point.
class FakeTools : public UpdateTools {
public:
    std::filesystem::path imageFolder;
    // Flags that make attach or copy fail, or verifyCode reject; every call is logged in `calls`
    // first, even a failing one, and verifyCode is logged as "codesign".
    bool attachWorks = true, copyWorks = true, codeValid = true;
    std::vector<std::string> calls;
    std::filesystem::path mounted;

    bool attach(const std::filesystem::path&, const std::filesystem::path& mountPoint) override {
        calls.push_back("attach");
        if (!attachWorks) return false;
        // Recursive copy creates mountPoint as a copy of imageFolder; the image path argument is
        // ignored.
        std::filesystem::copy(imageFolder, mountPoint, std::filesystem::copy_options::recursive);
        mounted = mountPoint;
        return true;
    }
    bool detach(const std::filesystem::path& mountPoint) override {
        calls.push_back("detach");
        // remove_all also succeeds on an absent path, so detach reports success every time.
        std::filesystem::remove_all(mountPoint);
        return true;
    }
    bool copy(const std::filesystem::path& from, const std::filesystem::path& to) override {
        calls.push_back("copy");
        if (!copyWorks) return false;
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
        return true;
    }
    bool verifyCode(const std::filesystem::path&) override {
        calls.push_back("codesign");
        return codeValid;
    }
};

}  // namespace UpdateTest
