/*
 * Checks a JSON feed for a newer version and installs it. Installing downloads a disk image,
 * verifies its Ed25519 signature against a Base64 public key, copies the bundle out of the mounted
 * image, swaps it with the running bundle, and launches the new copy. Work runs on the global
 * queue and reports back on the main queue through a weak pointer to self_, so results that arrive
 * after the Updater is destroyed are dropped. All system access goes through Environment. The new
 * instance receives "--after-update" and this process's ID, and waitForOldVersionIfUpdating, in
 * that instance, waits for the old one to exit.
 */
#include "app/update/Updater.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "app/core/Dispatch.h"
#include "app/store/Log.h"

namespace fs = std::filesystem;

namespace {

// The feed gets 20 seconds; the image download and the signature fetch get 60 seconds each.
constexpr std::chrono::seconds feedTimeout{20};
constexpr std::chrono::seconds downloadTimeout{60};

// A signed 32-bit decimal with an optional sign and nothing else.
std::optional<std::int32_t> parsePid(const std::string& text) {
    // "+12" gives 12 and "-2147483648" gives INT32_MIN, while "", "+", "12a" and "2147483648" are
    // rejected.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Stopping just past the int32 range keeps a long run of digits from overflowing the
        // 64-bit accumulator.
        if (value > 2147483648LL) return std::nullopt;
    }
    value = negative ? -value : value;
    // Only a negative value can reach 2147483648 here; a positive one that large is rejected.
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Leading digits in base 10; none, or too many to hold, count as 0.
std::int64_t versionNumber(const std::string& piece) {
    // "12rc3" gives 12 and "rc1" gives 0; a value that would overflow int64 also returns 0, not a
    // partial number.
    std::int64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') break;
        if (value > (INT64_MAX - 9) / 10) return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::vector<std::int64_t> versionNumbers(const std::string& text) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    // Using <= lets the last piece, after the final dot, be read: for "1.2", the first dot is at 1
    // and 1 is pushed; find then returns npos, which min caps at 3, so 2 is pushed and start
    // becomes 4, ending the loop.
    while (start <= text.size()) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        // Empty pieces are skipped, so "1..2" and "1.2." both give [1, 2].
        if (dot > start) numbers.push_back(versionNumber(text.substr(start, dot - start)));
        start = dot + 1;
    }
    return numbers;
}

// An absolute URL: a scheme, "://" and a host.
bool isAbsoluteURL(const std::string& text) {
    const std::size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    const std::size_t hostStart = colon + 3;
    if (hostStart >= text.size() || text[hostStart] == '/') return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == '\\';
    });
}

