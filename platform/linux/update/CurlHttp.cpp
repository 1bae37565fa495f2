// HTTPS through libcurl. Only https is allowed, for the first request and
// for every redirect. The time-outs are idle limits, like the platform's
// request time-out they stand for: a slow but moving download goes on, a
// server that stops answering fails after the limit.

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/linux/update/LinuxUpdate.h"

namespace {

// The feed and the signature are a few hundred bytes; anything far larger
// is not one of them.
constexpr std::size_t maximumBody = 1 << 20;
// 2 << 30 is 2 GiB, the largest image a download accepts.
constexpr long long maximumImage = 2LL << 30;

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and its header list for a single request; the destructor frees both, so
// every early return in get and download cleans up. The handle is null when libcurl could not make
// one.
struct Easy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    // libcurl writes its detailed message here, and describe reads it back.
    char error[CURL_ERROR_SIZE] = {};
    ~Easy() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

// Sets the options get and download share; it must run before perform, and the header list it
// builds stays owned by easy.
void configure(Easy& easy, const std::string& url, std::chrono::seconds timeout, const std::string& caFile,
               const std::vector<std::string>& headers) {
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its time-outs, which matters when requests run off the
    // main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
    // With LOW_SPEED_TIME: a transfer below 1 byte per second for `timeout` seconds, e.g. 30 s
    // with nothing received, is aborted, while a slow but steady one continues.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.error);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Veyra");
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    // No local cache exists here; this asks caches on the way not to answer
    // from theirs either.
    easy.headers = curl_slist_append(easy.headers, "Cache-Control: no-cache");
    easy.headers = curl_slist_append(easy.headers, "Pragma: no-cache");
    for (const std::string& header : headers) easy.headers = curl_slist_append(easy.headers, header.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
}

// Joins libcurl's generic text for the code with the error buffer's detail when it holds any.
std::string describe(CURLcode code, const Easy& easy) {
    std::string text = curl_easy_strerror(code);
    if (easy.error[0]) text += std::string(": ") + easy.error;
    return text;
}

class CurlHttp : public UpdateHttp {
public:
    // Global initialisation runs once, when the first client is made.
    explicit CurlHttp(std::string caFile) : caFile_(std::move(caFile)) { initialise(); }

    Result get(const std::string& url, std::chrono::seconds timeout, const std::vector<std::string>& headers) override {
        Result result;
        Easy easy;
        if (!easy.handle) {
            result.error = "The HTTP client could not start.";
            return result;
        }
        configure(easy, url, timeout, caFile_, headers);
        std::string body;
        curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(
            easy.handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
                auto* out = static_cast<std::string*>(user);
                // Taking less than offered makes libcurl stop with CURLE_WRITE_ERROR, reported as
                // a too-large answer: 1,048,000 bytes held plus a 1,000-byte chunk exceeds
                // 1,048,576.
                if (out->size() + size * count > maximumBody) return 0;
                out->append(data, size * count);
                return size * count;
            });
        const CURLcode code = curl_easy_perform(easy.handle);
        if (code != CURLE_OK) {
            result.error = code == CURLE_WRITE_ERROR ? "The answer is too large." : describe(code, easy);
            return result;
        }
        long status = 0;
        curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
        // Any HTTP status comes back with its body; judging it is the caller's.
        result.response = Response{status, std::move(body)};
        return result;
    }

    std::optional<std::string> download(const std::string& url, const std::filesystem::path& destination,
                                        std::chrono::seconds timeout,
                                        const std::function<void(double)>& progress) override {
        Easy easy;
        if (!easy.handle) return "The HTTP client could not start.";
        configure(easy, url, timeout, caFile_, {});
        // No release comes near this; a server sending more is not one.
        curl_easy_setopt(easy.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maximumImage));
        // Received into a file of its own first and moved into place once
        // complete, so the destination never holds half an image.
        std::filesystem::path part = destination;
        part += ".part";
        // "x" makes the open fail if a .part file already exists, so a leftover or a concurrent
        // download is not written into.
        std::FILE* file = std::fopen(part.c_str(), "wbx");
        if (!file) return "The download cannot be stored: " + std::string(std::strerror(errno)) + ".";
        struct Progress {
            const std::function<void(double)>* report;
            double last = -1;
        } state{&progress};
        curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, file);
        curl_easy_setopt(
            easy.handle, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
                // A short write returns fewer bytes than offered, which aborts the transfer.
                return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
            });
        curl_easy_setopt(easy.handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy.handle, CURLOPT_XFERINFODATA, &state);
        curl_easy_setopt(
            easy.handle, CURLOPT_XFERINFOFUNCTION,
            +[](void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) -> int {
                auto* s = static_cast<Progress*>(user);
                // A total of 0 means the size is not known yet, so no fraction is reported.
                if (total <= 0) return 0;
                const double fraction = static_cast<double>(now) / static_cast<double>(total);
                // Reports are thinned to steps of 0.5 %, plenty for a bar.
                if (fraction - s->last >= 0.005 || (fraction >= 1.0 && s->last < 1.0)) {
                    s->last = fraction;
                    (*s->report)(fraction);
                }
                return 0;
            });
        const CURLcode code = curl_easy_perform(easy.handle);
        // Closed before the checks so buffered data is flushed; a failed flush counts as a failed
        // write.
        const bool written = std::fclose(file) == 0;
        long status = 0;
        curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
        std::error_code ignored;
        if (code != CURLE_OK) {
            std::filesystem::remove(part, ignored);
            return describe(code, easy);
        }
        // A non-200 answer, such as a 404 page, may have been written to the .part file and is
        // thrown away.
        if (status != 200 || !written) {
            std::filesystem::remove(part, ignored);
            return std::string("The download failed.");
        }
        std::error_code error;
        // The .part file sits beside destination, so this is a rename within one folder.
        std::filesystem::rename(part, destination, error);
        if (error) {
            std::filesystem::remove(part, ignored);
            return error.message();
        }
        return std::nullopt;
    }

private:
    std::string caFile_;
};

}  // namespace

// Each client keeps its own CA file; an empty one leaves libcurl's default trust in place.
std::shared_ptr<UpdateHttp> makeCurlHttp(std::string caFile) { return std::make_shared<CurlHttp>(std::move(caFile)); }
