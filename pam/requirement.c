/* The requirement line and the program hash, shared by the root programs
 * that decide whom to trust. */

#define _GNU_SOURCE

#include "requirement.h"
#include "sha1.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char form_a[] = "cdhash H\"";
static const char form_b[] = "identifier \"dev.veyra.app\" and certificate leaf = H\"";

/* A folder or file anyone but its owner could change would let them pick
 * which program sudo trusts. */
int veyra_owned_safely(const struct stat* st, uid_t owner) { return st->st_uid == owner && (st->st_mode & 022) == 0; }

int veyra_folder_is_safe(const char* path, uid_t owner) {
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    return S_ISDIR(st.st_mode) && veyra_owned_safely(&st, owner);
}

/* The first line of the requirement file, without its line feed. The file is
 * checked by name, then opened without following links and checked again
 * through the descriptor, so it cannot be swapped in between. */
int veyra_read_requirement(const char* path, uid_t owner, char line[VEYRA_REQUIREMENT_SIZE], size_t* length) {
    struct stat named, opened;
    if (lstat(path, &named) != 0) return 0;
    if (!S_ISREG(named.st_mode) || !veyra_owned_safely(&named, owner)) return 0;

    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    if (fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
        !S_ISREG(opened.st_mode) || !veyra_owned_safely(&opened, owner)) {
        close(fd);
        return 0;
    }

    size_t used = 0;
    while (used < VEYRA_REQUIREMENT_SIZE - 1) {
        ssize_t n = read(fd, line + used, VEYRA_REQUIREMENT_SIZE - 1 - used);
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
enum veyra_requirement_form veyra_requirement_form(const char* line, size_t length, const char** digits) {
    enum veyra_requirement_form form;
    size_t prefix;
    if (length >= sizeof form_a - 1 && memcmp(line, form_a, sizeof form_a - 1) == 0) {
        form = VEYRA_FORM_A;
        prefix = sizeof form_a - 1;
    } else if (length >= sizeof form_b - 1 && memcmp(line, form_b, sizeof form_b - 1) == 0) {
        form = VEYRA_FORM_B;
        prefix = sizeof form_b - 1;
    } else {
        return VEYRA_FORM_NONE;
    }
    if (length != prefix + VEYRA_HEX_DIGITS + 1 || line[length - 1] != '"') return VEYRA_FORM_NONE;
    for (size_t i = prefix; i < prefix + VEYRA_HEX_DIGITS; i++) {
        if (!is_hex_digit(line[i])) return VEYRA_FORM_NONE;
    }
    *digits = line + prefix;
    return form;
}

long long veyra_monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void hex_of(const unsigned char digest[VEYRA_SHA1_DIGEST_SIZE], char hex[VEYRA_HEX_DIGITS + 1]) {
    static const char alphabet[] = "0123456789abcdef";
    for (int i = 0; i < VEYRA_SHA1_DIGEST_SIZE; i++) {
        hex[2 * i] = alphabet[digest[i] >> 4];
        hex[2 * i + 1] = alphabet[digest[i] & 0xf];
    }
    hex[VEYRA_HEX_DIGITS] = '\0';
}

/* The hashing itself, in a child: a read from a mount that stops answering
 * cannot be abandoned by the thread that waits in it, but a process can be
 * killed. The child writes the digest to `out`, or nothing. */
static void hash_in_child(int fd, long long max_bytes, int out) {
    struct veyra_sha1 ctx;
    unsigned char chunk[4096];
    unsigned char digest[VEYRA_SHA1_DIGEST_SIZE];
    long long total = 0;
    veyra_sha1_init(&ctx);
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) _exit(1);
        if (n == 0) break;
        total += n;
        if (total > max_bytes) _exit(1);
        veyra_sha1_update(&ctx, chunk, (size_t)n);
    }
    veyra_sha1_final(&ctx, digest);
    (void)!write(out, digest, sizeof digest);
    _exit(0);
}

int veyra_hash_bounded(int fd, long long max_bytes, int timeout_ms, char hex[VEYRA_HEX_DIGITS + 1]) {
    long long deadline = veyra_monotonic_ms() + timeout_ms;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 0;
    pid_t child = fork();
    if (child < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return 0;
    }
    if (child == 0) {
        close(pipe_fds[0]);
        hash_in_child(fd, max_bytes, pipe_fds[1]);
    }
    close(pipe_fds[1]);
    /* Signalled through its pidfd, so that a child that was already reaped
     * (where sudo ignores SIGCHLD) cannot stand for another process. */
    int child_fd = (int)syscall(SYS_pidfd_open, child, 0);

    unsigned char digest[VEYRA_SHA1_DIGEST_SIZE];
    size_t used = 0;
    while (used < sizeof digest) {
        long long left = deadline - veyra_monotonic_ms();
        if (left <= 0) break;
        struct pollfd pfd = {.fd = pipe_fds[0], .events = POLLIN};
        int ready = poll(&pfd, 1, (int)left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = read(pipe_fds[0], digest + used, sizeof digest - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += (size_t)n;
    }
    close(pipe_fds[0]);
    if (child_fd >= 0) {
        syscall(SYS_pidfd_send_signal, child_fd, SIGKILL, NULL, 0);
        close(child_fd);
    } else if (used != sizeof digest) {
        kill(child, SIGKILL);
    }
    /* Reaped at once when it ended; one stuck where even SIGKILL waits is
     * left to sudo rather than waited for. */
    for (int i = 0; i < 20 && waitpid(child, NULL, WNOHANG) == 0; i++) usleep(5000);
    if (used != sizeof digest) return 0;
    hex_of(digest, hex);
    return 1;
}
