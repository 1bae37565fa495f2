/* pam_veyra: lets sudo through when the user's running Veyra recognises
 * their face.
 *
 * The module does no face work itself. It checks that the installation is
 * root's and sound, connects to the agent socket in the user's home folder,
 * makes sure the process on the other end is the user's own Veyra, sends one
 * request line and waits a bounded time for the verdict. Until the peer is
 * known to be Veyra every failure returns PAM_IGNORE, so sudo asks for the
 * password as if the module were not there; after that a missing or wrong
 * verdict is PAM_AUTH_ERR and the PAM configuration moves on to the password.
 * Nothing is logged and nothing is kept between calls. */

#define _GNU_SOURCE

#include "pam_veyra.h"
#include "sha1.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* The installed configuration. Only tests build the module with other
 * values; sudo's copy never reads paths from anywhere else. */
#ifndef VEYRA_CONFIG_DIR
#define VEYRA_CONFIG_DIR "/usr/local/etc/veyra"
#endif
#ifndef VEYRA_REQUIREMENT_FILE
#define VEYRA_REQUIREMENT_FILE VEYRA_CONFIG_DIR "/agent.requirement"
#endif
#ifndef VEYRA_SOCKET_FORMAT
#define VEYRA_SOCKET_FORMAT "%s/.local/share/veyra/agent.sock"
#endif
#ifndef VEYRA_CONFIG_OWNER
#define VEYRA_CONFIG_OWNER 0
#endif
#ifndef VEYRA_REPLY_TIMEOUT_MS
#define VEYRA_REPLY_TIMEOUT_MS 15000
#endif

/* Older C library headers lack it; kernels without it answer ENOPROTOOPT. */
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

#define EXPORTED __attribute__((visibility("default")))

#define REQUIREMENT_SIZE 256
#define SOCKET_PATH_MAX 103
#define NAME_SIZE 64
#define REQUEST_SIZE 128
#define REPLY_SIZE 16
#define HEX_DIGITS 40
#define PASSWD_SIZE 4096

static const char text_shown[] = "Veyra: look at the camera and blink.";
static const char form_a[] = "cdhash H\"";
static const char form_b[] = "identifier \"dev.veyra.app\" and certificate leaf = H\"";

enum requirement_form { FORM_NONE, FORM_A, FORM_B };

extern char** environ;

/* Read from the process environment itself: sudo hooks getenv() so that
 * code running inside it sees the environment it builds for the command,
 * from which env_reset has already removed the SSH variables. */
static int has_variable(const char* name) {
    size_t length = strlen(name);
    for (char** entry = environ; entry != NULL && *entry != NULL; entry++) {
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return 1;
    }
    return 0;
}

static int session_is_remote(void) { return has_variable("SSH_CONNECTION") || has_variable("SSH_CLIENT"); }

/* A folder or file anyone but its owner could change would let them pick
 * which program sudo trusts. */
static int owned_safely(const struct stat* st, uid_t owner) { return st->st_uid == owner && (st->st_mode & 022) == 0; }

static int folder_is_safe(const struct veyra_config* config) {
    struct stat st;
    if (lstat(config->config_dir, &st) != 0) return 0;
    return S_ISDIR(st.st_mode) && owned_safely(&st, config->config_owner);
}

/* The first line of the requirement file, without its line feed. The file is
 * checked by name, then opened without following links and checked again
 * through the descriptor, so it cannot be swapped in between. */
