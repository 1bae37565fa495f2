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
#include "requirement.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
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
/* For everything between connecting and sending the request: reading and
 * hashing the agent's executable (about 130 ms of processor time for a
 * 23 MB build, several times that on a busy machine) and finding who holds
 * its socket (15 to 70 ms for 150 processes and 230 threads, idle to busy). */
#ifndef VEYRA_TRUST_TIMEOUT_MS
#define VEYRA_TRUST_TIMEOUT_MS 5000
#endif

/* Older C library headers lack it; kernels without it answer ENOPROTOOPT. */
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

#define EXPORTED __attribute__((visibility("default")))

#define SOCKET_PATH_MAX 103
#define NAME_SIZE 64
#define REQUEST_SIZE 128
#define REPLY_SIZE 16
#define PASSWD_SIZE 4096
#define PROC_PATH_SIZE 64
#define CMDLINE_SIZE 512
#define STATUS_SIZE 4096
#define ENV_CHUNK_SIZE 4096
#define ENV_MAX_BYTES (4 * 1024 * 1024)
#define ENV_NAME_SIZE 32
#define DIAG_SIZE 8192
/* Far above any build of Veyra, and hashed well within the bound above. */
#define EXECUTABLE_MAX_BYTES (256LL * 1024 * 1024)
/* The arguments the application runs with (any other is a client mode or
 * options that could load code), the marker of a start at login. */
#define LOGIN_MARKER "--started-at-login"
#define AFTER_UPDATE "--after-update"

static const char text_shown[] = "Veyra: look at the camera and blink.";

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

static int has_ssh_variables(void) { return has_variable("SSH_CONNECTION") || has_variable("SSH_CLIENT"); }

/* systemd's logind, the one sd-login reads. elogind, on machines that boot
 * without systemd, keeps sessions that sd-login cannot see: there the
 * environment test is all there is. */
static int logind_running(void) { return sd_booted() > 0 && access("/run/systemd/seats/", F_OK) == 0; }

static const struct veyra_logind system_logind = {
    .running = logind_running,
    .pid_get_session = sd_pid_get_session,
    .session_is_remote = sd_session_is_remote,
    .session_get_seat = sd_session_get_seat,
    .uid_get_display = sd_uid_get_display,
};

/* Where logind runs, sudo's own session says whether it came over the
 * network: the user can clear SSH_CONNECTION, not the session's record.
 * Programs that the user's service manager starts (a terminal on a desktop
 * that runs its applications as services) are in no session: theirs is
 * the user's graphical one. A session not on a seat (or none at all) has
 * no screen and camera in front of the user either. Without logind the
 * environment is all there is, and it is checked everywhere as well. */
static int session_is_remote(const struct veyra_config* config, uid_t uid) {
    if (has_ssh_variables()) return 1;
    const struct veyra_logind* logind = config->logind ? config->logind : &system_logind;
    if (logind->running() <= 0) return 0;

    char* session = NULL;
    if (logind->pid_get_session(getpid(), &session) < 0 || session == NULL) {
        free(session);
        session = NULL;
        if (logind->uid_get_display(uid, &session) < 0 || session == NULL) {
            free(session);
            return 1;
        }
    }
    char* seat = NULL;
    int remote = logind->session_is_remote(session) != 0;
    if (!remote) remote = logind->session_get_seat(session, &seat) < 0 || seat == NULL || seat[0] == '\0';
    free(seat);
    free(session);
    return remote;
}

/* ---- Who answers: the pinned program, running as the application ---- */

/* Reads a /proc file of the peer into `buffer` (at most size - 1 bytes, zero
 * terminated); the count read, or -1. */
