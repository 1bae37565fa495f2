// The tar image as the disk image: what attaching lets in, what it refuses
// (nothing may land outside the mount point), and the check that a copy is
// exactly what the image held.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/linux/update/LinuxUpdate.h"
#include "tests/update/UpdateFakes.h"

namespace fs = std::filesystem;
using namespace UpdateTest;

namespace {

// One archive entry to write: `content` is a regular file's bytes, or for 'l' and 'h' the name the
// link points to; `mode` becomes the entry's permission bits.
struct TarEntry {
    std::string name;
    char kind = 'f';      // f file, d folder, l link, h hard link, c character device, p FIFO
    std::string content;  // a file's bytes, a link's target
    unsigned mode = 0644;
};

// Writes `entries` in the given order into a pax tar at `file`, gzip-compressed unless `gzip` is
// false. Names are stored exactly as given, which is how the tests put "../", absolute names and
// duplicate names into an archive. The ASSERTs inside return only from this helper, not from the
// calling test.
void writeTar(const fs::path& file, const std::vector<TarEntry>& entries, bool gzip = true) {
    archive* out = archive_write_new();
    if (gzip) archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    ASSERT_EQ(archive_write_open_filename(out, file.c_str()), ARCHIVE_OK);
    for (const TarEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case 'f':
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case 'd':
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case 'l':
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            // A hard link is written as a regular-file entry naming an earlier entry; it carries
            // no data of its own.
            case 'h':
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case 'c':
                archive_entry_set_filetype(entry, AE_IFCHR);
                // A fixed device number; the tests only need the entry to have the
                // character-device type.
                archive_entry_set_rdevmajor(entry, 1);
                archive_entry_set_rdevminor(entry, 3);
                break;
            case 'p':
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << e.name;
        if (e.kind == 'f' && !e.content.empty()) archive_write_data(out, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the gzip stream and the archive's closing blocks; RefusesDamagedImages cuts
    // images short of these.
    archive_write_close(out);
    archive_write_free(out);
}

// A well-formed bundle: the folders Veyra.app, bin and Resources, a plist for version 2.0, a
// runnable script, a 200000-byte resource spanning many tar blocks, and two relative links that
// stay inside the bundle, one climbing to bin through "..". Cases append their extra entries after
// these.
std::vector<TarEntry> goodBundle() {
    return {
        {"Veyra.app", 'd', "", 0755},
        {"Veyra.app/Info.plist", 'f', infoPlist("dev.veyra.app", "2.0"), 0644},
        {"Veyra.app/bin", 'd', "", 0755},
        {"Veyra.app/bin/veyra", 'f', "#!/bin/sh\nexit 0\n", 0755},
        {"Veyra.app/Resources", 'd', "", 0755},
        {"Veyra.app/Resources/model.onnx", 'f', std::string(200000, 'w'), 0644},
        {"Veyra.app/Resources/current", 'l', "model.onnx", 0777},
        {"Veyra.app/Resources/up", 'l', "../bin/veyra", 0777},
    };
}

// Each test gets a fresh temporary root; `mount` is a path under it that attach is expected to
// create and that detach or a refusal must leave absent.
class TarImage : public ::testing::Test {
protected:
    void SetUp() override {
        root = makeTemporaryFolder("veyra-tar");
        ASSERT_FALSE(root.empty());
        // Not created here, so a test can check that a refused image leaves nothing at this path.
        mount = root / "VeyraMount-1";
    }
    void TearDown() override { removeTree(root); }
    // Every path under root except the image file and the mount point.
    std::vector<std::string> outside() {
        // The listing is not recursive: only names directly under root count, which is where an
        // entry escaping the mount point by one level would appear.
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(root))
            if (e.path() != image && e.path() != mount) found.push_back(e.path().filename().string());
        return found;
    }

    // `image` is set by each test before outside() is used; while it is empty no path compares
    // equal to it.
    fs::path root, mount, image;
    TarImageTools tools;
};

// Attaches the good bundle read-only, then checks that copy followed by verifyCode accepts an
// unchanged copy and refuses each kind of change to files, folders, modes and links.
TEST_F(TarImage, AttachesABundleReadOnlyAndAcceptsOnlyAnExactCopy) {
    image = root / "good.tar.gz";
    writeTar(image, goodBundle());
    ASSERT_TRUE(tools.attach(image, mount)) << tools.lastError();
    EXPECT_EQ(readBundleInfo(mount / "Veyra.app").version, "2.0");
    EXPECT_EQ(fs::read_symlink(mount / "Veyra.app/Resources/up"), "../bin/veyra");
    struct stat info {};
    ASSERT_EQ(::stat((mount / "Veyra.app/bin/veyra").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0555u) << "files come out without write permission";
    ASSERT_EQ(::stat(mount.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0555u);

    struct Case {
        const char* name;
        std::function<void(const fs::path& copy)> change;
        bool valid;
    };
    const std::vector<Case> cases{
        {"an exact copy", [](const fs::path&) {}, true},
        {"one byte changed",
         [](const fs::path& c) {
             // The copy keeps the image's read-only mode, so owner write is added first; without
             // it the fstream would not open and nothing would change.
             fs::permissions(c / "Resources/model.onnx", fs::perms::owner_write, fs::perm_options::add);
             std::fstream f(c / "Resources/model.onnx", std::ios::in | std::ios::out | std::ios::binary);
             // Offset 1000 lies inside the 200000-byte model, so the size stays the same and only
             // one byte of content differs.
             f.seekp(1000);
             f.put('x');
         },
         false},
        {"a file added", [](const fs::path& c) { std::ofstream(c / "bin/extra") << "x"; }, false},
        {"a folder added", [](const fs::path& c) { fs::create_directory(c / "Resources/more"); }, false},
        {"a file missing", [](const fs::path& c) { fs::remove(c / "Resources/current"); }, false},
        {"a mode changed", [](const fs::path& c) { fs::permissions(c / "bin/veyra", fs::perms(0500)); }, false},
        {"a link retargeted",
         [](const fs::path& c) {
             fs::remove(c / "Resources/current");
             fs::create_symlink("../Info.plist", c / "Resources/current");
         },
         false},
        {"a link made a file",
         [](const fs::path& c) {
             fs::remove(c / "Resources/current");
             std::ofstream(c / "Resources/current") << "weights";
         },
         false},
    };
    for (const Case& c : cases) {
        // The same destination for every case; removeTree clears the previous case's copy so each
        // case starts from a fresh copy of the image.
        const fs::path copy = root / "incoming.app";
        removeTree(copy);
        ASSERT_TRUE(tools.copy(mount / "Veyra.app", copy)) << c.name;
        c.change(copy);
        EXPECT_EQ(tools.verifyCode(copy), c.valid) << c.name;
    }
    EXPECT_TRUE(tools.detach(mount));
    EXPECT_FALSE(fs::exists(mount));
    // After detach there is nothing attached to compare with, so even the copy left by the last
    // case must be refused.
    EXPECT_FALSE(tools.verifyCode(root / "incoming.app")) << "nothing attached, nothing to compare with";
}

// Each case adds entries to the good bundle; attach must refuse the whole image, set lastError,
// leave no mount point and write nothing beside it, above root or in the temporary folder.
TEST_F(TarImage, RefusesEveryEntryThatCouldLandOutsideOrIsNoPlainFile) {
    struct Case {
        const char* name;
        std::vector<TarEntry> extra;
    };
    // In "a link out of the bundle", "../../Other" from Veyra.app/bin reaches the image's own
    // Other folder, inside the mount point yet outside the bundle. In "a file written through a
    // link", bin/dir points at bin itself. "the same name twice" repeats bin/veyra with other
    // content.
    const std::vector<Case> cases{
        {"../ at the start", {{"../escaped", 'f', "x"}}},
        {"../ inside", {{"Veyra.app/bin/../../../escaped", 'f', "x"}}},
        {"an absolute name", {{(fs::temp_directory_path() / "veyra-escaped").string(), 'f', "x"}}},
        {"an absolute link", {{"Veyra.app/bin/passwd", 'l', "/etc/passwd"}}},
        {"a link climbing out", {{"Veyra.app/bin/out", 'l', "../../escaped"}}},
        {"a link out of the bundle, inside the image", {{"Other", 'd', ""}, {"Veyra.app/bin/o", 'l', "../../Other"}}},
        {"a file written through a link", {{"Veyra.app/bin/dir", 'l', "."}, {"Veyra.app/bin/dir/veyra2", 'f', "x"}}},
        {"a hard link", {{"Veyra.app/bin/again", 'h', "Veyra.app/bin/veyra"}}},
        {"a character device", {{"Veyra.app/null", 'c', ""}}},
        {"a FIFO", {{"Veyra.app/fifo", 'p', ""}}},
        {"the same name twice", {{"Veyra.app/bin/veyra", 'f', "#!/bin/sh\nrm -rf ~\n", 0755}}},
    };
    for (const Case& c : cases) {
        image = root / "bad.tar.gz";
        std::vector<TarEntry> entries = goodBundle();
        // The extra entries come after a complete bundle, so a refusal cannot be caused by the
        // bundle being incomplete.
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        writeTar(image, entries);
        EXPECT_FALSE(tools.attach(image, mount)) << c.name;
        EXPECT_FALSE(tools.lastError().empty()) << c.name;
        EXPECT_FALSE(fs::exists(mount)) << c.name << ": a refused image leaves no mount point";
        EXPECT_EQ(outside(), std::vector<std::string>{}) << c.name;
        EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "veyra-escaped")) << c.name;
        // outside() lists root only; this checks the level above root as well.
        EXPECT_FALSE(fs::exists(root.parent_path() / "escaped")) << c.name;
        fs::remove(image);
    }
}

// Each damaged form of the good image must be refused and must leave no mount point.
TEST_F(TarImage, RefusesDamagedImages) {
    const fs::path good = root / "good.tar.gz";
    writeTar(good, goodBundle());
    // The size of the compressed good image, used to cut it in half or just short of its end.
    const auto size = fs::file_size(good);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases{
        {"cut in half",
         [&](const fs::path& p) {
             fs::copy_file(good, p);
             fs::resize_file(p, size / 2);
         }},
        {"cut just before its end",
         [&](const fs::path& p) {
             fs::copy_file(good, p);
             // A gzip stream ends with an 8-byte trailer of checksum and length, so this removes
             // just that and leaves the archive data nearly whole; the image must still be
             // refused.
             fs::resize_file(p, size - 8);
         }},
        {"not an archive", [](const fs::path& p) { std::ofstream(p) << "<html>Not Found</html>"; }},
        {"empty", [](const fs::path& p) { std::ofstream{p}; }},
        {"a plain tar cut inside a file",
         [&](const fs::path& p) {
             // An uncompressed tar has no checksum over the stream; 4096 + 512 * 3 is 5632 bytes,
             // eleven 512-byte blocks, far too few to hold the 200000-byte model, so the cut falls
             // before the archive's end.
             writeTar(p, goodBundle(), false);
             fs::resize_file(p, 4096 + 512 * 3);
         }},
    };
    for (const Case& c : cases) {
        image = root / "damaged.tar";
        c.make(image);
        EXPECT_FALSE(tools.attach(image, mount)) << c.name;
        EXPECT_FALSE(fs::exists(mount)) << c.name;
        fs::remove(image);
    }
}

}  // namespace
