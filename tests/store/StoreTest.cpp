/*
 * Tests Store's paths and its face file. Every path hangs off the home given to useHome. Loading a
 * missing or malformed file gives empty Faces and never writes. A save produces a 0600 file inside
 * 0700 folders and leaves no temporary file behind. Embeddings come back bit for bit, the older
 * layout is migrated on load, and every failing save keeps the old file as it was. Changes to
 * process-wide limits or identity run in a forked child through inChild, which sends its report
 * back over a pipe.
 */
#include "app/store/Store.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/store/TempHome.h"

namespace {

using StoreTest = TempHome;

// A one-value embedding is enough for equality checks.
Embedding view(float value) { return {value}; }

// Positions follow the Faces constructor: primary, alternate, looks, learned, confirmed. Learned
// is left as nullopt, so the saved file carries no "learned" key.
Faces enrolled() {
    return {{view(0.5f), view(0.25f)},
            {},
            std::vector<Look>{{*Uuid::parse("0A1B2C3D-4E5F-4061-8899-AABBCCDDEEFF"), "Glasses", {view(0.75f)}}},
            std::nullopt,
            std::vector<Embedding>{view(-0.5f)}};
}

// Runs `body` in a child process, where limits and identities can change
// without touching the test process, and returns what it reported.
std::string inChild(const std::function<std::string()>& body) {
    // pipe[0] is the read end and pipe[1] the write end.
    int pipe[2];
    if (::pipe(pipe) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        // The child runs the body and writes its report. _exit then ends it without running atexit
        // handlers or the child's copy of gtest's teardown.
        const std::string report = body();
        [[maybe_unused]] const ssize_t written = ::write(pipe[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string report;
    char buffer[512];
    // Reading until end of file collects a report of any length, in 512-byte pieces.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return report;
}

// Turns a save result into text so it can cross the pipe; success reads as "saved".
std::string describe(const std::optional<VeyraError>& error) { return error ? error->description() : "saved"; }

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    // Sorting makes the comparisons independent of the order the directory is listed in.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(StoreTest, EveryPathHangsOffTheHomeFolder) {
    EXPECT_EQ(Store::home(), home);
    EXPECT_EQ(Store::dir(), home / ".local/share/veyra");
    EXPECT_EQ(Store::facesURL(), home / ".local/share/veyra/faces.json");
    EXPECT_EQ(Store::socketPath(), home / ".local/share/veyra/agent.sock");
    EXPECT_EQ(Store::logURL(), home / ".local/state/veyra/Veyra.log");
    EXPECT_EQ(Store::settingsURL(), home / ".config/veyra/settings.json");
}

TEST_F(StoreTest, NoFileReadsAsNoFaces) {
    const Faces faces = Store::loadFaces();
    EXPECT_EQ(faces, Faces{});
    EXPECT_TRUE(faces.base().empty());
    EXPECT_TRUE(faces.all().empty());
    // Loading creates nothing, not even the data folder.
    EXPECT_FALSE(std::filesystem::exists(Store::dir())) << "a load creates nothing";
}

TEST_F(StoreTest, SavedFacesLoadBackInAPrivateFileAndFolder) {
    // With umask 022 a plain create would give 0644 files and 0755 folders. The 0600 and 0700
    // expected below therefore come from the save itself.
    const mode_t umask = ::umask(022);
    const std::optional<VeyraError> error = Store::saveFaces(enrolled());
    ::umask(umask);
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(Store::loadFaces(), enrolled());
    EXPECT_EQ(mode(Store::facesURL()), 0600u);
    for (const char* folder : {".local", ".local/share", ".local/share/veyra"})
        EXPECT_EQ(mode(home / folder), 0700u) << folder;
    // Only faces.json is left, so any temporary file used during the save has been removed.
    EXPECT_EQ(namesIn(Store::dir()), std::vector<std::string>{"faces.json"}) << "no temporary file is left";
    EXPECT_EQ(read(Store::facesURL()).find("learned"), std::string::npos) << "no learned views, no key";
}

TEST_F(StoreTest, ASaveNarrowsAWiderOlderFileTo0600) {
    write(Store::facesURL(), R"({"primary":[],"alternate":[],"looks":[]})");
    // The older file is widened to 0644 first, so the save must narrow it back.
    std::filesystem::permissions(Store::facesURL(), std::filesystem::perms(0644));
    ASSERT_FALSE(Store::saveFaces(enrolled()));
    EXPECT_EQ(mode(Store::facesURL()), 0600u);
}

TEST_F(StoreTest, RealEmbeddingsComeBackBitForBit) {
    // The fixed seed makes any failing value reproducible from run to run.
    std::mt19937 random(20261206);
    std::normal_distribution<float> normal;
    const auto unitView = [&] {
        Embedding embedding(512);
        double length = 0;
        for (float& value : embedding) {
            value = normal(random);
            length += double(value) * value;
        }
        // Dividing by the Euclidean length, summed in double, gives unit-length views of 512
        // values each.
        for (float& value : embedding) value = float(value / std::sqrt(length));
        return embedding;
    };
    std::vector<Embedding> views;
    for (int i = 0; i < 8; ++i) views.push_back(unitView());
    // Values a model rarely gives but a file must still carry exactly.
    const float extremes[] = {std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::denorm_min(),
                              1.0e-39f,
                              std::numeric_limits<float>::min(),
                              std::nextafter(std::numeric_limits<float>::min(), 0.0f),
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::epsilon(),
                              std::nextafter(1.0f, 0.0f),
                              std::nextafter(1.0f, 2.0f),
                              -0.0f,
                              0.0f,
                              16777217.0f,
                              1.0e20f,
                              123456792.0f,
                              0.33333334f};
    // Spreads the 16 extremes over the 8 views. i % 8 picks the view and i * 7 % 512 the index;
    // for example, i = 9 lands in view 1 at index 63.
    for (std::size_t i = 0; i < std::size(extremes); ++i) views[i % views.size()][i * 7 % 512] = extremes[i];

    const Faces faces{{views[0], views[1]},
                      {},
                      std::vector<Look>{{Uuid::random(), "Glasses", {views[2], views[3]}}},
                      std::vector<Embedding>{views[4], views[5]},
                      std::vector<Embedding>{views[6], views[7]}};
    ASSERT_FALSE(Store::saveFaces(faces));
    const Faces loaded = Store::loadFaces();
    // all() flattens every group into one list, so the comparison covers primary, looks, learned
    // and confirmed alike.
    const std::vector<Embedding> saved = faces.all(), back = loaded.all();
    ASSERT_EQ(back.size(), saved.size());
    for (std::size_t v = 0; v < saved.size(); ++v) {
        ASSERT_EQ(back[v].size(), saved[v].size());
        for (std::size_t i = 0; i < saved[v].size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(back[v][i]), std::bit_cast<std::uint32_t>(saved[v][i]))
                << "view " << v << " value " << i << ": " << saved[v][i];
    }
    // The look's random id must survive the round trip as well.
    EXPECT_EQ(loaded.looks->front().id, faces.looks->front().id);
}

// In the older layout, a non-empty alternate list becomes one look named "Alternate look", and
// alternate is emptied. Learned and confirmed are carried over unchanged.
TEST_F(StoreTest, TheOlderLayoutIsMigratedOnceAndRewritten) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<Look> looks;  // ids are new and random: compared without them
    };
    const std::vector<Case> cases = {
        {"a second appearance becomes a look",
         R"({"primary":[[0.5]],"alternate":[[0.25],[0.125]],"learned":[[1]],"confirmed":[[-1]]})",
         {{Uuid(), "Alternate look", {view(0.25f), view(0.125f)}}}},
        {"no second appearance gives no looks",
         R"({"primary":[[0.5]],"alternate":[],"learned":[[1]],"confirmed":[[-1]]})",
         {}},
    };
    for (const Case& c : cases) {
        write(Store::facesURL(), c.file);
        const Faces faces = Store::loadFaces();
        // looks is present after migration even when it holds no looks at all.
        ASSERT_TRUE(faces.looks) << c.name;
        ASSERT_EQ(faces.looks->size(), c.looks.size()) << c.name;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            EXPECT_EQ((*faces.looks)[i].name, c.looks[i].name) << c.name;
            EXPECT_EQ((*faces.looks)[i].embeddings, c.looks[i].embeddings) << c.name;
        }
        EXPECT_TRUE(faces.alternate.empty()) << c.name;
        EXPECT_EQ(faces.primary, std::vector<Embedding>{view(0.5f)}) << c.name;
        EXPECT_EQ(faces.learned, std::vector<Embedding>{view(1)}) << c.name;
        EXPECT_EQ(faces.confirmed, std::vector<Embedding>{view(-1)}) << c.name;

        // The load rewrote the file in the new layout, so a second load has nothing left to
        // migrate.
        EXPECT_EQ(Faces::decode(read(Store::facesURL())), faces) << c.name << ": the file is in the new layout";
        EXPECT_EQ(Store::loadFaces(), faces) << c.name << ": a second load migrates nothing";
        EXPECT_EQ(mode(Store::facesURL()), 0600u) << c.name;
    }
}