static ssize_t read_proc(int proc, const char* name, char* buffer, size_t size) {
    int fd = openat(proc, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    size_t used = 0;
    while (used < size - 1) {
        ssize_t n = read(fd, buffer + used, size - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        used += (size_t)n;
    }
    close(fd);
    buffer[used] = '\0';
    return (ssize_t)used;
}

/* The value of a "Name:\t..." line of /proc/PID/status. */
static const char* status_field(const char* status, const char* name) {
    size_t length = strlen(name);
    for (const char* line = status; line != NULL && *line != '\0';) {
        if (strncmp(line, name, length) == 0 && line[length] == ':') return line + length + 1;
        line = strchr(line, '\n');
        if (line != NULL) line++;
    }
    return NULL;
}

/* Runs as the user through and through, and no debugger is attached: a
 * tracer could make it answer anything. */
static int runs_untraced_as(int proc, uid_t uid) {
    char status[STATUS_SIZE];
    if (read_proc(proc, "status", status, sizeof status) <= 0) return 0;
    const char* ids = status_field(status, "Uid");
    const char* tracer = status_field(status, "TracerPid");
    if (ids == NULL || tracer == NULL) return 0;
    for (int i = 0; i < 4; i++) {
        char* end = NULL;
        errno = 0;
        unsigned long id = strtoul(ids, &end, 10);
        if (errno != 0 || end == ids || id != (unsigned long)uid) return 0;
        ids = end;
    }
    while (*tracer == ' ' || *tracer == '\t') tracer++;
    return tracer[0] == '0' && (tracer[1] == '\n' || tracer[1] == '\0');
}

/* The kernel gives the /proc files of a process that made itself
 * non-dumpable to root. Only the application's own code does that, at its
 * start, after letting go of every descriptor it inherited; and no one can
 * attach to it or read its memory from then on. */
static int is_non_dumpable(int proc) {
    struct stat st;
    return fstatat(proc, "stat", &st, 0) == 0 && st.st_uid == 0;
}

/* A user namespace of the user's making would give them the right to
 * debug the agent whatever it does to itself: the agent must live in sudo's
 * own. */
static int shares_user_namespace(int proc) {
    struct stat theirs, ours;
    return fstatat(proc, "ns/user", &theirs, 0) == 0 && stat("/proc/self/ns/user", &ours) == 0 &&
           theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

static int is_decimal(const char* text) {
    if (*text == '\0') return 0;
    for (; *text != '\0'; text++) {
        if (*text < '0' || *text > '9') return 0;
    }
    return 1;
}

/* The arguments the application runs with: none, the login marker, or the
 * old process after an update. "test" and "enroll" are clients of the
 * socket, and toolkit options can load code. */
static int runs_as_application(int proc) {
    char cmdline[CMDLINE_SIZE];
    ssize_t length = read_proc(proc, "cmdline", cmdline, sizeof cmdline);
    if (length <= 0 || length >= (ssize_t)sizeof cmdline - 1 || cmdline[length - 1] != '\0') return 0;
    const char* arguments[3] = {NULL, NULL, NULL};
    int count = 0;
    for (ssize_t at = (ssize_t)strlen(cmdline) + 1; at < length; at += (ssize_t)strlen(cmdline + at) + 1) {
        if (count == 3) return 0;
        arguments[count++] = cmdline + at;
    }
    if (count == 0) return 1;
    if (count == 1) return strcmp(arguments[0], LOGIN_MARKER) == 0;
    if (count == 2) return strcmp(arguments[0], AFTER_UPDATE) == 0 && is_decimal(arguments[1]);
    return 0;
}

/* Variables that make the loader or the toolkits run code of the user's
 * choosing inside the pinned program. */
static int is_code_loading(const char* name) {
    static const char* const names[] = {"QT_PLUGIN_PATH",    "QT_QPA_PLATFORM_PLUGIN_PATH",
                                        "GIO_EXTRA_MODULES", "GTK_MODULES",
                                        "GTK3_MODULES",      "GTK_PATH",
                                        "GST_PLUGIN_PATH",   NULL};
    if (strncmp(name, "LD_", 3) == 0) return 1;
    for (int i = 0; names[i] != NULL; i++) {
        if (strcmp(name, names[i]) == 0) return 1;
    }
    return 0;
}

/* The environment the program started with, read a chunk at a time: only
 * each variable's name is looked at. */
static int environment_is_clean(int proc) {
    int fd = openat(proc, "environ", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    char chunk[ENV_CHUNK_SIZE];
    char name[ENV_NAME_SIZE + 1];
    size_t name_length = 0;
    int in_value = 0;
    long long total = 0;
    int clean = 1;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) clean = 0;
        if (n <= 0) break;
        total += n;
        if (total > ENV_MAX_BYTES) {
            clean = 0;
            break;
        }
        for (ssize_t i = 0; i < n && clean; i++) {
            char c = chunk[i];
            if (c == '\0') {
                name_length = 0;
                in_value = 0;
            } else if (!in_value && (c == '=' || name_length == ENV_NAME_SIZE)) {
                name[name_length] = '\0';
                if (is_code_loading(name)) clean = 0;
                in_value = 1;
            } else if (!in_value) {
                name[name_length++] = c;
            }
        }
        if (!clean) break;
    }
    close(fd);
    return clean;
}

/* The executable must be one the user may read: one the user may only run
 * would start non-dumpable before any of its own code ran. */
static int executable_matches(int proc, uid_t uid, const char* digits, long long deadline) {
    int exe = openat(proc, "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (exe < 0) return 0;
    struct stat st;
    int matches = 0;
    if (fstat(exe, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= EXECUTABLE_MAX_BYTES &&
        (st.st_uid == uid ? (st.st_mode & S_IRUSR) != 0 : (st.st_mode & S_IROTH) != 0)) {
        long long left = deadline - veyra_monotonic_ms();
        char hex[VEYRA_HEX_DIGITS + 1];
        if (left > 0 && veyra_hash_bounded(exe, EXECUTABLE_MAX_BYTES, (int)left, hex))
            matches = memcmp(hex, digits, VEYRA_HEX_DIGITS) == 0;
    }
    close(exe);
    return matches;
}

/* ---- Who holds the socket ---- */

/* One request to the kernel's socket diagnostics for Unix sockets; calls
 * `found` with each answer's attributes until it returns non-zero or the
 * answers end. -1 on failure. */
typedef int (*diag_visitor)(const struct unix_diag_msg* message, const struct rtattr* attributes, int length,
                            void* data);

static int unix_diag(const struct unix_diag_req* request, int dump, long long deadline, diag_visitor visit,
                     void* data) {
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return -1;
    struct {
        struct nlmsghdr header;
        struct unix_diag_req request;
    } message;
    memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.request = *request;
    struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
    if (sendto(nl, &message, sizeof message, 0, (struct sockaddr*)&kernel, sizeof kernel) != sizeof message) {
        close(nl);
        return -1;
    }

    int result = -1;
    long buffer[DIAG_SIZE / sizeof(long)];
    for (int done = 0; !done;) {
        long long left = deadline - veyra_monotonic_ms();
        struct pollfd pfd = {.fd = nl, .events = POLLIN};
        if (left <= 0 || poll(&pfd, 1, (int)left) != 1) break;
        ssize_t n = recv(nl, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (struct nlmsghdr* h = (struct nlmsghdr*)buffer; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_type == NLMSG_DONE) result = 0;
                done = 1;
                break;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct unix_diag_msg)))
                continue;
            const struct unix_diag_msg* answer = NLMSG_DATA(h);
            const struct rtattr* attributes = (const struct rtattr*)(answer + 1);
            int length = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof *answer));
            if (visit(answer, attributes, length, data)) {
                result = 0;
                done = 1;
                break;
            }
            /* An answer to a single socket comes alone. */
            if (!dump) {
                result = 0;
                done = 1;
                break;
            }
        }
    }
    close(nl);
    return result;
}

