#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/update/UpdatePorts.h"

// The self-updater: checks the feed on a schedule or on demand, and installs
// an offered version (download, signature, swap, relaunch, roll-back). Lives
// on the main queue; network and file work run on the global queue and hand
// their results back to the main queue.
class Updater {
public:
    // The offer taken from the feed; the version has no leading "v".
    struct Update {
        std::string version;
        std::string dmg;
        std::string signature;
        bool operator==(const Update&) const = default;
    };

    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Checking {
        bool operator==(const Checking&) const = default;
    };
    struct UpToDate {
        bool operator==(const UpToDate&) const = default;
    };
    struct Installing {
        bool operator==(const Installing&) const = default;
    };
    struct Available {
        Update update;
        bool operator==(const Available&) const = default;
    };
    struct Downloading {
        double fraction = 0.0;
        bool operator==(const Downloading&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    using Status = std::variant<Available, Downloading, Failed, Idle, Checking, UpToDate, Installing>;

    // The feed document: all three keys required, both addresses absolute.
    struct Manifest {
        std::string version;
        std::string dmg;
        std::string signature;
    };

    // What the updater asks of the rest of the system. The application's own
    // comes from the platform (Updater::shared); tests give fakes.
    struct Environment {
        std::string feedURL;
        // The Ed25519 public key as 44 characters of Base64; empty in builds
        // made without one.
        std::string publicKey;
        std::shared_ptr<UpdateHttp> http;
        std::shared_ptr<UpdateTools> tools;
        // The running bundle (F/Veyra.app) and the user's temporary folder.
        std::filesystem::path bundle;
        std::filesystem::path temporaryDirectory;
        std::function<BundleInfo(const std::filesystem::path& bundle)> bundleInfo;
        std::function<bool(const std::filesystem::path& folder)> isWritable;
        // Starts the bundle's program as a new instance with `arguments` and
        // waits, within a bound, until it has reached its start-up; the
        // failure's description otherwise.
        std::function<std::optional<std::string>(const std::filesystem::path& bundle,
                                                 const std::vector<std::string>& arguments)>
            openNewInstance;
        std::function<int()> processIdentifier;
        std::function<void()> terminate;
        // The "checkForUpdates" setting.
        std::function<std::optional<bool>()> readCheckAutomatically;
        std::function<void(bool)> writeCheckAutomatically;
        std::function<std::string()> randomUUID;
        std::chrono::milliseconds firstCheckDelay{30'000};
        std::chrono::milliseconds checkInterval{86'400'000};
    };

    explicit Updater(Environment environment);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The application's one updater, on this platform's environment.
    static Updater& shared();

    const Status& status() const { return status_; }
    bool checkAutomatically() const { return checkAutomatically_; }
    void setCheckAutomatically(bool on);
    // Called on the main queue after every change of status or of the setting.
    void observe(std::function<void()> changed);

    // Removes the kept previous version, then checks 30 s from now and every
    // 24 hours.
    void startAutomaticChecks();
    // One check of the feed; the result arrives in status.
    void check(bool showErrors);
    // Download, verify, swap in, relaunch; failures arrive in status.
    void install(const Update& update);

    // The running bundle's version, "0" when it has none.
    std::string currentVersion() const;
    static std::string currentVersion(const BundleInfo& info);
    static bool isNewer(const std::string& a, const std::string& than);
    // The feed document, or the reason it cannot be decoded.
    static std::optional<Manifest> decodeManifest(const std::string& body, std::string* error = nullptr);

    // The failure's description, or nothing when the file carries a valid
    // signature under `publicKey`.
    static std::optional<std::string> verifySignature(const std::filesystem::path& file, const std::string& signature,
                                                      const std::string& publicKey);
    // Puts the bundle inside `image` in place of the running one, keeping the
    // old one beside it; the failure's description otherwise.
    static std::optional<std::string> replaceApp(const std::filesystem::path& image, const std::string& expectedVersion,
                                                 const Environment& env);

    // True when the arguments say this copy was started by an update
    // ("--after-update" and the old process's identifier); then tells the old
    // instance that this one has started (`announce`) and waits, at most
    // 5 s, for it to end. `exists` probes a process, `pause` waits between
    // probes.
    static bool waitForOldVersionIfUpdating(const std::vector<std::string>& args,
                                            const std::function<bool(int pid)>& exists,
                                            const std::function<void()>& pause,
                                            const std::function<void()>& announce = {});

    // In a copy started by an update: tells the old instance that this one
    // has reached its start-up, so it may quit. Nothing otherwise.
    // Implemented by the platform.
    static void announceStarted();

private:
    void setStatus(Status status);
    void automaticCheck();
    void removePreviousVersion();

    Environment env_;
    Status status_ = Idle{};
    bool checkAutomatically_ = true;
    bool timerStarted_ = false;
    std::vector<std::function<void()>> observers_;
    // Work on other queues holds this weakly, so it can tell on its return
    // whether the updater still exists.
    std::shared_ptr<Updater*> self_ = std::make_shared<Updater*>(this);
};

// The messages people see.
namespace UpdateText {
inline constexpr const char* noKey =
    "This build of Veyra has no update key. Download the new version from the website.";
inline constexpr const char* badSignature = "The update failed its signature check, so it was not installed.";
inline constexpr const char* moveVeyra = "Move Veyra to your Applications folder, then try again.";
inline constexpr const char* notNewer = "The update is not a newer version of Veyra, so it was not installed.";
inline constexpr const char* didNotStart = "The new version did not start, so the current version was kept.";
inline constexpr const char* downloadFailed = "The download failed.";
inline constexpr const char* checkFailed = "Could not check for updates. Check your internet connection.";
inline constexpr const char* serverDidNotAnswer = "The update server did not answer.";
}  // namespace UpdateText
