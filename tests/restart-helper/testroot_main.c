/* veyra-restart-helper built for tests: the same program, with every path
 * under the folder named by its first argument (the rest is the helper's
 * own command line). Never installed. */

#include "restart_helper.h"

#include <stdio.h>
#include <syslog.h>

/* Each joined path must fit in 511 characters plus the terminator; a longer root and suffix are
   cut short by snprintf, not rejected. */
#define PATH_SIZE 512

/* One buffer per slot, 0 to 10, so each config field keeps its own string for the whole run;
   passing one slot to two fields would leave both pointing at the later path. */
static char paths[11][PATH_SIZE];

/* Joins by plain concatenation: root "/tmp/t" and "/run/x" give "/tmp/t/run/x", so the root should
   carry no trailing slash. */
static const char* under(int slot, const char* root, const char* path) {
    snprintf(paths[slot], PATH_SIZE, "%s%s", root, path);
    return paths[slot];
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s ROOT [disarm | boot-check | lock UID]\n", argv[0]);
        return 2;
    }
    const char* root = argv[1];
    struct veyra_restart_config config = {
        .config_dir = under(0, root, "/usr/local/etc/veyra"),
        .requirement_file = under(1, root, "/usr/local/etc/veyra/restart.requirement"),
        .state_dir = under(2, root, "/var/lib/dev.veyra"),
        .stock_rule_file = under(3, root, "/var/lib/dev.veyra/stock-login-rule.plist"),
        .pass_file = under(4, root, "/var/lib/dev.veyra/restart-pass.plist"),
        .marker_file = under(5, root, "/run/dev.veyra.face-check"),
        .login_bundle = under(6, root, "/usr/local/lib/veyra/VeyraLogin.bundle"),
        .helper = under(7, root, "/usr/local/lib/veyra/veyra-restart-helper"),
        .fdesetup = under(8, root, "/usr/local/lib/veyra/fdesetup"),
        .authdb = under(9, root, "/usr/local/lib/veyra/veyra-authdb"),
        .shutdown = under(10, root, "/sbin/shutdown"),
        .owner = 0,
        .idle_exit_ms = 10000,
        .armed_wake_ms = 1000,
        .receive_ms = 5000,
        .system = NULL,
        .log = NULL,
        .log_data = NULL,
    };
    /* LOG_PERROR copies every message to standard error as well, so a test can read the helper's
       log without a syslog daemon. */
    openlog("veyra-restart-helper", LOG_PID | LOG_PERROR, LOG_DAEMON);
    /* Drops the root from the command line: the program name moves into its place and argv + 1
       with argc - 1 hands veyra_restart_main the command line it would get when installed. */
    argv[1] = argv[0];
    int status = veyra_restart_main(&config, argc - 1, argv + 1);
    closelog();
    return status;
}