TEST_F(StoreTest, AMalformedFileReadsAsNoFacesAndIsLeftAsItIs) {
    // Each text must load as Faces{} and stay byte for byte as written. This includes a primary
    // list with no alternate and no looks, which is not taken as the older layout.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"truncated", R"({"primary":[[0.5,0.25]],"alternate":[[0.1)"},
        {"not JSON", "\x89PNG\r\n\x1a\n"},
        {"wrong types", R"({"primary":{"a":1},"alternate":[]})"},
        {"missing alternate, older layout otherwise", R"({"primary":[[0.5]]})"},
        {"a look without embeddings",
         R"({"primary":[[0.5]],"alternate":[],"looks":[{"id":"0A1B2C3D-4E5F-4061-8899-AABBCCDDEEFF","name":"a"}]})"},
        {"empty", ""},
    };
    for (const auto& [name, text] : files) {
        write(Store::facesURL(), text);
        EXPECT_EQ(Store::loadFaces(), Faces{}) << name;
        EXPECT_EQ(read(Store::facesURL()), text) << name << ": a load never overwrites";
    }
}

TEST_F(StoreTest, AFolderInPlaceOfTheFileReadsAsNoFacesAndRefusesASave) {
    // A folder at the face file's path reads as no faces, and a save into it fails with EISDIR.
    std::filesystem::create_directories(Store::facesURL());
    EXPECT_EQ(Store::loadFaces(), Faces{});
    const std::optional<VeyraError> error = Store::saveFaces(enrolled());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), Store::facesURL().string() + ": " + std::strerror(EISDIR));
    EXPECT_TRUE(std::filesystem::is_directory(Store::facesURL()));
    // The folder is the only entry, so the failed save left no temporary file beside it.
    EXPECT_EQ(namesIn(Store::dir()), std::vector<std::string>{"faces.json"});
}

