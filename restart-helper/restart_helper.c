/* veyra-restart-helper: keeps the owner's login password while unlock after
 * a restart is armed, leaves it for one login when the machine goes down,
 * and makes sure that login is followed by a face check.
 *
 * Runs as root. Everything the root side does is here, in fixed buffers,
 * one request at a time; the secrets it holds are wiped on every path. */

#define _GNU_SOURCE

#include "restart_helper.h"
#include "requirement.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <plist/plist.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

/* The authorization right that is read and written through the authdb tool; the two mechanism
   strings below are compared byte for byte with entries of its "mechanisms" array. */
#define RIGHT_NAME "system.login.console"
#define STOCK_MECHANISM "loginwindow:login"
#define VEYRA_MECHANISM "VeyraLogin:login,privileged"
/* The armed rule is written with one try; STOCK_TRIES is written only when disarm has no saved
   stock rule and rebuilds the rule from the current one. */
#define ARMED_TRIES 1
#define STOCK_TRIES 10000

/* One byte more than the longest request, so read_request can always end the text with a zero
   byte. */
#define REQUEST_SIZE (VEYRA_RESTART_REQUEST_MAX + 1)
#define COMMAND_SIZE 64
#define ARGUMENT_SIZE VEYRA_RESTART_USER_SIZE
#define ESCAPED_SIZE 1024
/* veyra_restart_filevault_input refuses any text that would reach this length, whatever buffer it
   is given. */
#define FILEVAULT_INPUT_SIZE 2600
/* read_right keeps at most 65535 bytes of the tool's output; veyra_restart_run_tool reads and
   drops anything beyond that. */
#define RIGHT_SIZE 65536
#define PASSWD_SIZE 4096
#define LOG_SIZE 512
#define PROC_PATH_SIZE 64
#define STATUS_SIZE 4096
/* Upper bound on the peer executable's size, checked both with fstat and by the bounded hash. */
#define EXECUTABLE_MAX_BYTES (256LL * 1024 * 1024)
/* The face-check marker holds one number; anything longer is no marker. */
#define MARKER_SIZE 32
/* How long, in milliseconds, the armed user may be away from the console before watch_logout
   disarms. */
#define AWAY_LIMIT_MS 16000
/* 450 tries of POLL_MS each, about 45 seconds, for the boot check to find a marker. */
#define BOOT_MARKER_TRIES 450
/* The face check runs only while the marker's modification time is at most this many seconds in
   the past. */
#define BOOT_WINDOW_SECONDS 89
/* 30 polls of 100 ms give the lock helper about 3 seconds to see the session locked. */
#define LOCK_POLLS 30
#define POLL_MS 100

#ifndef SO_PEERPIDFD
/* When the running kernel does not know this option, getsockopt fails with ENOPROTOOPT or EINVAL,
   and peer_is_trusted then goes on without a pidfd. */
#define SO_PEERPIDFD 77
#endif

/* The armed record. One per process: the daemon serves one request at a
 * time on one thread. */
static struct {
    int armed;
    uid_t armed_uid;
    char armed_user[VEYRA_RESTART_USER_SIZE];
    char armed_password[VEYRA_RESTART_PASSWORD_SIZE];
    /* Set when the rule was armed but the disk-encryption step failed, so that repeating the same
       arm request runs both steps again instead of returning early. */
    int filevault_failed;
} record;

/* Written only by the SIGTERM handler; volatile sig_atomic_t is the type a signal handler may set
   and the main loop may read. */
static volatile sig_atomic_t stopping;

static void on_sigterm(int signal_number) {
    (void)signal_number;
    stopping = 1;
}

/* explicit_bzero is used so the wipe cannot be removed as a dead store; runs before every new arm,
   on disarm, on logout and when the daemon ends. */
void veyra_restart_forget(void) {
    record.armed = 0;
    record.filevault_failed = 0;
    record.armed_uid = 0;
    explicit_bzero(record.armed_user, sizeof record.armed_user);
    explicit_bzero(record.armed_password, sizeof record.armed_password);
}

/* user, when given, must hold VEYRA_RESTART_USER_SIZE bytes, because the whole buffer is copied,
   zero bytes included. */
int veyra_restart_is_armed(uid_t* uid, char user[VEYRA_RESTART_USER_SIZE]) {
    if (!record.armed) return 0;
    if (uid != NULL) *uid = record.armed_uid;
    if (user != NULL) memcpy(user, record.armed_user, VEYRA_RESTART_USER_SIZE);
    return 1;
}

/* Checks only the user and password bytes, not the flags or the uid. */
int veyra_restart_record_is_wiped(void) {
    for (size_t i = 0; i < sizeof record.armed_user; i++)
        if (record.armed_user[i] != 0) return 0;
    for (size_t i = 0; i < sizeof record.armed_password; i++)
        if (record.armed_password[i] != 0) return 0;
    return 1;
}

/* ---- The system log ---- */

