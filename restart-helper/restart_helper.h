#ifndef VEYRA_RESTART_HELPER_H
#define VEYRA_RESTART_HELPER_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the helper asks of the running system: the clocks, and logind for
 * who sits at the console, whether the machine is going down, the screen
 * lock and keeping the display on. NULL in a configuration means the real
 * ones (restart_system.c). */
struct veyra_restart_system {
    long long (*monotonic_ms)(void* data);
    time_t (*wall_seconds)(void* data);
    void (*sleep_ms)(void* data, int ms);
    /* 1 with the user of seat0's active user session, 0 when no user
     * session is active there (the login screen), -1 when nobody can say. */
    int (*console_user)(void* data, uid_t* uid);
    /* 1 while the machine is shutting down, 0 otherwise, -1 unknown. */
    int (*shutting_down)(void* data);
    /* A descriptor holding the display on, or -1; closing it lets go. */
    int (*keep_display_on)(void* data, const char* why);
    /* Locks the user's graphical session: 0 done, -1 no session or no
     * logind to ask, -2 the lock call failed. */
    int (*lock_session)(void* data, uid_t uid);
    /* The user's graphical session's lock and whether it is the one on
     * screen: 0 read, -1 unknown. */
    int (*session_state)(void* data, uid_t uid, int* locked, int* on_console);
    void* data;
};

/* Every path and program the helper uses. The installed program only ever
 * uses the values compiled into main.c; tests hand their own to the entry
 * points below so that everything happens under a temporary folder. */
struct veyra_restart_config {
    const char* config_dir;       /* the installation's folder */
    const char* requirement_file; /* the application's requirement line */
    const char* state_dir;        /* created 0700 when first needed */
    const char* stock_rule_file;  /* the login right before arming */
    const char* pass_file;        /* the restart pass */
    const char* marker_file;      /* the face-check marker */
    const char* login_bundle;     /* the login module's folder */
    const char* helper;           /* this program, run again as the lock helper */
    const char* fdesetup;         /* the disk-encryption tool */
    const char* authdb;           /* reads and writes (and applies) the login right */
    const char* shutdown;         /* powers the machine off */
    uid_t owner;                  /* owner of every folder and file trusted: root */
    /* Bounds of the daemon's loop and of one request, in milliseconds. */
    int idle_exit_ms;  /* wait for a connection while not armed */
    int armed_wake_ms; /* wake to watch for logout while armed */
    int receive_ms;    /* one request's receive time-out */
    const struct veyra_restart_system* system;
    /* Where the log lines go; NULL: the system log. */
    void (*log)(void* data, const char* line);
    void* log_data;
};

/* The fixed sizes of the wire and of the armed record. */
#define VEYRA_RESTART_REQUEST_MAX 1399
#define VEYRA_RESTART_USER_SIZE 256
#define VEYRA_RESTART_PASSWORD_SIZE 1024

/* One request as the wire carries it. */
enum veyra_restart_command {
    VEYRA_RESTART_REFUSED, /* not a request the helper answers "OK" to */
    VEYRA_RESTART_ARM,
    VEYRA_RESTART_DISARM,
    VEYRA_RESTART_SHUTDOWN
};
struct veyra_restart_request {
    enum veyra_restart_command command;
    char user[VEYRA_RESTART_USER_SIZE]; /* "arm" only */
    const char* password;               /* "arm" only: inside the request, cut with a zero byte */
    size_t password_length;
};

/* Reads `length` bytes of `text` (one byte more must be writable: the
 * password is cut in place) into `request`; anything malformed is
 * VEYRA_RESTART_REFUSED. */
void veyra_restart_parse_request(char* text, size_t length, struct veyra_restart_request* request);

/* The program's command line: no argument (or an unknown one) is the daemon
 * on the socket that systemd hands over; "disarm", "boot-check" and
 * "lock UID" run once. Returns the exit status. */
int veyra_restart_main(const struct veyra_restart_config* config, int argc, char** argv);

/* The daemon on a listening socket it takes over (and closes). */
int veyra_restart_daemon(const struct veyra_restart_config* config, int listener);

/* One connection: the peer check, one request, the answer. Returns 1 when
 * the answer was "OK\n". Leaves `fd` open. */
int veyra_restart_serve(const struct veyra_restart_config* config, int fd);

/* The armed record, as the daemon holds it. */
int veyra_restart_is_armed(uid_t* uid, char user[VEYRA_RESTART_USER_SIZE]);

/* Clears the armed record and wipes its secrets. */
void veyra_restart_forget(void);

/* Whether every byte of the record's user name and password buffers is zero. */
int veyra_restart_record_is_wiped(void);

/* Puts the stock login step back (and deletes the pass): 1 when the right
 * had been armed. */
int veyra_restart_disarm(const struct veyra_restart_config* config);

int veyra_restart_boot_check(const struct veyra_restart_config* config);
int veyra_restart_lock(const struct veyra_restart_config* config, const char* uid_text);

/* The user id of a valid face-check marker, or -1. */
long long veyra_restart_marker_user(const struct veyra_restart_config* config);

/* Runs `argv` (full path, no shell) with `input` on its standard input and,
 * when `output` is given, up to `output_size` - 1 bytes of its standard
 * output (zero terminated, the count in `output_length`). The exit status,
 * or -1. */
int veyra_restart_run_tool(const char* const* argv, const char* input, size_t input_length, char* output,
                           size_t output_size, size_t* output_length);

/* Writes `xml` to a fresh file of mode 0600: 1 on success; on failure no
 * file is left. */
int veyra_restart_write_private(const char* path, const char* data, size_t length);

/* The disk-encryption arming input for a user and password, XML-escaped:
 * the length, or -1 when it cannot be built. */
int veyra_restart_filevault_input(const char* user, const char* password, char* out, size_t out_size);

/* The real system: the clocks, and logind on the system bus (its address
 * in `data`, NULL for the system's). */
const struct veyra_restart_system* veyra_restart_real_system(void);

#ifdef __cplusplus
}
#endif

#endif