TEST_F(StoreTest, AFileInPlaceOfTheFolderRefusesASave) {
    // A file at the data folder's path. The message is searched for ENOTDIR rather than matched
    // whole, since the path it names may differ.
    write(Store::dir(), "not a folder");
    const std::optional<VeyraError> error = Store::saveFaces(enrolled());
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find(std::strerror(ENOTDIR)), std::string::npos) << error->description();
    EXPECT_EQ(read(Store::dir()), "not a folder");
}

TEST_F(StoreTest, AValueThatIsNotFiniteSavesNothing) {
    ASSERT_FALSE(Store::saveFaces(enrolled()));
    const std::string before = read(Store::facesURL());
    Faces faces = enrolled();
    // A NaN in one learned view fails the whole save before the old file is touched.
    faces.addLearned({0.5f, std::numeric_limits<float>::quiet_NaN()});
    const std::optional<VeyraError> error = Store::saveFaces(faces);
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("not a finite number"), std::string::npos) << error->description();
    EXPECT_EQ(read(Store::facesURL()), before);
    EXPECT_EQ(namesIn(Store::dir()), std::vector<std::string>{"faces.json"});
}

TEST_F(StoreTest, AFullDiskFailsTheSaveAndKeepsTheOldFile) {
    ASSERT_FALSE(Store::saveFaces(enrolled()));
    const std::string before = read(Store::facesURL());
    Faces bigger = enrolled();
    // Twenty views of 512 values make a file well past the 4096-byte limit set in the child.
    bigger.replacePrimary(std::vector<Embedding>(20, Embedding(512, 0.123456f)));

    // A file-size limit stands in for the full disk: writes past it fail with
    // EFBIG instead of the signal, just as ENOSPC would fail them.
    const std::string report = inChild([&] {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits are both 4096 bytes, and they apply only to the child process.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        return describe(Store::saveFaces(bigger));
    });
    EXPECT_EQ(report, Store::facesURL().string() + ": " + std::strerror(EFBIG));
    EXPECT_EQ(read(Store::facesURL()), before);
    EXPECT_EQ(namesIn(Store::dir()), std::vector<std::string>{"faces.json"}) << "the partial file is removed";
}