static void log_line(const struct veyra_restart_config* config, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* vsnprintf truncates a line to 511 bytes; a config log hook, when set, takes the line in place of
   syslog. */
static void log_line(const struct veyra_restart_config* config, const char* format, ...) {
    char line[LOG_SIZE];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (config->log != NULL) {
        config->log(config->log_data, line);
        return;
    }
    syslog(LOG_NOTICE, "%s", line);
}

/* ---- The system ---- */

static const struct veyra_restart_system* system_of(const struct veyra_restart_config* config) {
    /* Every clock, sleep, console and session query goes through this one table, so a config can
       swap in its own hooks. */
    return config->system != NULL ? config->system : veyra_restart_real_system();
}

static long long now_ms(const struct veyra_restart_config* config) {
    const struct veyra_restart_system* s = system_of(config);
    return s->monotonic_ms(s->data);
}

static void sleep_ms(const struct veyra_restart_config* config, int ms) {
    const struct veyra_restart_system* s = system_of(config);
    s->sleep_ms(s->data, ms);
}

/* The console user, or -1 for the login screen and for not knowing: both
 * mean the armed user is not there. */
static long long console_owner(const struct veyra_restart_config* config, int* login_screen) {
    /* console_user returning 1 gives a uid; 0 means the login screen is showing; any other value
       means not known. */
    const struct veyra_restart_system* s = system_of(config);
    uid_t uid = 0;
    int found = s->console_user(s->data, &uid);
    if (login_screen != NULL) *login_screen = found == 0;
    return found == 1 ? (long long)uid : -1;
}

/* ---- Files owned by root ---- */

static int folder_is_safe(const struct veyra_restart_config* config, const char* path) {
    return veyra_folder_is_safe(path, config->owner);
}

/* The state folder, made when first needed; never through a link, never
 * one that someone else could change. */
static int prepare_state_folder(const struct veyra_restart_config* config) {
    /* An existing folder is accepted and then checked for ownership before chmod, so a folder made
       earlier with a wider mode is brought back to 0700. */
    if (mkdir(config->state_dir, 0700) != 0 && errno != EEXIST) return 0;
    if (!folder_is_safe(config, config->state_dir)) return 0;
    return chmod(config->state_dir, 0700) == 0;
}

int veyra_restart_write_private(const char* path, const char* data, size_t length) {
    /* Removing any file or link first lets O_EXCL insist on creating a new file, so nothing
       already at the path is ever written through. */
    if (unlink(path) != 0 && errno != ENOENT) return 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    size_t written = 0;
    /* Interrupted writes are retried; an error or a zero-byte write stops the loop, and the short
       count then fails the call. */
    while (written < length) {
        ssize_t n = write(fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += (size_t)n;
    }
    /* fchmod sets exactly 0600 on the open file, whatever the process umask did to the mode given
       to open. */
    int ok = written == length && fchmod(fd, 0600) == 0;
    if (close(fd) != 0) ok = 0;
    /* A failed write leaves no partial file behind. */
    if (!ok) unlink(path);
    return ok;
}

/* Serialises the list in XML; a list holding a secret has its bytes wiped
 * before they go back to the allocator. */
static int write_private_plist(const char* path, plist_t list, int secret) {
    /* An empty serialisation counts as failure, and nothing is written. */
    char* xml = NULL;
    uint32_t length = 0;
    plist_to_xml(list, &xml, &length);
    if (xml == NULL || length == 0) {
        if (xml != NULL) plist_to_xml_free(xml);
        return 0;
    }
    int ok = veyra_restart_write_private(path, xml, length);
    /* The XML of a secret list is wiped after the write, whether the write succeeded or not. */
    if (secret) explicit_bzero(xml, length);
    plist_to_xml_free(xml);
    return ok;
}

/* A whole regular file owned by root, read without following links. */
static ssize_t read_root_file(const struct veyra_restart_config* config, const char* path, char* buffer, size_t size,
                              struct stat* st) {
    /* O_NONBLOCK keeps the open from hanging on a FIFO; fstat then turns down anything that is not
       a regular file owned by config->owner. A return equal to size means the file may be longer. */
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != config->owner) {
        close(fd);
        return -1;
    }
    size_t used = 0;
    while (used < size) {
        ssize_t n = read(fd, buffer + used, size - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        used += (size_t)n;
    }
    close(fd);
    return (ssize_t)used;
}

/* Reads the marker as a decimal uid. Example: "501\n" loses its newline and gives 501; "5x", an
   empty or blank file, or a read that fills all 32 bytes give -1. */
long long veyra_restart_marker_user(const struct veyra_restart_config* config) {
    char text[MARKER_SIZE];
    struct stat st;
    ssize_t length = read_root_file(config, config->marker_file, text, sizeof text, &st);
    if (length <= 0 || length == (ssize_t)sizeof text) return -1;
    size_t end = (size_t)length;
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '\t')) end--;
    if (end == 0) return -1;
    unsigned long long value = 0;
    for (size_t i = 0; i < end; i++) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (unsigned long long)(text[i] - '0');
        /* Checking after every digit keeps the value small enough that the next multiplication
           cannot wrap. */
        if (value > UINT32_MAX) return -1;
    }
    /* UINT32_MAX is the value of (uid_t)-1 on Linux, so it is never taken as a user. */
    if (value == UINT32_MAX) return -1;
    return (long long)value;
}

/* lstat reports the path itself and does not follow a link; 0 on failure. With 0, the boot check's
   window test fails at once, so no face check runs. */
static time_t marker_time(const struct veyra_restart_config* config) {
    struct stat st;
    if (lstat(config->marker_file, &st) != 0) return 0;
    return st.st_mtime;
}

/* ---- Child processes ---- */

