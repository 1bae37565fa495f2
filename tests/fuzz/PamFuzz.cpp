// The PAM module's two parsers of bytes it does not control, through its
// internal entry point with a real Linux-PAM handle and a temporary
// installation:
// - VEYRA_FUZZ_PAM_REQUIREMENT: the requirement file's content. No agent
//   listens, so every input must leave sudo to the password (PAM_IGNORE).
// - VEYRA_FUZZ_PAM_REPLY: the agent's reply. A small pinned agent
//   (pam_reply_agent.c) answers with the input; the module approves exactly
//   "OK\n" and refuses everything else.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "pam/pam_veyra.h"
// The module is C and its digest header says nothing of C++.
extern "C" {
#include "pam/sha1.h"
}

namespace fs = std::filesystem;

namespace {

fs::path root;
std::string user;
std::string socketFormat;
std::string requirementFile;
std::string configDir;
fs::path socketPath;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pam fuzz: %s\n", what);
    std::abort();
}

void writeFile(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write a file of the installation");
}

[[maybe_unused]] std::string sha1Hex(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    veyra_sha1 ctx;
    veyra_sha1_init(&ctx);
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        veyra_sha1_update(&ctx, chunk, static_cast<std::size_t>(in.gcount()));
    unsigned char digest[VEYRA_SHA1_DIGEST_SIZE];
    veyra_sha1_final(&ctx, digest);
    std::string hex;
    for (unsigned char byte : digest) {
        static constexpr char alphabet[] = "0123456789abcdef";
        hex += alphabet[byte >> 4];
        hex += alphabet[byte & 0xf];
    }
    return hex;
}

// The module's one message is shown; it asks nothing.
int converse(int, const pam_message**, pam_response** responses, void*) {
    *responses = nullptr;
    return PAM_SUCCESS;
}

[[maybe_unused]] bool writeAll(int fd, const void* bytes, std::size_t size) {
    for (std::size_t used = 0; used < size;) {
        const ssize_t n = ::write(fd, static_cast<const char*>(bytes) + used, size - used);
        if (n <= 0) return false;
        used += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits at most ten seconds for the agent's answer: a module that never
// connected leaves it waiting for a connection.
[[maybe_unused]] bool readExactly(int fd, void* bytes, std::size_t size) {
    for (std::size_t used = 0; used < size;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) return false;
        const ssize_t n = ::read(fd, static_cast<char*>(bytes) + used, size - used);
        if (n <= 0) return false;
        used += static_cast<std::size_t>(n);
    }
    return true;
}

#ifdef VEYRA_FUZZ_PAM_REPLY
int toAgent = -1;
int fromAgent = -1;
pid_t agentProcess = -1;

// Starts the pinned agent the way the application runs: no arguments, no
// environment.
void startAgent() {
    const fs::path program = VEYRA_FUZZ_PAM_AGENT;
    writeFile(requirementFile, "cdhash H\"" + sha1Hex(program) + "\"\n");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("no pipes for the agent");
    agentProcess = ::fork();
    if (agentProcess < 0) fail("cannot start the agent");
    if (agentProcess == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        char* const envp[] = {nullptr};
        ::execve(program.c_str(), argv, envp);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toAgent = in[1];
    fromAgent = out[0];
    std::atexit([] {
        ::close(toAgent);
        ::close(fromAgent);
        ::kill(agentProcess, SIGKILL);
        ::waitpid(agentProcess, nullptr, 0);
    });
    const std::string where = socketPath.string() + "\n";
    char ready[6];
    if (!writeAll(toAgent, where.data(), where.size()) || !readExactly(fromAgent, ready, sizeof ready) ||
        std::string_view(ready, sizeof ready) != "ready\n")
        fail("the agent did not start listening");
}
#endif

int authenticate() {
    veyra_config config{};
    config.config_dir = configDir.c_str();
    config.requirement_file = requirementFile.c_str();
    config.socket_format = socketFormat.c_str();
    config.config_owner = ::geteuid();
    config.reply_timeout_ms = 5000;
    const pam_conv conversation{converse, nullptr};
    pam_handle_t* pamh = nullptr;
    if (pam_start_confdir("veyra-fuzz", user.c_str(), &conversation, (root / "pam.d").c_str(), &pamh) != PAM_SUCCESS)
        fail("pam_start_confdir failed");
    const int result = veyra_authenticate(&config, pamh);
    pam_end(pamh, result);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The module leaves remote sessions alone, and a fuzzer run over ssh
    // should not be one.
    ::unsetenv("SSH_CONNECTION");
    ::unsetenv("SSH_CLIENT");
    std::string name = (fs::temp_directory_path() / "veyra-fuzz-pam-XXXXXX").string();
    if (!::mkdtemp(name.data())) fail("no temporary folder");
    root = name;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    });
    const passwd* self = ::getpwuid(::geteuid());
    if (!self) fail("this process's user has no account");
    user = self->pw_name;

    configDir = (root / "etc").string();
    fs::create_directory(configDir);
    ::chmod(configDir.c_str(), 0755);
    requirementFile = configDir + "/agent.requirement";
    fs::create_directory(root / "pam.d");
    writeFile(root / "pam.d" / "veyra-fuzz", "auth required pam_deny.so\n");
    // The user's home folder is not part of the path: the socket is this
    // fuzzer's own.
    socketPath = root / "agent.sock";
    socketFormat = socketPath.string() + "%.0s";

#ifdef VEYRA_FUZZ_PAM_REPLY
    startAgent();
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
#ifdef VEYRA_FUZZ_PAM_REQUIREMENT
    writeFile(requirementFile, input);
    if (authenticate() != PAM_IGNORE) fail("a requirement file without an agent did not leave sudo to the password");
#endif
#ifdef VEYRA_FUZZ_PAM_REPLY
    const auto length = static_cast<std::uint32_t>(size);
    if (!writeAll(toAgent, &length, sizeof length) || !writeAll(toAgent, data, size)) fail("the agent has gone");
    const int result = authenticate();
    std::uint32_t requestLength = 0;
    std::string request;
    if (!readExactly(fromAgent, &requestLength, sizeof requestLength)) fail("the agent served no connection");
    request.resize(requestLength);
    if (!readExactly(fromAgent, request.data(), requestLength)) fail("the agent has gone");
    if (result == PAM_IGNORE) fail("the module did not trust the fuzzer's agent, so the reply parser is never reached");
    if (request.rfind("verify sudo from ", 0) != 0) fail("the module sent no verify request");
    const int expected = input == "OK\n" ? PAM_SUCCESS : PAM_AUTH_ERR;
    if (result != expected)
        fail(expected == PAM_SUCCESS ? "\"OK\\n\" was not approved" : "a reply other than \"OK\\n\" was approved");
#endif
    return 0;
}
