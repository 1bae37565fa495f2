/* The login after a restart: the "login" mechanism, the PAM module that
 * hosts it in the display manager's automatic-login stack, and veyra-authdb,
 * which keeps the login right and applies it to the display manager.
 * Everything they touch is named in one struct; the installed programs use
 * only veyra_login_installed, tests hand their own with paths under a
 * temporary folder. */
#ifndef VEYRA_LOGIN_H
#define VEYRA_LOGIN_H

#include <pwd.h>
#include <stdio.h>
#include <sys/types.h>

#include "AuthorizationPlugin.h"

#ifdef __cplusplus
extern "C" {
#endif

struct veyra_login_config {
    /* Folders at or above this prefix are not checked for ownership ("" once
     * installed: every folder from "/" down is). */
    const char* trusted_root;
    uid_t owner; /* of every folder and file below; root once installed */

    const char* state_dir;         /* /var/lib/dev.veyra */
    const char* stock_rule_file;   /* the right as it was before arming */
    const char* restart_pass_file; /* {"user", "password"}, left at shutdown */
    const char* face_check_marker; /* "%u\n" of the user logged in from the pass */
    const char* proc_stat;         /* its "btime" line is the boot time */
    const char* authdb_tool;       /* veyra-authdb, run to restore the stock rule */

    const char* authdb_dir;           /* the rights store */
    const char* display_manager_unit; /* a link to the display manager's unit */
    const char* lightdm_dir;          /* present when LightDM is installed */
    const char* lightdm_conf;         /* read after the drop-ins: its keys win */
    const char* lightdm_dropin_dir;
    const char* lightdm_dropin;
    const char* lightdm_pam;
    const char* gdm_conf;
    const char* gdm_pam;
    const char* login_module; /* the module named in the armed PAM stack */

    /* The user database; NULL: getpwnam_r. Fills `entry` with strings in
     * `buffer`, returns 0 when the user exists. */
    int (*lookup_user)(const char* name, struct passwd* entry, char* buffer, size_t size);
    /* Who is logged in on the seat's console; NULL: logind's seat0. Writes
     * the user name, returns 0 when someone is. */
    int (*console_user)(char* name, size_t size);
    /* One line for the system log; NULL: syslog. */
    void (*log)(const char* line);
};

extern const struct veyra_login_config veyra_login_installed;

/* AuthorizationPluginCreate with a configuration of the caller's. */
AuthorizationStatus veyra_login_plugin_create(const struct veyra_login_config* config,
                                              const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
                                              const AuthorizationPluginInterface** pluginInterface);

/* pam_sm_authenticate with a configuration of the caller's. */
struct pam_handle;
int veyra_login_authenticate(const struct veyra_login_config* config, struct pam_handle* pamh);

/* veyra-authdb's command line ("read RIGHT", "write RIGHT [USER]") with the
 * definitions on `in` and `out`; returns the exit status. */
int veyra_authdb_main(const struct veyra_login_config* config, int argc, char** argv, FILE* in, FILE* out);

#ifdef __cplusplus
}
#endif

#endif