std::string toolFailed(const char* tool) {
    return std::string("The update could not be installed (") + tool + " failed).";
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

Updater::Updater(Environment environment) : env_(std::move(environment)) {
    // Automatic checks default to on when there is no reader or nothing is stored.
    if (env_.readCheckAutomatically) checkAutomatically_ = env_.readCheckAutomatically().value_or(true);
}

Updater::~Updater() = default;

void Updater::setCheckAutomatically(bool on) {
    // Observers are told on every call, even when the value has not changed.
    checkAutomatically_ = on;
    if (env_.writeCheckAutomatically) env_.writeCheckAutomatically(on);
    for (const auto& observer : observers_) observer();
}

void Updater::observe(std::function<void()> changed) { observers_.push_back(std::move(changed)); }

void Updater::setStatus(Status status) {
    // An unchanged status notifies no one, so two Downloading{0.5} reports in a row produce one
    // notification.
    if (status == status_) return;
    status_ = std::move(status);
    // Observers may start work that changes the status again; each sees it.
    const auto observers = observers_;
    for (const auto& observer : observers) observer();
}

void Updater::startAutomaticChecks() {
    // The previous bundle left over from an earlier update is removed first.
    removePreviousVersion();
    std::weak_ptr<Updater*> weak = self_;
    // A first check is scheduled on every call, but the repeating timer below is started only
    // once.
    Dispatch::afterOnMain(env_.firstCheckDelay, [weak] {
        if (auto self = weak.lock()) (*self)->automaticCheck();
    });
    if (timerStarted_) return;
    timerStarted_ = true;
    // A repeating timer: each firing checks and schedules the next one.
    struct Timer {
        // Each firing re-arms itself, and the chain ends at the first firing after the Updater is
        // gone.
        static void schedule(std::weak_ptr<Updater*> weak, std::chrono::milliseconds interval) {
            Dispatch::afterOnMain(interval, [weak, interval] {
                auto self = weak.lock();
                if (!self) return;
                (*self)->automaticCheck();
                schedule(weak, interval);
            });
        }
    };
    Timer::schedule(weak, env_.checkInterval);
}

void Updater::automaticCheck() {
    if (!checkAutomatically_) return;
    // An automatic check starts only from Idle or UpToDate, so it never interrupts a download, an
    // install or a failure on screen.
    if (std::holds_alternative<Idle>(status_) || std::holds_alternative<UpToDate>(status_)) check(false);
}

void Updater::check(bool showErrors) {
    // Checking is set at once, on the calling thread, before any network work starts.
    setStatus(Checking{});
    const std::string current = currentVersion();
    std::weak_ptr<Updater*> weak = self_;
    // The HTTP client and the feed URL are copied into the task, so it reads no members of the
    // Updater.
    Dispatch::global([weak, showErrors, current, http = env_.http, feed = env_.feedURL] {
        std::string error;
        std::optional<Status> found;
        const UpdateHttp::Result answer = http->get(feed, feedTimeout, {"Accept: application/json"});
        if (!answer.response) {
            error = answer.error;
        } else if (answer.response->status != 200) {
            error = UpdateText::serverDidNotAnswer;
        } else if (std::optional<Manifest> manifest = decodeManifest(answer.response->body, &error)) {
            std::string version = manifest->version;
            // A leading "v" is dropped, so "v1.3.0" is compared and offered as "1.3.0".
            if (!version.empty() && version[0] == 'v') version.erase(0, 1);
            if (isNewer(version, current))
                found = Available{Update{version, manifest->dmg, manifest->signature}};
            else
                found = UpToDate{};
        }
        if (!found) log("update check: " + error);
        Dispatch::main([weak, found, showErrors] {
            auto self = weak.lock();
            if (!self) return;
            // With showErrors false, a failed check returns quietly to Idle; only a check the
            // person asked for shows Failed.
            if (found)
                (*self)->setStatus(*found);
            else if (showErrors)
                (*self)->setStatus(Failed{UpdateText::checkFailed});
            else
                (*self)->setStatus(Idle{});
        });
    });
}

void Updater::install(const Update& update) {
    setStatus(Downloading{0.0});
    std::weak_ptr<Updater*> weak = self_;
    Dispatch::global([weak, update, env = env_] {
        // Each attempt gets its own working folder, named with a fresh UUID.
        const fs::path folder = env.temporaryDirectory / ("VeyraUpdate-" + env.randomUUID());
        // Every failure removes the working folder, logs the details and posts Failed with the
        // description for the person.
        const auto fail = [&](const std::string& description, const std::string& logged) {
            removeQuietly(folder);
            log("update failed: " + logged);
            Dispatch::main([weak, description] {
                if (auto self = weak.lock()) (*self)->setStatus(Failed{description});
            });
        };
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return fail(error.message(), error.message());
        const fs::path image = folder / "Veyra.dmg";
        const auto progress = [weak](double fraction) {
            Dispatch::main([weak, fraction] {
                auto self = weak.lock();
                // A late report never overwrites installing or a failure.
                if (self && std::holds_alternative<Downloading>((*self)->status_))
                    (*self)->setStatus(Downloading{fraction});
            });
        };
        if (auto failed = env.http->download(update.dmg, image, downloadTimeout, progress))
            return fail(*failed, *failed);
        // The answer's status is not looked at: an error page fails the
        // signature check like any other wrong signature.
        const UpdateHttp::Result signature = env.http->get(update.signature, downloadTimeout, {});
        if (!signature.response) return fail(signature.error, signature.error);
        // Installing is shown as soon as the signature has arrived, before it is verified.
        Dispatch::main([weak] {
            if (auto self = weak.lock()) (*self)->setStatus(Installing{});
        });

        // The signature is verified before anything on disk is replaced.
        if (auto failed = verifySignature(image, signature.response->body, env.publicKey))
            return fail(*failed, *failed);
        if (auto failed = replaceApp(image, update.version, env)) {
            // The user is told where Veyra must live in the words they know;
            // the log says what was wrong on this system.
            if (*failed == UpdateText::moveVeyra)
                return fail(*failed, "Veyra can replace itself only in a folder you own and can write to; " +
                                         env.bundle.parent_path().string() +
                                         " is not one. Keep Veyra.app in a folder of your own, then try again.");
            return fail(*failed, *failed);
        }
        removeQuietly(folder);
        log("update: installed " + update.version);

        // The same aside path that replaceApp moved the running bundle to.
        const fs::path previous = env.bundle.parent_path() / ".Veyra-previous.app";
        const std::optional<std::string> started =
            env.openNewInstance(env.bundle, {"--after-update", std::to_string(env.processIdentifier())});
        // No error means the new copy started, so this instance quits and lets it take over.
        if (!started) {
            Dispatch::main([terminate = env.terminate] { terminate(); });
            return;
        }
        log("update: the new version did not start: " + *started);
        // The new copy goes and the old one comes back to its place.
        removeQuietly(env.bundle);
        std::error_code ignored;
        fs::rename(previous, env.bundle, ignored);
        fail(UpdateText::didNotStart, UpdateText::didNotStart);
    });
}

std::string Updater::currentVersion() const {
    // "0" stands in when there is no bundle reader or the bundle has no version, so any real
    // release compares as newer.
    return env_.bundleInfo ? currentVersion(env_.bundleInfo(env_.bundle)) : "0";
}

std::string Updater::currentVersion(const BundleInfo& info) { return info.version.value_or("0"); }

// Missing parts count as 0: "1.2" and "1.2.0" are equal, giving false, while "1.10" beats "1.9"
// because 10 > 9.
bool Updater::isNewer(const std::string& a, const std::string& than) {
    const std::vector<std::int64_t> left = versionNumbers(a), right = versionNumbers(than);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::int64_t x = i < left.size() ? left[i] : 0, y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::optional<Updater::Manifest> Updater::decodeManifest(const std::string& body, std::string* error) {
    const auto failed = [error](const std::string& why) -> std::optional<Manifest> {
        if (error) *error = "the feed cannot be read: " + why;
        return std::nullopt;
    };
    // Parsing with exceptions disabled; input that is not JSON comes back as a discarded value
    // instead of throwing.
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded()) return failed("not JSON");
    if (!document.is_object()) return failed("not a JSON object");
    Manifest manifest;
    // All three keys must be present and must hold strings; the first one that fails names the
    // error.
    for (const auto& [key, field] :
         {std::pair{"version", &manifest.version}, {"dmg", &manifest.dmg}, {"signature", &manifest.signature}}) {
        const auto found = document.find(key);
        if (found == document.end()) return failed(std::string("no \"") + key + "\"");
        if (!found->is_string()) return failed(std::string("\"") + key + "\" is not a string");
        *field = found->get<std::string>();
    }
    if (!isAbsoluteURL(manifest.dmg)) return failed("\"dmg\" is not a URL");
    if (!isAbsoluteURL(manifest.signature)) return failed("\"signature\" is not a URL");
    return manifest;
}

std::optional<std::string> Updater::verifySignature(const fs::path& file, const std::string& signature,
                                                    const std::string& publicKey) {
    const std::optional<std::vector<std::uint8_t>> key = UpdateCrypto::decodeBase64(publicKey);
    // The configured key must decode to exactly 32 bytes, or nothing is verified.
    if (!key || key->size() != 32) return std::string(UpdateText::noKey);

    // Anything that is not plain Base64 (invalid UTF-8 included) fails the
    // decoding below, so the text needs no repair of its own.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    // Surrounding ASCII whitespace, such as a trailing newline in the signature file, is trimmed
    // before decoding.
    std::size_t begin = 0, end = signature.size();
    while (begin < end && space(signature[begin])) ++begin;
    while (end > begin && space(signature[end - 1])) --end;
    const std::optional<std::vector<std::uint8_t>> bytes =
        UpdateCrypto::decodeBase64(std::string_view(signature).substr(begin, end - begin));
    if (!bytes) return std::string(UpdateText::badSignature);

    const UpdateCrypto::Verdict verdict = UpdateCrypto::verifyFile(*key, *bytes, file);
    if (verdict.readError) return verdict.readError;
    if (!verdict.valid) return std::string(UpdateText::badSignature);
    return std::nullopt;
}

std::optional<std::string> Updater::replaceApp(const fs::path& image, const std::string& expectedVersion,
                                               const Environment& env) {
    const fs::path& app = env.bundle;
    const fs::path folder = app.parent_path();
    const std::string appPath = app.string();
    // The update is refused unless the bundle ends in ".app" and sits in a writable folder, not
    // under "/Volumes/" and not on a translocated path.
    if (app.extension() != ".app" || !env.isWritable(folder) || appPath.starts_with("/Volumes/") ||
        appPath.find("/AppTranslocation/") != std::string::npos)
        return std::string(UpdateText::moveVeyra);

    const fs::path mountPoint = env.temporaryDirectory / ("VeyraMount-" + env.randomUUID());
    if (!env.tools->attach(image, mountPoint)) return toolFailed("hdiutil");
    // Every way out from here detaches the image.
    struct Detach {
        UpdateTools& tools;
        const fs::path& mountPoint;
        ~Detach() { tools.detach(mountPoint); }
    } detach{*env.tools, mountPoint};

    const BundleInfo running = env.bundleInfo(app);
    const BundleInfo offered = env.bundleInfo(mountPoint / "Veyra.app");
    // The image must hold a readable bundle with the same identifier as the running one, with
    // exactly the version the feed announced, and newer than the running version.
    if (!offered.opens || offered.identifier != running.identifier || offered.version != expectedVersion ||
        !isNewer(expectedVersion, currentVersion(running)))
        return std::string(UpdateText::notNewer);

    const fs::path incoming = folder / ".Veyra-incoming.app";
    const fs::path previous = folder / ".Veyra-previous.app";
    // Leftovers from an interrupted attempt are cleared, so the copy and the renames start from
    // empty paths.
    removeQuietly(incoming);
    removeQuietly(previous);

    // The copy must pass the code check before it may take the running bundle's place.
    if (!env.tools->copy(mountPoint / "Veyra.app", incoming)) return toolFailed("ditto");
    if (!env.tools->verifyCode(incoming)) return toolFailed("codesign");

    std::error_code error;
    // Two renames: the running bundle is moved aside first, then the new one takes its path. If
    // the second rename fails, the old bundle is moved back. The aside copy remains until
    // removePreviousVersion deletes it or a failed launch restores it.
    fs::rename(app, previous, error);
    if (error) return error.message();
    fs::rename(incoming, app, error);
    if (error) {
        std::error_code ignored;
        fs::rename(previous, app, ignored);
        return error.message();
    }
    return std::nullopt;
}

void Updater::removePreviousVersion() { removeQuietly(env_.bundle.parent_path() / ".Veyra-previous.app"); }

bool Updater::waitForOldVersionIfUpdating(const std::vector<std::string>& args, const std::function<bool(int)>& exists,
                                          const std::function<void()>& pause, const std::function<void()>& announce) {
    // Needs "--after-update" followed by a process ID; without either, this is an ordinary launch
    // and false is returned.
    const auto flag = std::find(args.begin(), args.end(), "--after-update");
    if (flag == args.end() || flag + 1 == args.end()) return false;
    const std::optional<std::int32_t> pid = parsePid(*(flag + 1));
    if (!pid) return false;
    // The old instance keeps its bundle aside until it hears this; then it
    // quits, which is what the polling below waits for.
    if (announce) announce();
    // Polls at most 100 times, pausing between probes, and returns true even if the old process is
    // still running afterwards.
    for (int probe = 0; probe < 100 && exists(*pid); ++probe) pause();
    return true;
}