static int read_requirement(const struct veyra_config* config, char line[REQUIREMENT_SIZE], size_t* length) {
    struct stat named, opened;
    if (lstat(config->requirement_file, &named) != 0) return 0;
    if (!S_ISREG(named.st_mode) || !owned_safely(&named, config->config_owner)) return 0;

    int fd = open(config->requirement_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    if (fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
        !S_ISREG(opened.st_mode) || !owned_safely(&opened, config->config_owner)) {
        close(fd);
        return 0;
    }

    size_t used = 0;
    while (used < REQUIREMENT_SIZE - 1) {
        ssize_t n = read(fd, line + used, REQUIREMENT_SIZE - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += (size_t)n;
    }
    close(fd);
    line[used] = '\0';
    if (used == 0) return 0;

    const char* end = memchr(line, '\n', used);
    *length = end ? (size_t)(end - line) : used;
    line[*length] = '\0';
    return 1;
}

static int is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

/* The line must be one of the two prefixes, 40 lowercase hexadecimal digits
 * and a closing double quote, nothing more. Lengths come from the bytes read,
 * so a zero byte inside the line cannot hide a tail. */
static enum requirement_form requirement_form(const char* line, size_t length, const char** digits) {
    enum requirement_form form;
    size_t prefix;
    if (length >= sizeof form_a - 1 && memcmp(line, form_a, sizeof form_a - 1) == 0) {
        form = FORM_A;
        prefix = sizeof form_a - 1;
    } else if (length >= sizeof form_b - 1 && memcmp(line, form_b, sizeof form_b - 1) == 0) {
        form = FORM_B;
        prefix = sizeof form_b - 1;
    } else {
        return FORM_NONE;
    }
    if (length != prefix + HEX_DIGITS + 1 || line[length - 1] != '"') return FORM_NONE;
    for (size_t i = prefix; i < prefix + HEX_DIGITS; i++) {
        if (!is_hex_digit(line[i])) return FORM_NONE;
    }
    *digits = line + prefix;
    return form;
}

/* SHA-1 of the file behind `fd`, as 40 lowercase hexadecimal digits. */
static int hash_file(int fd, char hex[HEX_DIGITS + 1]) {
    static const char alphabet[] = "0123456789abcdef";
    struct veyra_sha1 ctx;
    unsigned char chunk[4096];
    unsigned char digest[VEYRA_SHA1_DIGEST_SIZE];

    veyra_sha1_init(&ctx);
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        veyra_sha1_update(&ctx, chunk, (size_t)n);
    }
    veyra_sha1_final(&ctx, digest);
    for (int i = 0; i < VEYRA_SHA1_DIGEST_SIZE; i++) {
        hex[2 * i] = alphabet[digest[i] >> 4];
        hex[2 * i + 1] = alphabet[digest[i] & 0xf];
    }
    hex[HEX_DIGITS] = '\0';
    return 1;
}

/* Linux has no code signatures: the agent is trusted when it runs as the
 * user and the SHA-1 of its executable is the one in the requirement line
 * (form A). Form B names a signing certificate, which nothing here can check,
 * so it never matches. The peer's pidfd, where the kernel gives one, proves
 * the process id still belonged to the peer when its executable was opened. */
static int peer_is_agent(int fd, uid_t uid, const char* requirement, size_t length) {
    const char* digits = NULL;
    if (requirement_form(requirement, length, &digits) != FORM_A) return 0;

    struct ucred cred;
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return 0;
    if (cred.uid != uid || cred.pid <= 0) return 0;

    int pidfd = -1;
    size = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) {
        if (errno != ENOPROTOOPT) return 0;
        pidfd = -1;
    }

    int trusted = 0;
    char exe_path[32];
    snprintf(exe_path, sizeof exe_path, "/proc/%d/exe", (int)cred.pid);
    int exe = open(exe_path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (exe >= 0) {
        int same_process = 1;
        if (pidfd >= 0) {
            /* Signal 0 only asks whether the process is still there; EPERM
             * means it is, but belongs to someone we may not signal. */
            same_process = syscall(SYS_pidfd_send_signal, pidfd, 0, NULL, 0) == 0 || errno == EPERM;
        }
        char hex[HEX_DIGITS + 1];
        if (same_process && hash_file(exe, hex)) trusted = memcmp(hex, digits, HEX_DIGITS) == 0;
        close(exe);
    }
    if (pidfd >= 0) close(pidfd);
    return trusted;
}

/* The name of sudo's parent (normally the shell), for the agent's log. Control
 * characters are replaced so that a process cannot break the request line
 * by naming itself. */
static void parent_name(char name[NAME_SIZE]) {
    strcpy(name, "unknown");
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/comm", (int)getppid());
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    char comm[NAME_SIZE];
    ssize_t n;
    do {
        n = read(fd, comm, sizeof comm - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return;
    if (comm[n - 1] == '\n') n--;
    for (ssize_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)comm[i];
        name[i] = (c < 0x20 || c == 0x7f) ? '?' : (char)c;
    }
    name[n] = '\0';
}

static void tell(pam_handle_t* pamh) {
    const void* item = NULL;
    if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == NULL) return;
    const struct pam_conv* conv = item;
    if (conv->conv == NULL) return;

    struct pam_message message = {.msg_style = PAM_TEXT_INFO, .msg = text_shown};
    const struct pam_message* messages[1] = {&message};
    struct pam_response* responses = NULL;
    conv->conv(1, messages, &responses, conv->appdata_ptr);
    if (responses != NULL) {
        free(responses[0].resp);
        free(responses);
    }
}

static long long monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Approval is exactly "OK" and a line feed, then the end of the stream, all
 * within one deadline counted from the request: a peer that trickles bytes
 * cannot stretch the wait beyond it. The count of bytes matters as well as
 * their value, so that "OK\n" followed by a zero byte is no approval. */
static int reply_approves(int fd, int timeout_ms) {
    char reply[REPLY_SIZE];
    memset(reply, 0, sizeof reply);
    size_t used = 0;
    int ended = 0;
    long long deadline = monotonic_ms() + timeout_ms;

    while (used < REPLY_SIZE - 1) {
        long long left = deadline - monotonic_ms();
        if (left <= 0) break;
        struct pollfd pfd = {.fd = fd, .events = POLLIN};
        int ready = poll(&pfd, 1, (int)left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = read(fd, reply + used, REPLY_SIZE - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) ended = 1;
        if (n <= 0) break;
        used += (size_t)n;
    }
    return ended && used == 3 && memcmp(reply, "OK\n", 3) == 0;
}

int veyra_authenticate(const struct veyra_config* config, pam_handle_t* pamh) {
    /* A local session and a sound installation naming whom to trust. */
    if (session_is_remote()) return PAM_IGNORE;
    if (!folder_is_safe(config)) return PAM_IGNORE;
    char requirement[REQUIREMENT_SIZE];
    size_t requirement_length = 0;
    if (!read_requirement(config, requirement, &requirement_length)) return PAM_IGNORE;
    const char* digits = NULL;
    if (requirement_form(requirement, requirement_length, &digits) == FORM_NONE) return PAM_IGNORE;

    /* The user as sudo already knows them; PAM_USER never prompts, where
     * pam_get_user would ask when it is unset. */
    const void* item = NULL;
    if (pam_get_item(pamh, PAM_USER, &item) != PAM_SUCCESS || item == NULL) return PAM_IGNORE;
    const char* user = item;
    if (user[0] == '\0') return PAM_IGNORE;

    char passwd_buffer[PASSWD_SIZE];
    struct passwd entry;
    struct passwd* found = NULL;
    if (getpwnam_r(user, &entry, passwd_buffer, sizeof passwd_buffer, &found) != 0 || found == NULL) {
        explicit_bzero(passwd_buffer, sizeof passwd_buffer);
        return PAM_IGNORE;
    }
    uid_t uid = entry.pw_uid;

    /* The user's own socket, at a path that fits the address. */
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    int length = snprintf(address.sun_path, sizeof address.sun_path, config->socket_format, entry.pw_dir);
    explicit_bzero(passwd_buffer, sizeof passwd_buffer);
    if (length < 0 || length > SOCKET_PATH_MAX) return PAM_IGNORE;
    struct stat st;
    if (lstat(address.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) return PAM_IGNORE;

    /* Connect and make sure it is Veyra that answered. Linux has no
     * SO_NOSIGPIPE; the request goes out with MSG_NOSIGNAL instead. The send
     * time-out also bounds connect, which waits while a listener's backlog is
     * full. */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return PAM_IGNORE;
    struct timeval timeout = {.tv_sec = config->reply_timeout_ms / 1000,
                              .tv_usec = (config->reply_timeout_ms % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0 ||
        !peer_is_agent(fd, uid, requirement, requirement_length)) {
        close(fd);
        return PAM_IGNORE;
    }

    /* From here on the agent was asked, so anything but its approval
     * is a refusal. */
    char name[NAME_SIZE];
    parent_name(name);
    char request[REQUEST_SIZE];
    int request_length = snprintf(request, sizeof request, "verify sudo from %s\n", name);
    if (request_length < 0) request_length = 0;
    if ((size_t)request_length >= sizeof request) request_length = sizeof request - 1;

    tell(pamh);

    ssize_t sent = send(fd, request, (size_t)request_length, MSG_NOSIGNAL);
    if (sent != request_length || sent <= 0) {
        close(fd);
        return PAM_AUTH_ERR;
    }
    int approved = reply_approves(fd, config->reply_timeout_ms);
    close(fd);
    return approved ? PAM_SUCCESS : PAM_AUTH_ERR;
}

EXPORTED int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)flags;
    (void)argc;
    (void)argv;
    static const struct veyra_config installed = {
        .config_dir = VEYRA_CONFIG_DIR,
        .requirement_file = VEYRA_REQUIREMENT_FILE,
        .socket_format = VEYRA_SOCKET_FORMAT,
        .config_owner = VEYRA_CONFIG_OWNER,
        .reply_timeout_ms = VEYRA_REPLY_TIMEOUT_MS,
    };
    return veyra_authenticate(&installed, pamh);
}

EXPORTED int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