static const void* diag_attribute(const struct rtattr* attributes, int length, unsigned short type, size_t size) {
    for (const struct rtattr* a = attributes; RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == type && (size_t)RTA_PAYLOAD(a) >= size) return RTA_DATA(a);
    }
    return NULL;
}

struct listener_search {
    const struct stat* file;
    uint32_t inode;
};

/* The listening socket bound to the very file the module connected through. */
static int is_bound_to_file(const struct unix_diag_msg* message, const struct rtattr* attributes, int length,
                            void* data) {
    struct listener_search* search = data;
    const struct unix_diag_vfs* vfs = diag_attribute(attributes, length, UNIX_DIAG_VFS, sizeof *vfs);
    if (vfs == NULL || vfs->udiag_vfs_ino != (uint32_t)search->file->st_ino) return 0;
    /* The kernel's own device number: 12 bits of major above 20 of minor. */
    if ((vfs->udiag_vfs_dev >> 20) != major(search->file->st_dev) ||
        (vfs->udiag_vfs_dev & 0xfffff) != minor(search->file->st_dev))
        return 0;
    search->inode = message->udiag_ino;
    return 1;
}

static int peer_of(const struct unix_diag_msg* message, const struct rtattr* attributes, int length, void* data) {
    (void)message;
    const uint32_t* peer = diag_attribute(attributes, length, UNIX_DIAG_PEER, sizeof *peer);
    if (peer != NULL) *(uint32_t*)data = *peer;
    return 1;
}

