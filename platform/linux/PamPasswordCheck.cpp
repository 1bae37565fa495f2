#include "platform/linux/PamPasswordCheck.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace {

void releaseReplies(pam_response* replies, int count) {
    for (int i = 0; i < count; ++i) {
        if (!replies[i].resp) continue;
        explicit_bzero(replies[i].resp, strlen(replies[i].resp));
        std::free(replies[i].resp);
    }
    std::free(replies);
}

// Answers every hidden-input question with the password. Notices need no
// answer; a question asked in the clear is one only a person could answer,
// so the conversation ends there.
int converse(int count, const pam_message** messages, pam_response** answers, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const std::string& password = *static_cast<const std::string*>(data);
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF: {
                // The module wipes and frees the answers it is given, and
                // PAM wipes its own copy when the check ends.
                auto* copy = static_cast<char*>(std::malloc(password.size() + 1));
                if (!copy) {
                    releaseReplies(replies, count);
                    return PAM_BUF_ERR;
                }
                std::memcpy(copy, password.data(), password.size());
                copy[password.size()] = '\0';
                replies[i].resp = copy;
                break;
            }
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                break;
            default:
                releaseReplies(replies, count);
                return PAM_CONV_ERR;
        }
    }
    *answers = replies;
    return PAM_SUCCESS;
}

}  // namespace

PamPasswordCheck::PamPasswordCheck(std::string service, std::filesystem::path configDir)
    : service_(std::move(service)), configDir_(std::move(configDir)) {}

std::optional<bool> PamPasswordCheck::check(const std::string& user, const std::string& password) {
    if (user.empty()) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_regular_file(configDir_ / service_, error)) return std::nullopt;

    const pam_conv conversation{converse, const_cast<std::string*>(&password)};
    pam_handle_t* handle = nullptr;
    int status = pam_start_confdir(service_.c_str(), user.c_str(), &conversation, configDir_.c_str(), &handle);
    if (status != PAM_SUCCESS) {
        if (handle) pam_end(handle, status);
        return std::nullopt;
    }
    status = pam_authenticate(handle, PAM_SILENT);
    pam_end(handle, status);
    switch (status) {
        case PAM_SUCCESS:
            return true;
        case PAM_AUTH_ERR:
        case PAM_MAXTRIES:
            return false;
        default:
            // No such user, a module that failed to load or could not reach
            // the account database: the check did not run.
            return std::nullopt;
    }
}

LoginPasswordChecker& platformLoginPasswordChecker() {
    static PamPasswordCheck checker;
    return checker;
}

std::string currentUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return found && found->pw_name ? found->pw_name : "";
}