TEST_F(StoreTest, AReadOnlyFolderFailsTheSaveAndKeepsTheOldFile) {
    ASSERT_FALSE(Store::saveFaces(enrolled()));
    const std::string before = read(Store::facesURL());
    // Root is not stopped by folder permissions, so as root the child drops to uid 65534 first.
    const bool root = ::geteuid() == 0;
    // Root writes through folder permissions; the save then runs as an
    // ordinary user, who can reach the folder but not write into it.
    constexpr uid_t nobody = 65534;
    // Parent folders at 0755 let that user reach the data folder. The folder at 0555 refuses new
    // entries, and the file at 0644 stays readable.
    for (const std::filesystem::path& folder : {home, home / ".local", home / ".local/share"})
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
    std::filesystem::permissions(Store::dir(), std::filesystem::perms(0555));
    std::filesystem::permissions(Store::facesURL(), std::filesystem::perms(0644));

    const std::string report = inChild([&] {
        // The group is dropped before the user, because once the uid is no longer root setresgid
        // would be refused.
        if (root && (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0))
            return std::string("cannot drop root");
        // Confirms the old faces are readable, so the failure checked below is about writing.
        if (Store::loadFaces() != enrolled()) return std::string("the old faces cannot be read");
        return describe(Store::saveFaces(Faces{}));
    });
    if (report == "cannot drop root") GTEST_SKIP() << "running as root without the right to change user";
    // The save is refused with EACCES, because nothing can be created in the 0555 folder.
    EXPECT_EQ(report, Store::facesURL().string() + ": " + std::strerror(EACCES));
    EXPECT_EQ(read(Store::facesURL()), before);
}

TEST_F(StoreTest, AReaderDuringSavesSeesTheOldOrTheNewFacesNeverAMix) {
    Faces first = enrolled(), second = enrolled();
    // 30 views of 512 values make each file large, which widens the window in which a reader could
    // catch a half-written file.
    first.replacePrimary(std::vector<Embedding>(30, Embedding(512, 0.25f)));
    second.replacePrimary(std::vector<Embedding>(30, Embedding(512, -0.5f)));
    ASSERT_FALSE(Store::saveFaces(first));

    std::atomic<bool> done = false;
    std::atomic<int> torn = 0, loads = 0;
    std::thread reader([&] {
        // The reader keeps loading until the saves are done, and always does at least one load
        // even if they finish first.
        while (!done || loads == 0) {
            const Faces faces = Store::loadFaces();
            if (faces != first && faces != second) ++torn;
            ++loads;
        }
    });
    // The forty saves alternate between second and first, so the reader sees the file change back
    // and forth.
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(Store::saveFaces(i % 2 ? first : second));
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << loads << " loads";
}

TEST_F(StoreTest, AnotherFaceFileGetsAPrivateFolderToo) {
    const std::filesystem::path file = home / "elsewhere/deeper/faces.json";
    // A save to an explicit path also creates its folders as 0700, and leaves the default face
    // file untouched.
    ASSERT_FALSE(Store::saveFaces(enrolled(), file));
    EXPECT_EQ(Store::loadFaces(file), enrolled());
    EXPECT_EQ(mode(home / "elsewhere/deeper"), 0700u);
    EXPECT_FALSE(std::filesystem::exists(Store::facesURL()));
}

}  // namespace