/* The inodes of the socket listening at the file and of the server's end of
 * this connection. */
static int socket_inodes(int fd, const struct stat* file, long long deadline, uint32_t* listener, uint32_t* server) {
    struct unix_diag_req request;
    memset(&request, 0, sizeof request);
    request.sdiag_family = AF_UNIX;
    request.udiag_states = 1 << 10; /* TCP_LISTEN */
    request.udiag_show = UDIAG_SHOW_VFS;
    struct listener_search search = {.file = file, .inode = 0};
    if (unix_diag(&request, 1, deadline, is_bound_to_file, &search) != 0 || search.inode == 0) return 0;
    *listener = search.inode;

    struct stat own;
    if (fstat(fd, &own) != 0) return 0;
    memset(&request, 0, sizeof request);
    request.sdiag_family = AF_UNIX;
    request.udiag_states = (uint32_t)-1;
    request.udiag_ino = (uint32_t)own.st_ino;
    request.udiag_show = UDIAG_SHOW_PEER;
    request.udiag_cookie[0] = request.udiag_cookie[1] = (uint32_t)-1;
    /* None when the agent has already closed its end. */
    *server = 0;
    return unix_diag(&request, 0, deadline, peer_of, server) == 0;
}

static int parse_inode(const char* link, uint32_t* inode) {
    if (strncmp(link, "socket:[", 8) != 0) return 0;
    char* end = NULL;
    unsigned long value = strtoul(link + 8, &end, 10);
    if (end == link + 8 || *end != ']') return 0;
    *inode = (uint32_t)value;
    return 1;
}

/* Looks through one descriptor table (a /proc fd folder) for the two
 * sockets: any holder but the peer clears `alone`. */
