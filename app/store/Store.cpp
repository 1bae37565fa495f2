#include "app/store/Store.h"

#include <mutex>
#include <utility>

#include "app/store/FileSystem.h"
#include "app/store/WholeFile.h"

namespace Store {

namespace {

// Never destroyed: threads kept alive on purpose may still log, and so ask
// for the home folder, while the process exits and runs its destructors.
struct Places {
    std::mutex mutex;
    std::filesystem::path found = FileSystem::homeFolder();
    std::optional<std::filesystem::path> movedHome;
    std::optional<std::filesystem::path> movedFaces;
};

Places& places() {
    static Places* const instance = new Places;
    return *instance;
}

std::optional<VeyraError> makeFolder(const std::filesystem::path& folder) {
    // A relative path would land in whatever folder the process runs in.
    if (!folder.is_absolute()) return VeyraError(folder.string() + ": no home folder to keep files in");
    return FileSystem::makePrivateFolder(folder);
}

}  // namespace

std::filesystem::path home() {
    Places& p = places();
    const std::lock_guard lock(p.mutex);
    return p.movedHome ? *p.movedHome : p.found;
}

void useHome(std::filesystem::path folder) {
    Places& p = places();
    const std::lock_guard lock(p.mutex);
    p.movedHome = std::move(folder);
}

std::filesystem::path dir() { return home() / ".local/share/veyra"; }
std::filesystem::path facesURL() {
    {
        Places& p = places();
        const std::lock_guard lock(p.mutex);
        if (p.movedFaces) return *p.movedFaces;
    }
    return dir() / "faces.json";
}

void useFacesFile(std::filesystem::path file) {
    Places& p = places();
    const std::lock_guard lock(p.mutex);
    p.movedFaces = std::move(file);
}
std::filesystem::path socketPath() { return dir() / "agent.sock"; }
std::filesystem::path logURL() { return home() / ".local/state/veyra/Veyra.log"; }
std::filesystem::path settingsURL() { return home() / ".config/veyra/settings.json"; }

std::optional<VeyraError> createDir() { return makeFolder(dir()); }

std::optional<VeyraError> saveFaces(const Faces& faces) { return saveFaces(faces, facesURL()); }

Faces loadFaces() { return loadFaces(facesURL()); }

std::optional<VeyraError> saveFaces(const Faces& faces, const std::filesystem::path& file) {
    // Encoded first, so a face that cannot be written leaves nothing behind.
    const std::optional<std::string> text = faces.encode();
    if (!text) return VeyraError(file.string() + ": a view holds a value that is not a finite number");
    if (std::optional<VeyraError> error = makeFolder(file.parent_path())) return error;
    return FileSystem::replacePrivateFile(file, *text);
}

Faces loadFaces(const std::filesystem::path& file) {
    const std::optional<std::string> text = readWholeFile(file);
    if (!text) return {};
    std::optional<Faces> faces = Faces::decode(*text);
    if (!faces) return {};
    if (faces->looks) return *faces;

    // The older layout kept one unnamed second appearance in "alternate".
    faces->looks.emplace();
    if (!faces->alternate.empty()) faces->looks->push_back(Look{Uuid::random(), "Alternate look", faces->alternate});
    faces->alternate.clear();
    // A failed save leaves the old file, and the migration runs again next time.
    (void)saveFaces(*faces, file);
    return *faces;
}

Settings defaults() { return Settings(settingsURL()); }

bool lockScreenEnabled() { return defaults().boolean("lockScreenEnabled").value_or(true); }

bool menuBarIconShown() { return defaults().boolean("menuBarIconShown").value_or(true); }

}  // namespace Store
