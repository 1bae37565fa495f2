/* The installed veyra-restart-helper: the paths and programs below, and no
 * others. Nothing in its environment or on its command line can move them. */

#include "restart_helper.h"

#include <syslog.h>

#define STATE_DIR "/var/lib/dev.veyra"
#define INSTALL_DIR "/usr/local/lib/veyra"

int main(int argc, char** argv) {
    static const struct veyra_restart_config installed = {
        .config_dir = "/usr/local/etc/veyra",
        .requirement_file = "/usr/local/etc/veyra/restart.requirement",
        .state_dir = STATE_DIR,
        .stock_rule_file = STATE_DIR "/stock-login-rule.plist",
        .pass_file = STATE_DIR "/restart-pass.plist",
        .marker_file = "/run/dev.veyra.face-check",
        .login_bundle = INSTALL_DIR "/VeyraLogin.bundle",
        .helper = INSTALL_DIR "/veyra-restart-helper",
        .fdesetup = INSTALL_DIR "/fdesetup",
        .authdb = INSTALL_DIR "/veyra-authdb",
        .shutdown = "/sbin/shutdown",
        .owner = 0,
        .idle_exit_ms = 10000,
        .armed_wake_ms = 1000,
        .receive_ms = 5000,
        .system = NULL,
        .log = NULL,
        .log_data = NULL,
    };
    openlog("veyra-restart-helper", LOG_PID, LOG_DAEMON);
    int status = veyra_restart_main(&installed, argc, argv);
    closelog();
    return status;
}