int veyra_restart_run_tool(const char* const* argv, const char* input, size_t input_length, char* output,
                           size_t output_size, size_t* output_length) {
    /* Runs argv[0] by path with no search; stdin comes from input and stdout goes into output, or
       /dev/null where either is NULL, and stderr always goes to /dev/null. Returns the exit
       status, or -1 for a pipe, fork or wait failure or a death by signal. */
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (output_length != NULL) *output_length = 0;
    /* O_CLOEXEC keeps the spare pipe ends out of the tool; dup2 clears that flag on the copies
       made at 0 and 1, so only those survive exec. */
    if (input != NULL && pipe2(in, O_CLOEXEC) != 0) return -1;
    if (output != NULL && pipe2(out, O_CLOEXEC) != 0) {
        if (input != NULL) {
            close(in[0]);
            close(in[1]);
        }
        return -1;
    }
    pid_t child = fork();
    if (child < 0) {
        if (input != NULL) {
            close(in[0]);
            close(in[1]);
        }
        if (output != NULL) {
            close(out[0]);
            close(out[1]);
        }
        return -1;
    }
    if (child == 0) {
        sigset_t empty;
        sigemptyset(&empty);
        /* The signal mask and ignored dispositions survive exec, so the daemon's blocked SIGTERM
           and ignored SIGPIPE are reset before the tool runs. */
        sigprocmask(SIG_SETMASK, &empty, NULL);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        /* Any failure in the child shows up in the parent as exit status 127. */
        if (null < 0) _exit(127);
        if (dup2(input != NULL ? in[0] : null, 0) < 0 || dup2(output != NULL ? out[1] : null, 1) < 0 ||
            dup2(null, 2) < 0)
            _exit(127);
        execv(argv[0], (char* const*)argv);
        _exit(127);
    }
    if (input != NULL) {
        /* The whole input is written before any output is read; closing the write end afterwards
           gives the tool end-of-file. */
        close(in[0]);
        size_t written = 0;
        while (written < input_length) {
            ssize_t n = write(in[1], input + written, input_length - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += (size_t)n;
        }
        close(in[1]);
    }
    if (output != NULL) {
        /* The parent's copy of the write end must close, or read would never see end-of-file once
           the tool exits. */
        close(out[1]);
        size_t used = 0;
        char discard[512];
        for (;;) {
            /* What does not fit is read and dropped, so the tool never
             * blocks on a full pipe. */
            int fits = used < output_size - 1;
            /* One byte of output_size is kept for the terminator. Example: a 65536-byte buffer
               keeps 65535 bytes and drops the rest. */
            ssize_t n =
                fits ? read(out[0], output + used, output_size - 1 - used) : read(out[0], discard, sizeof discard);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (fits) used += (size_t)n;
        }
        close(out[0]);
        output[used] = '\0';
        if (output_length != NULL) *output_length = used;
    }
    int status = 0;
    /* waitpid is retried on EINTR, so the child is always reaped unless another error occurs. */
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* ---- The login right ---- */

static int rule_has(plist_t rule, const char* mechanism) {
    /* A NULL or malformed rule simply gives 0, so callers can pass read_right's result straight
       in. */
    if (rule == NULL || plist_get_node_type(rule) != PLIST_DICT) return 0;
    plist_t mechanisms = plist_dict_get_item(rule, "mechanisms");
    if (mechanisms == NULL || plist_get_node_type(mechanisms) != PLIST_ARRAY) return 0;
    uint32_t count = plist_array_get_size(mechanisms);
    for (uint32_t i = 0; i < count; i++) {
        plist_t item = plist_array_get_item(mechanisms, i);
        if (item == NULL || plist_get_node_type(item) != PLIST_STRING) continue;
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(item, &length);
        if (text != NULL && length == strlen(mechanism) && memcmp(text, mechanism, length) == 0) return 1;
    }
    return 0;
}

/* Replaces the first `from` among the mechanisms by `to`, in its place, and
 * sets the number of tries. */
static void swap_mechanism(plist_t rule, const char* from, const char* to, uint64_t tries) {
    /* Only called on rules for which rule_has has already found a "mechanisms" array. "tries" is
       set even when `from` is not found. */
    plist_t mechanisms = plist_dict_get_item(rule, "mechanisms");
    uint32_t count = plist_array_get_size(mechanisms);
    for (uint32_t i = 0; i < count; i++) {
        plist_t item = plist_array_get_item(mechanisms, i);
        if (item == NULL || plist_get_node_type(item) != PLIST_STRING) continue;
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(item, &length);
        if (text != NULL && length == strlen(from) && memcmp(text, from, length) == 0) {
            plist_array_set_item(mechanisms, plist_new_string(to), i);
            break;
        }
    }
    plist_dict_set_item(rule, "tries", plist_new_uint(tries));
}

/* Rejects empty text, text too long for the uint32 length libplist takes, and any root that is not
   a dictionary. */
static plist_t dictionary_from_xml(const char* xml, size_t length) {
    if (length == 0 || length > UINT32_MAX) return NULL;
    plist_t list = NULL;
    plist_from_xml(xml, (uint32_t)length, &list);
    if (list != NULL && plist_get_node_type(list) != PLIST_DICT) {
        plist_free(list);
        list = NULL;
    }
    return list;
}

static plist_t read_right(const struct veyra_restart_config* config) {
    const char* argv[] = {config->authdb, "read", RIGHT_NAME, NULL};
    char xml[RIGHT_SIZE];
    size_t length = 0;
    /* A non-zero exit from the tool gives NULL, which every caller treats as "not armed" or as a
       failure. */
    if (veyra_restart_run_tool(argv, NULL, 0, xml, sizeof xml, &length) != 0) return NULL;
    return dictionary_from_xml(xml, length);
}

/* Writing the right applies it; an armed one logs `user` in once after the
 * restart, so the tool is told whom (NULL when restoring). */
static int write_right(const struct veyra_restart_config* config, plist_t rule, const char* user) {
    char* xml = NULL;
    uint32_t length = 0;
    plist_to_xml(rule, &xml, &length);
    if (xml == NULL) return 0;
    /* When user is NULL it ends argv, so restoring passes only three arguments to the tool. */
    const char* argv[] = {config->authdb, "write", RIGHT_NAME, user, NULL};
    int status = veyra_restart_run_tool(argv, xml, length, NULL, 0, NULL);
    plist_to_xml_free(xml);
    return status == 0;
}

/* Deletes the saved pass, then restores the right only when the armed mechanism is in it: the
   stock rule saved at arming if it still holds the stock mechanism, otherwise the current rule
   with the mechanism swapped back. Returns 1 when a restore was attempted and 0 when nothing was
   armed. */
int veyra_restart_disarm(const struct veyra_restart_config* config) {
    unlink(config->pass_file);
    plist_t right = read_right(config);
    if (!rule_has(right, VEYRA_MECHANISM)) {
        if (right != NULL) plist_free(right);
        return 0;
    }
    char xml[RIGHT_SIZE];
    struct stat st;
    ssize_t length = -1;
    /* The saved stock rule is trusted only from a state folder that passes the ownership check. */
    if (folder_is_safe(config, config->state_dir))
        length = read_root_file(config, config->stock_rule_file, xml, sizeof xml, &st);
    /* A read that fills the whole buffer could be cut short, so it is not parsed. */
    plist_t stock = length > 0 && length < (ssize_t)sizeof xml ? dictionary_from_xml(xml, (size_t)length) : NULL;
    if (stock != NULL && rule_has(stock, STOCK_MECHANISM)) {
        (void)write_right(config, stock, NULL);
    } else {
        plist_t copy = plist_copy(right);
        swap_mechanism(copy, VEYRA_MECHANISM, STOCK_MECHANISM, STOCK_TRIES);
        (void)write_right(config, copy, NULL);
        plist_free(copy);
    }
    if (stock != NULL) plist_free(stock);
    plist_free(right);
    return 1;
}

/* Arms the right only from the stock rule, and calling it again while armed returns 1 with nothing
   changed. The stock rule is saved before the right changes so that disarm can put it back. */
static int arm_rule_impl(const struct veyra_restart_config* config, const char* user) {
    if (!folder_is_safe(config, config->login_bundle)) return 0;
    plist_t right = read_right(config);
    if (right == NULL) return 0;
    if (rule_has(right, VEYRA_MECHANISM)) {
        plist_free(right);
        return 1;
    }
    /* Another login configuration than the stock one: not ours to change. */
    if (!rule_has(right, STOCK_MECHANISM)) {
        plist_free(right);
        return 0;
    }
    /* Nothing has changed in the right yet, so this disarm only removes the pass file and finds
       nothing to restore. */
    if (!prepare_state_folder(config) || !write_private_plist(config->stock_rule_file, right, 0)) {
        plist_free(right);
        veyra_restart_disarm(config);
        return 0;
    }
    plist_t copy = plist_copy(right);
    swap_mechanism(copy, STOCK_MECHANISM, VEYRA_MECHANISM, ARMED_TRIES);
    /* The armed right is written with the user, so the tool knows whom the one login after the
       restart is for. */
    int written = write_right(config, copy, user);
    plist_free(copy);
    plist_free(right);
    if (!written) {
        veyra_restart_disarm(config);
        return 0;
    }
    return 1;
}

/* ---- Disk encryption ---- */

/* XML text escaping into `out`; 0 when the result would not stay below
 * `size` bytes. */
static int escape_xml(const char* text, char* out, size_t size) {
    /* The test `used + length >= size` always leaves a byte for the terminator. Example: "a&b"
       becomes "a&amp;b", 7 bytes, and needs size 8 or more. */
    size_t used = 0;
    for (const char* c = text; *c != '\0'; c++) {
        const char* piece;
        char single[2] = {*c, '\0'};
        switch (*c) {
            case '&':
                piece = "&amp;";
                break;
            case '<':
                piece = "&lt;";
                break;
            case '>':
                piece = "&gt;";
                break;
            case '"':
                piece = "&quot;";
                break;
            case '\'':
                piece = "&apos;";
                break;
            default:
                piece = single;
                break;
        }
        size_t length = strlen(piece);
        if (used + length >= size) return 0;
        memcpy(out + used, piece, length);
        used += length;
    }
    out[used] = '\0';
    return 1;
}

/* Returns the length of the XML input, or -1; on -1, out has been wiped. Both escaped copies are
   wiped on every path. */
int veyra_restart_filevault_input(const char* user, const char* password, char* out, size_t out_size) {
    char escaped_user[ESCAPED_SIZE], escaped_password[ESCAPED_SIZE];
    int length = -1;
    if (escape_xml(user, escaped_user, sizeof escaped_user) &&
        escape_xml(password, escaped_password, sizeof escaped_password)) {
        length = snprintf(out, out_size,
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\"><dict><key>Username</key><string>%s</string>"
                          "<key>Password</key><string>%s</string></dict></plist>\n",
                          escaped_user, escaped_password);
        /* The length has to fit both the caller's buffer and FILEVAULT_INPUT_SIZE; snprintf
           returns the length it would have needed, so too long shows up here. */
        if (length <= 0 || (size_t)length >= out_size || length >= FILEVAULT_INPUT_SIZE) {
            explicit_bzero(out, out_size);
            length = -1;
        }
    }
    explicit_bzero(escaped_user, sizeof escaped_user);
    explicit_bzero(escaped_password, sizeof escaped_password);
    return length;
}

/* 1 when the disk-encryption tool exits 0, 0 when it exits 1, and -1 for any other result or for
   input that cannot be built; handle_arm logs 0 as not needed. */
static int arm_filevault(const struct veyra_restart_config* config, const char* user, const char* password) {
    char input[FILEVAULT_INPUT_SIZE];
    int length = veyra_restart_filevault_input(user, password, input, sizeof input);
    if (length < 0) return -1;
    const char* argv[] = {config->fdesetup, "authrestart", "-delayminutes", "-1", "-inputplist", NULL};
    int status = veyra_restart_run_tool(argv, input, (size_t)length, NULL, 0, NULL);
    explicit_bzero(input, sizeof input);
    if (status == 0) return 1;
    if (status == 1) return 0;
    return -1;
}

/* ---- Shutting down ---- */

static void shut_down(const struct veyra_restart_config* config, const char* reason) {
    /* The reason is logged before the halt; the halt command's result is not checked. */
    log_line(config, "veyra restart: face check failed (%s), shutting down", reason);
    const char* argv[] = {config->shutdown, "-h", "now", NULL};
    (void)veyra_restart_run_tool(argv, NULL, 0, NULL, 0, NULL);
}

/* ---- Who is asking ---- */

static int read_proc(int proc, const char* name, char* buffer, size_t size) {
    /* Returns the number of bytes read, always terminated; size must be at least 1. */
    int fd = openat(proc, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    size_t used = 0;
    while (used < size - 1) {
        ssize_t n = read(fd, buffer + used, size - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += (size_t)n;
    }
    close(fd);
    buffer[used] = '\0';
    return (int)used;
}

/* A process that someone traces could be made to send anything. */
static int untraced(int proc) {
    /* Needs a "TracerPid:" field that follows a newline and holds exactly 0. Example:
       "TracerPid:\t0\n" gives 1, while a field holding 1234, or no field at all, gives 0. */
    char status[STATUS_SIZE];
    if (read_proc(proc, "status", status, sizeof status) <= 0) return 0;
    const char* tracer = strstr(status, "\nTracerPid:");
    if (tracer == NULL) return 0;
    tracer += strlen("\nTracerPid:");
    while (*tracer == ' ' || *tracer == '\t') tracer++;
    return tracer[0] == '0' && (tracer[1] == '\n' || tracer[1] == '\0');
}

static int still_running(int pidfd) {
    /* Without a pidfd the answer is always yes. Signal 0 delivers nothing and only tests that the
       process exists; EPERM still means it exists. */
    return pidfd < 0 || syscall(SYS_pidfd_send_signal, pidfd, 0, NULL, 0) == 0 || errno == EPERM;
}

/* The peer runs as a user (root is refused: the application never runs as
 * root) and runs the program that the installed requirement names: the
 * SHA-1 of its executable is the line's. The pidfd, where the kernel gives
 * one, pins the process while /proc is read. */
static int peer_is_trusted(const struct veyra_restart_config* config, int fd, uid_t* peer_uid) {
    /* Refuses root and peers with no process id, requires the installed requirement to be of form
       A, and trusts the peer only if its executable's hash matches that requirement's digits. */
    struct ucred cred;
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return 0;
    if (cred.uid == 0 || cred.pid <= 0) return 0;

    char requirement[VEYRA_REQUIREMENT_SIZE];
    size_t length = 0;
    const char* digits = NULL;
    if (!veyra_folder_is_safe(config->config_dir, config->owner) ||
        !veyra_read_requirement(config->requirement_file, config->owner, requirement, &length) ||
        veyra_requirement_form(requirement, length, &digits) != VEYRA_FORM_A)
        return 0;

    int pidfd = -1;
    size = sizeof pidfd;
    /* A pidfd is optional: the kernel's refusal to hand one out is accepted, while any other error
       refuses the peer. */
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) {
        if (errno != ENOPROTOOPT && errno != EINVAL) return 0;
        pidfd = -1;
    }
    char path[PROC_PATH_SIZE];
    snprintf(path, sizeof path, "/proc/%d", (int)cred.pid);
    /* The /proc entry is opened once as a directory handle, so status and exe are read relative to
       it. */
    int proc = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int trusted = 0;
    if (proc >= 0 && still_running(pidfd) && untraced(proc)) {
        int exe = openat(proc, "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat st;
        char hex[VEYRA_HEX_DIGITS + 1];
        /* The hash is bounded both in bytes and by receive_ms, so a huge or slow executable cannot
           hold up the daemon. */
        if (exe >= 0 && fstat(exe, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= EXECUTABLE_MAX_BYTES &&
            veyra_hash_bounded(exe, EXECUTABLE_MAX_BYTES, config->receive_ms, hex))
            trusted = memcmp(hex, digits, VEYRA_HEX_DIGITS) == 0;
        if (exe >= 0) close(exe);
        trusted = trusted && still_running(pidfd);
    }
    if (proc >= 0) close(proc);
    if (pidfd >= 0) close(pidfd);
    *peer_uid = cred.uid;
    return trusted;
}

/* ---- Requests ---- */

/* Whole and shortest-form UTF-8, no zero byte: names and passwords go
 * into XML, which cannot carry anything else. */
static int is_utf8(const unsigned char* text, size_t length) {
    /* Lead bytes 0xc0, 0xc1 and 0xf5 or above are refused outright; overlong three- and four-byte
       forms, UTF-16 surrogates and values above 0x10ffff are refused after decoding. Example: c3
       a9 decodes to 0xe9 and passes. */
    size_t i = 0;
    while (i < length) {
        unsigned char c = text[i];
        size_t extra;
        uint32_t value;
        if (c == 0) return 0;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            value = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            value = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            value = c & 0x07;
        } else {
            return 0;
        }
        /* Written as `length - 1 - i` because i < length here, so the subtraction cannot wrap. */
        if (extra > length - 1 - i) return 0;
        for (size_t k = 1; k <= extra; k++) {
            if ((text[i + k] & 0xc0) != 0x80) return 0;
            value = (value << 6) | (text[i + k] & 0x3f);
        }
        if ((extra == 2 && value < 0x800) || (extra == 3 && (value < 0x10000 || value > 0x10ffff)) ||
            (value >= 0xd800 && value <= 0xdfff))
            return 0;
        i += extra + 1;
    }
    return 1;
}

static int is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

/* One white-space-free word of the first line, at most size - 1 bytes. */
static const char* take_word(const char* at, const char* end, char* word, size_t size, int* ok) {
    while (at < end && is_space(*at)) at++;
    /* A word that is too long clears ok but is still scanned to its end, so the next word starts
       in the right place; the kept part is cut at size - 1 bytes. */
    size_t used = 0;
    while (at < end && !is_space(*at)) {
        if (used + 1 >= size)
            *ok = 0;
        else
            word[used++] = *at;
        at++;
    }
    word[used] = '\0';
    return at;
}

/* Reads until the end of the stream, the receive time-out, an error or the
 * longest request. */
static size_t read_request(int fd, char* buffer) {
    /* Stops at end of stream, on an error, on the receive time-out set in serve, which recv
       reports as an error, or after VEYRA_RESTART_REQUEST_MAX bytes. The buffer must hold
       REQUEST_SIZE bytes. */
    size_t used = 0;
    while (used < VEYRA_RESTART_REQUEST_MAX) {
        ssize_t n = recv(fd, buffer + used, VEYRA_RESTART_REQUEST_MAX - used, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += (size_t)n;
    }
    buffer[used] = '\0';
    return used;
}

/* Always succeeds: the record is wiped before the right is restored, and the result of the restore
   is not checked. */
static int handle_disarm(const struct veyra_restart_config* config) {
    veyra_restart_forget();
    veyra_restart_disarm(config);
    log_line(config, "veyra restart: disarmed");
    return 1;
}

/* Only the user named in the face-check marker can order the shutdown, and only while a marker
   exists. */
static int handle_shutdown(const struct veyra_restart_config* config, uid_t peer) {
    long long marker = veyra_restart_marker_user(config);
    if (marker < 0 || (uid_t)marker != peer) return 0;
    shut_down(config, "someone else is at the Mac");
    return 1;
}

static int handle_arm(const struct veyra_restart_config* config, uid_t peer, const char* user, const char* password,
                      size_t password_length) {
    /* No arming while a face-check marker exists. */
    if (veyra_restart_marker_user(config) >= 0) return 0;
    if (password_length >= VEYRA_RESTART_PASSWORD_SIZE || strlen(user) >= VEYRA_RESTART_USER_SIZE) return 0;
    char buffer[PASSWD_SIZE];
    struct passwd entry, *found = NULL;
    /* The passwd buffer is wiped whether or not the lookup succeeded. */
    int exists = getpwnam_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != NULL;
    uid_t uid = exists ? entry.pw_uid : 0;
    explicit_bzero(buffer, sizeof buffer);
    /* The named user must be the peer itself, so one user cannot arm for another. */
    if (!exists || uid != peer) return 0;

    /* The same user and password, already armed with the disk-encryption step done, returns
       success without running either tool again. */
    if (record.armed && record.armed_uid == uid && strcmp(record.armed_user, user) == 0 &&
        strcmp(record.armed_password, password) == 0 && !record.filevault_failed)
        return 1;

    /* Both steps always run, the disk-encryption one first; the old record is wiped before the new
       one is stored. */
    int filevault = arm_filevault(config, user, password);
    int rule = arm_rule_impl(config, user);
    veyra_restart_forget();
    if (!rule) return 0;

    record.armed_uid = uid;
    /* Both copies include the terminator; the checks at 819 keep them inside the record's buffers. */
    memcpy(record.armed_user, user, strlen(user) + 1);
    memcpy(record.armed_password, password, password_length + 1);
    record.armed = 1;
    record.filevault_failed = filevault < 0;
    log_line(config, "veyra restart: armed for %s, filevault skip %s", user,
             filevault > 0    ? "on"
             : filevault == 0 ? "not needed (FileVault off)"
                              : "FAILED");
    /* If the disk-encryption step failed, the rule and the record stay armed but the request is
       answered with a failure; filevault_failed lets a repeat retry. */
    return filevault >= 0;
}

/* Accepts "disarm", "shutdown", or "arm USER" followed by a newline and the password up to the
   next newline or the end. Example: "arm alice\nsecret\n" gives user alice and password "secret",
   length 6. The password is cut in place inside text, and request points into it. */
void veyra_restart_parse_request(char* text, size_t length, struct veyra_restart_request* request) {
    request->command = VEYRA_RESTART_REFUSED;
    request->user[0] = '\0';
    request->password = NULL;
    request->password_length = 0;
    if (!is_utf8((const unsigned char*)text, length)) return;
    const char* end = text + length;
    const char* line_end = memchr(text, '\n', length);
    const char* first_end = line_end != NULL ? line_end : end;

    char command[COMMAND_SIZE], argument[ARGUMENT_SIZE], extra[2];
    int ok = 1;
    const char* at = take_word(text, first_end, command, sizeof command, &ok);
    at = take_word(at, first_end, argument, sizeof argument, &ok);
    at = take_word(at, first_end, extra, sizeof extra, &ok);
    /* extra holds one byte, so any third word, even of one character, clears ok and refuses the
       request. */
    if (!ok || extra[0] != '\0') goto done;

    if (strcmp(command, "disarm") == 0 && argument[0] == '\0') request->command = VEYRA_RESTART_DISARM;
    if (strcmp(command, "shutdown") == 0 && argument[0] == '\0') request->command = VEYRA_RESTART_SHUTDOWN;
    if (strcmp(command, "arm") == 0 && argument[0] != '\0' && line_end != NULL) {
        char* password = (char*)line_end + 1;
        char* password_end = memchr(password, '\n', (size_t)(end - password));
        if (password_end == NULL) password_end = (char*)end;
        size_t password_length = (size_t)(password_end - password);
        if (password_length == 0 || password_length >= VEYRA_RESTART_PASSWORD_SIZE) goto done;
        *password_end = '\0';
        memcpy(request->user, argument, sizeof request->user);
        request->password = password;
        request->password_length = password_length;
        request->command = VEYRA_RESTART_ARM;
    }
done:
    /* The parsed name is wiped on every path, the refused ones included. */
    explicit_bzero(argument, sizeof argument);
}

/* The request, with its copy of the name, is wiped after use; the password it points to lives in
   the caller's buffer, which serve wipes. */
static int handle_request(const struct veyra_restart_config* config, uid_t peer, char* text, size_t length) {
    struct veyra_restart_request request;
    veyra_restart_parse_request(text, length, &request);
    int ok = 0;
    switch (request.command) {
        case VEYRA_RESTART_DISARM:
            ok = handle_disarm(config);
            break;
        case VEYRA_RESTART_SHUTDOWN:
            ok = handle_shutdown(config, peer);
            break;
        case VEYRA_RESTART_ARM:
            ok = handle_arm(config, peer, request.user, request.password, request.password_length);
            break;
        case VEYRA_RESTART_REFUSED:
            break;
    }
    explicit_bzero(&request, sizeof request);
    return ok;
}

int veyra_restart_serve(const struct veyra_restart_config* config, int fd) {
    /* The same receive_ms bounds each receive and the reply's send. Example: 5000 ms gives 5 s and
       0 µs. */
    struct timeval timeout = {.tv_sec = config->receive_ms / 1000, .tv_usec = (config->receive_ms % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    uid_t peer = 0;
    int ok = 0;
    /* An untrusted peer's request is never read, but the peer still gets "FAIL". */
    if (peer_is_trusted(config, fd, &peer)) {
        char request[REQUEST_SIZE];
        size_t length = read_request(fd, request);
        ok = handle_request(config, peer, request, length);
        explicit_bzero(request, sizeof request);
    }
    /* The answer is sent with MSG_NOSIGNAL, so a peer that has already gone cannot raise SIGPIPE. */
    const char* answer = ok ? "OK\n" : "FAIL\n";
    (void)send(fd, answer, strlen(answer), MSG_NOSIGNAL);
    return ok;
}

/* ---- The daemon ---- */

static void watch_logout(const struct veyra_restart_config* config, long long* away_since) {
    /* Any console owner other than the armed user, the login screen and not knowing all count as
       away. Example: with armed_wake_ms 1000, the first absent poll starts the clock and the poll
       about 16 s later disarms. */
    long long owner = console_owner(config, NULL);
    if (owner >= 0 && (uid_t)owner == record.armed_uid) {
        *away_since = -1;
        return;
    }
    long long now = now_ms(config);
    if (*away_since < 0) {
        *away_since = now;
        return;
    }
    if (now - *away_since < AWAY_LIMIT_MS) return;
    const struct veyra_restart_system* s = system_of(config);
    /* While the system reports shutting down, the arm is kept; away_since stays as it is, so the
       next poll checks again. */
    if (s->shutting_down(s->data) > 0) return;
    veyra_restart_forget();
    veyra_restart_disarm(config);
    log_line(config, "veyra restart: you logged out, disarmed");
    *away_since = -1;
}

/* The daemon is stopping while armed: the pass goes to a root-only file for
 * the one login after the restart, if the login step is still ours. */
static void stop_while_armed(const struct veyra_restart_config* config) {
    /* The pass is written only if the right still holds the armed mechanism and the state folder
       passes the ownership check. */
    if (!record.armed) return;
    plist_t right = read_right(config);
    int ours = rule_has(right, VEYRA_MECHANISM);
    if (right != NULL) plist_free(right);
    if (!ours) return;
    int written = 0;
    plist_t pass = plist_new_dict();
    plist_dict_set_item(pass, "user", plist_new_string(record.armed_user));
    plist_t password = plist_new_string(record.armed_password);
    plist_dict_set_item(pass, "password", password);
    if (folder_is_safe(config, config->state_dir)) written = write_private_plist(config->pass_file, pass, 1);
    /* The node's copy of the password goes back to the allocator wiped. */
    uint64_t length = 0;
    /* plist_get_string_ptr gives the node's own buffer, so wiping it here clears the password's
       copy before plist_free releases it. */
    char* copy = (char*)plist_get_string_ptr(password, &length);
    if (copy != NULL) explicit_bzero(copy, (size_t)length);
    plist_free(pass);
    log_line(config, "veyra restart: stopping while armed, pass %s", written ? "written" : "NOT written");
}

/* Any requirement form except none is enough for the daemon to start; only form A lets a peer be
   trusted. */
static int configuration_is_safe(const struct veyra_restart_config* config) {
    char requirement[VEYRA_REQUIREMENT_SIZE];
    size_t length = 0;
    const char* digits = NULL;
    return veyra_folder_is_safe(config->config_dir, config->owner) &&
           veyra_read_requirement(config->requirement_file, config->owner, requirement, &length) &&
           veyra_requirement_form(requirement, length, &digits) != VEYRA_FORM_NONE;
}

int veyra_restart_daemon(const struct veyra_restart_config* config, int listener) {
    signal(SIGPIPE, SIG_IGN);
    /* The listener is closed on refusal, so the caller never has to clean it up. */
    if (!configuration_is_safe(config) || listener < 0) {
        if (listener >= 0) close(listener);
        return 1;
    }
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    /* SIGTERM stays blocked except inside pselect, which swaps in the previous mask with SIGTERM
       removed; a SIGTERM sent between the checks and pselect then interrupts the wait instead of
       being missed. */
    sigprocmask(SIG_BLOCK, &block, &previous);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigdelset(&previous, SIGTERM);

    long long away_since = -1;
    int status = 0;
    for (;;) {
        if (record.armed && !stopping) watch_logout(config, &away_since);
        if (stopping) break;
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener, &ready);
        /* Armed, the loop wakes often to watch for logout; idle, the wait is how long the daemon
           stays up with nobody asking. */
        int wait_ms = record.armed ? config->armed_wake_ms : config->idle_exit_ms;
        struct timespec timeout = {.tv_sec = wait_ms / 1000, .tv_nsec = (long)(wait_ms % 1000) * 1000000L};
        int n = pselect(listener + 1, &ready, NULL, NULL, &timeout, &previous);
        if (n < 0 && errno == EINTR) continue;
        /* A timeout while armed only leads back to watch_logout; errors other than EINTR are
           treated the same way. */
        if (n <= 0) {
            /* Not armed and nobody asking: systemd starts us again on the
             * next connection. */
            if (!record.armed) break;
            continue;
        }
        int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) continue;
        /* Connections are served one at a time, each to completion before the next accept. */
        veyra_restart_serve(config, fd);
        close(fd);
    }
    /* Only a SIGTERM saves the pass; an idle exit has no record to save. */
    if (stopping) stop_while_armed(config);
    veyra_restart_forget();
    close(listener);
    sigprocmask(SIG_SETMASK, &previous, NULL);
    /* The daemon always reports 0 once it has started. */
    return status;
}

/* ---- The boot check ---- */

static pid_t start_lock_helper(const struct veyra_restart_config* config, uid_t uid) {
    /* Starts this helper's own "lock" command for the user; a failed fork returns -1. The child
       clears the signal mask it inherited before exec. */
    char uid_text[16];
    snprintf(uid_text, sizeof uid_text, "%u", (unsigned)uid);
    pid_t child = fork();
    if (child == 0) {
        sigset_t empty;
        sigemptyset(&empty);
        sigprocmask(SIG_SETMASK, &empty, NULL);
        const char* argv[] = {config->helper, "lock", uid_text, NULL};
        execv(argv[0], (char* const*)argv);
        _exit(127);
    }
    return child;
}

int veyra_restart_boot_check(const struct veyra_restart_config* config) {
    const struct veyra_restart_system* s = system_of(config);
    long long marker = -1;
    /* Waits up to 450 polls of 100 ms, about 45 s, for a marker to appear. */
    for (int i = 0; i < BOOT_MARKER_TRIES; i++) {
        marker = veyra_restart_marker_user(config);
        if (marker >= 0) break;
        sleep_ms(config, POLL_MS);
    }
    if (marker < 0) {
        int login_screen = 0;
        (void)console_owner(config, &login_screen);
        /* With no marker, the right is restored only while the login screen is showing, so an
           armed session that is already logged in is not touched. */
        if (login_screen) veyra_restart_disarm(config);
        return 0;
    }
    uid_t user = (uid_t)marker;
    time_t written = marker_time(config);
    int display = s->keep_display_on(s->data, "Veyra face check after a restart");

    pid_t helper = -1;
    int ever_present = 0;
    const char* reason = NULL;
    int passed = 0;
    /* The window is measured from the marker's modification time on the wall clock. Example: a
       marker written at 12:00:00 is checked until 12:01:29. */
    while (s->wall_seconds(s->data) - written <= BOOT_WINDOW_SECONDS) {
        long long owner = console_owner(config, NULL);
        int present = owner >= 0 && (uid_t)owner == user;
        if (present) ever_present = 1;
        /* The lock helper starts only once the marked user owns the console, and it is started
           again after each exit status of 3. */
        if (helper < 0 && present) {
            helper = start_lock_helper(config, user);
            if (helper < 0) {
                reason = "cannot lock the screen";
                break;
            }
        }
        if (helper > 0) {
            int status = 0;
            pid_t ended = waitpid(helper, &status, WNOHANG);
            if (ended == helper) {
                helper = -1;
                if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
                    /* The lock did not take: it is tried again. */
                } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                    /* Only a passed check removes the marker while the user is on the console, and
                       it ends the loop with no shutdown. */
                    unlink(config->marker_file);
                    log_line(config, "veyra restart: face check passed");
                    passed = 1;
                    break;
                } else {
                    reason = "the screen lock did not hold";
                    break;
                }
            }
        }
        sleep_ms(config, POLL_MS);
    }
    /* A helper still running when the window closes is killed and reaped. */
    if (helper > 0) {
        kill(helper, SIGKILL);
        while (waitpid(helper, NULL, 0) < 0 && errno == EINTR) {
        }
    }
    /* A user who never reached the console loses the marker and the machine stays up; a user who
       did reach it and was never checked leads to a shutdown. */
    if (!passed && reason == NULL) {
        if (ever_present)
            reason = "no face check in time";
        else
            unlink(config->marker_file);
    }
    if (reason != NULL) shut_down(config, reason);
    if (display >= 0) close(display);
    return 0;
}

/* ---- The lock helper ---- */

int veyra_restart_lock(const struct veyra_restart_config* config, const char* uid_text) {
    /* Exit codes: 2 for bad input or a failed lock request, 3 when the lock did not take, 0 once
       the user is unlocked and on the console. */
    const struct veyra_restart_system* s = system_of(config);
    if (geteuid() != 0 || uid_text == NULL || uid_text[0] == '\0') return 2;
    char* end = NULL;
    errno = 0;
    unsigned long value = strtoul(uid_text, &end, 10);
    /* The first character must be a digit, which rules out the signs and leading spaces strtoul
       would accept; 0 and UINT32_MAX are refused. */
    if (errno != 0 || *end != '\0' || uid_text[0] < '0' || uid_text[0] > '9' || value == 0 || value >= UINT32_MAX)
        return 2;
    uid_t uid = (uid_t)value;
    char buffer[PASSWD_SIZE];
    struct passwd entry, *found = NULL;
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == NULL) return 2;

    /* -1 from lock_session is an error and gives 2; any other non-zero value means the lock did
       not take and gives 3. */
    int locked_now = s->lock_session(s->data, uid);
    if (locked_now == -1) return 2;
    if (locked_now != 0) return 3;
    int locked = 0, on_console = 0;
    /* Up to 30 polls of 100 ms, about 3 s, for the session to report locked. */
    for (int i = 0; i < LOCK_POLLS; i++) {
        if (s->session_state(s->data, uid, &locked, &on_console) == 0 && locked) break;
        locked = 0;
        sleep_ms(config, POLL_MS);
    }
    if (!locked) return 3;
    log_line(config, "veyra restart: screen locked for the face check");
    /* Waits with no limit until the session is unlocked and on the console; the boot check kills
       this process when its window ends. */
    for (;;) {
        if (s->session_state(s->data, uid, &locked, &on_console) == 0 && !locked && on_console) return 0;
        sleep_ms(config, POLL_MS);
    }
}

/* ---- The command line ---- */

int veyra_restart_main(const struct veyra_restart_config* config, int argc, char** argv) {
    /* Dispatches on the first argument; anything else, or no argument, runs the daemon. */
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && strcmp(argv[1], "disarm") == 0) {
        veyra_restart_disarm(config);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "boot-check") == 0) return veyra_restart_boot_check(config);
    if (argc >= 2 && strcmp(argv[1], "lock") == 0) return veyra_restart_lock(config, argc >= 3 ? argv[2] : NULL);
    /* The daemon: the first socket that systemd hands over. */
    int listener = sd_listen_fds(1) >= 1 ? SD_LISTEN_FDS_START : -1;
    /* With no socket from systemd the listener is -1, and the daemon exits with status 1. */
    return veyra_restart_daemon(config, listener);
}