static void look_through(const char* path, int is_peer, uint32_t listener, uint32_t server, int* alone,
                         int* holds_listener) {
    DIR* fds = opendir(path);
    if (fds == NULL) return; /* ended meanwhile */
    struct dirent* entry;
    while ((entry = readdir(fds)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        char link[PROC_PATH_SIZE];
        ssize_t n = readlinkat(dirfd(fds), entry->d_name, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        uint32_t inode;
        if (!parse_inode(link, &inode) || (inode != listener && inode != server)) continue;
        if (!is_peer) {
            *alone = 0;
            break;
        }
        if (inode == listener) *holds_listener = 1;
    }
    closedir(fds);
}

/* A thread can keep a descriptor table of its own (unshare(CLONE_FILES)),
 * which its process's fd folder does not show: those are looked through
 * too. kcmp tells which threads share the process's table; where it is
 * missing, every thread is looked at. */
static void look_through_threads(const char* process, int is_peer, uint32_t listener, uint32_t server, int* alone,
                                 int* holds_listener) {
    char path[PROC_PATH_SIZE];
    snprintf(path, sizeof path, "/proc/%.20s/task", process);
    DIR* tasks = opendir(path);
    if (tasks == NULL) return;
    long leader = atol(process);
    struct dirent* task;
    while (*alone && (task = readdir(tasks)) != NULL) {
        if (!is_decimal(task->d_name) || atol(task->d_name) == leader) continue;
        long shared = syscall(SYS_kcmp, (pid_t)leader, (pid_t)atol(task->d_name), KCMP_FILES, 0, 0);
        if (shared == 0) continue;
        snprintf(path, sizeof path, "/proc/%.20s/task/%.20s/fd", process, task->d_name);
        look_through(path, is_peer, listener, server, alone, holds_listener);
    }
    closedir(tasks);
}

/* Whether every process holding the listening socket or the server's end of
 * the connection is `pid`, and `pid` holds the listening socket. A process
 * that shares either could answer in the agent's name. Bounded by the
 * deadline. */
static int socket_held_by_alone(pid_t pid, uint32_t listener, uint32_t server, long long deadline) {
    if (server == 0) server = listener;
    DIR* proc = opendir("/proc");
    if (proc == NULL) return 0;
    int alone = 1, holds_listener = 0;
    struct dirent* process;
    while (alone && (process = readdir(proc)) != NULL) {
        if (!is_decimal(process->d_name)) continue;
        if (veyra_monotonic_ms() > deadline) {
            alone = 0;
            break;
        }
        char path[PROC_PATH_SIZE];
        snprintf(path, sizeof path, "/proc/%.20s/fd", process->d_name);
        int is_peer = atol(process->d_name) == (long)pid;
        look_through(path, is_peer, listener, server, &alone, &holds_listener);
        if (alone) look_through_threads(process->d_name, is_peer, listener, server, &alone, &holds_listener);
    }
    closedir(proc);
    return alone && holds_listener;
}

/* What the module knows of the agent once it trusts it, to look again
 * after the verdict. */
struct agent {
    pid_t pid;
    int pidfd;
    uint32_t listener, server;
};

static int still_running(const struct agent* agent) {
    /* Signal 0 only asks whether the process is still there; EPERM means it
     * is, but belongs to someone we may not signal. */
    return agent->pidfd < 0 || syscall(SYS_pidfd_send_signal, agent->pidfd, 0, NULL, 0) == 0 || errno == EPERM;
}

/* Linux has no code signatures: the agent is trusted when the process at
 * the other end runs as the user, and its executable's SHA-1 is the one in
 * the requirement line (form A; form B names a signing certificate, which
 * nothing here can check, so it never matches), and it runs as the
 * application runs: with its own arguments and no loader variables, in
 * sudo's user namespace, non-dumpable, untraced, alone with its socket. The credentials name the
 * process that listened, which need not be the one that answers; the
 * pidfd, where the kernel gives one, pins the process id while /proc is
 * read. */
static int peer_is_agent(int fd, uid_t uid, const char* requirement, size_t length, const struct stat* file,
                         long long deadline, struct agent* agent) {
    const char* digits = NULL;
    if (veyra_requirement_form(requirement, length, &digits) != VEYRA_FORM_A) return 0;

    struct ucred cred;
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return 0;
    if (cred.uid != uid || cred.pid <= 0) return 0;

    agent->pid = cred.pid;
    agent->pidfd = -1;
    size = sizeof agent->pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &agent->pidfd, &size) != 0) {
        if (errno != ENOPROTOOPT) return 0;
        agent->pidfd = -1;
    }

    char path[PROC_PATH_SIZE];
    snprintf(path, sizeof path, "/proc/%d", (int)cred.pid);
    int proc = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int trusted = proc >= 0 && still_running(agent) && shares_user_namespace(proc) && is_non_dumpable(proc) &&
                  runs_untraced_as(proc, uid) && runs_as_application(proc) && environment_is_clean(proc) &&
                  executable_matches(proc, uid, digits, deadline) &&
                  socket_inodes(fd, file, deadline, &agent->listener, &agent->server) &&
                  socket_held_by_alone(cred.pid, agent->listener, agent->server, deadline) && still_running(agent);
    if (proc >= 0) close(proc);
    if (!trusted && agent->pidfd >= 0) {
        close(agent->pidfd);
        agent->pidfd = -1;
    }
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

/* Approval is exactly "OK" and a line feed, then the end of the stream, all
 * within one deadline counted from the request: a peer that trickles bytes
 * cannot stretch the wait beyond it. The count of bytes matters as well as
 * their value, so that "OK\n" followed by a zero byte is no approval. */
static int reply_approves(int fd, int timeout_ms) {
    char reply[REPLY_SIZE];
    memset(reply, 0, sizeof reply);
    size_t used = 0;
    int ended = 0;
    long long deadline = veyra_monotonic_ms() + timeout_ms;

    while (used < REPLY_SIZE - 1) {
        long long left = deadline - veyra_monotonic_ms();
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
    if (has_ssh_variables()) return PAM_IGNORE;
    if (!veyra_folder_is_safe(config->config_dir, config->config_owner)) return PAM_IGNORE;
    char requirement[VEYRA_REQUIREMENT_SIZE];
    size_t requirement_length = 0;
    if (!veyra_read_requirement(config->requirement_file, config->config_owner, requirement, &requirement_length))
        return PAM_IGNORE;
    const char* digits = NULL;
    if (veyra_requirement_form(requirement, requirement_length, &digits) == VEYRA_FORM_NONE) return PAM_IGNORE;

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
    if (session_is_remote(config, uid)) {
        explicit_bzero(passwd_buffer, sizeof passwd_buffer);
        return PAM_IGNORE;
    }

    /* The user's own socket, at a path that fits an address. It is opened
     * without following links and checked through that descriptor, and the
     * connection goes through the descriptor too: the user can replace the
     * file by name at any moment, not the one already open. */
    char socket_path[sizeof((struct sockaddr_un*)0)->sun_path];
    int length = snprintf(socket_path, sizeof socket_path, config->socket_format, entry.pw_dir);
    explicit_bzero(passwd_buffer, sizeof passwd_buffer);
    if (length < 0 || length > SOCKET_PATH_MAX) return PAM_IGNORE;
    int file = open(socket_path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return PAM_IGNORE;
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) {
        close(file);
        return PAM_IGNORE;
    }
    if (config->before_connect != NULL) config->before_connect(config->before_connect_data);

    /* Connect and make sure it is Veyra that answers. Linux has no
     * SO_NOSIGPIPE; the request goes out with MSG_NOSIGNAL instead. The send
     * time-out also bounds connect, which waits while a listener's backlog is
     * full. */
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", file);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        close(file);
        return PAM_IGNORE;
    }
    struct timeval timeout = {.tv_sec = config->reply_timeout_ms / 1000,
                              .tv_usec = (config->reply_timeout_ms % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int trust_ms = config->trust_timeout_ms > 0 ? config->trust_timeout_ms : VEYRA_TRUST_TIMEOUT_MS;
    struct agent agent = {.pid = 0, .pidfd = -1, .listener = 0, .server = 0};
    int connected = connect(fd, (const struct sockaddr*)&address, sizeof address) == 0;
    int trusted = connected &&
                  peer_is_agent(fd, uid, requirement, requirement_length, &st, veyra_monotonic_ms() + trust_ms, &agent);
    close(file);
    if (!trusted) {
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
    int approved = sent == request_length && sent > 0 && reply_approves(fd, config->reply_timeout_ms);
    close(fd);
    /* The verdict must have come from the agent: no other process may have
     * taken hold of its socket while it was asked. */
    if (approved)
        approved = still_running(&agent) &&
                   socket_held_by_alone(agent.pid, agent.listener, agent.server, veyra_monotonic_ms() + trust_ms);
    if (agent.pidfd >= 0) close(agent.pidfd);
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
