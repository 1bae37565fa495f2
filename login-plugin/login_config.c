/* Where the login pieces live once installed. Only tests build them with
 * another root folder in front of every path; the installed module and tool
 * never read a path from anywhere else. */

#include "veyra_login.h"

#ifndef VEYRA_LOGIN_ROOT
#define VEYRA_LOGIN_ROOT ""
#endif

const struct veyra_login_config veyra_login_installed = {
    .trusted_root = VEYRA_LOGIN_ROOT,
    .owner = 0,
    .state_dir = VEYRA_LOGIN_ROOT "/var/lib/dev.veyra",
    .stock_rule_file = VEYRA_LOGIN_ROOT "/var/lib/dev.veyra/stock-login-rule.plist",
    .restart_pass_file = VEYRA_LOGIN_ROOT "/var/lib/dev.veyra/restart-pass.plist",
    .face_check_marker = VEYRA_LOGIN_ROOT "/run/dev.veyra.face-check",
    .proc_stat = "/proc/stat",
    .authdb_tool = VEYRA_LOGIN_ROOT "/usr/local/lib/veyra/veyra-authdb",
    .authdb_dir = VEYRA_LOGIN_ROOT "/var/lib/dev.veyra/authdb",
    .display_manager_unit = VEYRA_LOGIN_ROOT "/etc/systemd/system/display-manager.service",
    .lightdm_dir = VEYRA_LOGIN_ROOT "/etc/lightdm",
    .lightdm_conf = VEYRA_LOGIN_ROOT "/etc/lightdm/lightdm.conf",
    .lightdm_dropin_dir = VEYRA_LOGIN_ROOT "/etc/lightdm/lightdm.conf.d",
    .lightdm_dropin = VEYRA_LOGIN_ROOT "/etc/lightdm/lightdm.conf.d/60-veyra-restart.conf",
    .lightdm_pam = VEYRA_LOGIN_ROOT "/etc/pam.d/lightdm-autologin",
    .gdm_conf = VEYRA_LOGIN_ROOT "/etc/gdm3/daemon.conf",
    .gdm_pam = VEYRA_LOGIN_ROOT "/etc/pam.d/gdm-autologin",
    .login_module = VEYRA_LOGIN_ROOT "/usr/local/lib/veyra/VeyraLogin.bundle/pam_veyra_login.so",
    .lookup_user = 0,
    .console_user = 0,
    .log = 0,
};
