// The application's updater with this build's settings: the feed address,
// the update key and, for test builds only, the certificates to trust.

#include <unistd.h>
#include <QCoreApplication>

#include "app/core/Bundle.h"
#include "app/core/Dispatch.h"
#include "app/store/Log.h"
#include "app/store/Store.h"
#include "app/store/Uuid.h"
#include "app/update/Updater.h"
#include "platform/linux/update/LinuxUpdate.h"

#ifndef VEYRA_UPDATE_FEED
#error "VEYRA_UPDATE_FEED is a build setting"
#endif
#ifndef VEYRA_UPDATE_KEY
#define VEYRA_UPDATE_KEY ""
#endif
#ifndef VEYRA_UPDATE_CA_FILE
#define VEYRA_UPDATE_CA_FILE ""
#endif

namespace {

// How long a new version has to reach its start-up before it counts as
// not started.
constexpr std::chrono::seconds startBound{20};

// Gathers everything the updater depends on into one Environment: the build's feed and key, an
// HTTP client, the archive tools, the bundle location, and hooks for processes, quitting, the
// automatic-check setting and identifiers.
Updater::Environment linuxEnvironment() {
    Updater::Environment env;
    env.feedURL = VEYRA_UPDATE_FEED;
    env.publicKey = VEYRA_UPDATE_KEY;
    env.http = makeCurlHttp(VEYRA_UPDATE_CA_FILE);
    env.tools = std::make_shared<TarImageTools>();
    env.bundle = Bundle::root();
    std::error_code error;
    // temp_directory_path reports failure through error instead of throwing, and on any failure
    // the updater falls back to /tmp.
    env.temporaryDirectory = std::filesystem::temp_directory_path(error);
    if (error) env.temporaryDirectory = "/tmp";
    env.bundleInfo = readBundleInfo;
    env.isWritable = isWritableFolder;
    // Adapts openNewInstance to the updater's two-argument hook by adding startBound, so a new
    // version that has not reached its start-up within 20 seconds counts as not started.
    env.openNewInstance = [](const std::filesystem::path& bundle, const std::vector<std::string>& arguments) {
        return openNewInstance(bundle, arguments, startBound);
    };
    env.processIdentifier = [] { return static_cast<int>(::getpid()); };
    // Asks the Qt event loop to quit rather than exiting on the spot, so the application leaves
    // through its normal shutdown path.
    env.terminate = [] { QCoreApplication::quit(); };
    // Reading and writing share the "checkForUpdates" key in the default store; the result of the
    // write is discarded.
    env.readCheckAutomatically = [] { return Store::defaults().boolean("checkForUpdates"); };
    env.writeCheckAutomatically = [](bool on) { (void)Store::defaults().setBoolean("checkForUpdates", on); };
    env.randomUUID = [] { return Uuid::random().text(); };
#ifdef VEYRA_UPDATE_FIRST_CHECK_MS
    // Only builds that define VEYRA_UPDATE_FIRST_CHECK_MS override the first check delay; other
    // builds keep whatever the Environment holds.
    env.firstCheckDelay = std::chrono::milliseconds(VEYRA_UPDATE_FIRST_CHECK_MS);
#endif
    return env;
}

}  // namespace

Updater& Updater::shared() {
    // Never destroyed, like the application state that holds it.
    static Updater* updater = [] {
        // The static's initialiser lambda runs once, even when several threads make the first call
        // together, so every caller gets this one updater.
        auto* made = new Updater(linuxEnvironment());
#ifdef VEYRA_UPDATE_INSTALL_WHEN_OFFERED
        // Test builds press "Update Now" as soon as an offer shows, and
        // write every status to the log for the test to follow.
        made->observe([made] {
            // Each status change writes one log line: the visitor tests the alternatives in turn,
            // and any alternative not named falls through to "installing".
            log("update status: " + std::visit(
                                        [](const auto& s) -> std::string {
                                            using S = std::decay_t<decltype(s)>;
                                            if constexpr (std::is_same_v<S, Updater::Downloading>)
                                                return "downloading " + std::to_string(s.fraction);
                                            else if constexpr (std::is_same_v<S, Updater::Failed>)
                                                return "failed " + s.message;
                                            else if constexpr (std::is_same_v<S, Updater::Available>)
                                                return "available " + s.update.version;
                                            else if constexpr (std::is_same_v<S, Updater::Idle>)
                                                return "idle";
                                            else if constexpr (std::is_same_v<S, Updater::Checking>)
                                                return "checking";
                                            else if constexpr (std::is_same_v<S, Updater::UpToDate>)
                                                return "up to date";
                                            else
                                                return "installing";
                                        },
                                        made->status()));
            // The install is posted to the main queue rather than called inside the observer; the
            // update is copied into the closure, because the status it came from can change before
            // the closure runs.
            if (const auto* offer = std::get_if<Updater::Available>(&made->status()))
                Dispatch::main([made, update = offer->update] {
                    // The status is checked again when the closure runs, so an offer that has
                    // turned into another state in the meantime is not installed.
                    if (std::holds_alternative<Updater::Available>(made->status())) made->install(update);
                });
        });
#endif
        return made;
    }();
    return *updater;
}
