#ifndef VEYRA_PAM_VEYRA_H
#define VEYRA_PAM_VEYRA_H

#include <security/pam_modules.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the module looks and how long it waits. The module that sudo loads
 * only ever uses the installed values compiled into pam_veyra.c; tests hand
 * their own to veyra_authenticate so they can run against a temporary
 * folder. */
struct veyra_config {
    const char* config_dir;       /* must be a folder owned by config_owner */
    const char* requirement_file; /* the trusted application's requirement line */
    const char* socket_format;    /* filled with the user's home folder */
    uid_t config_owner;           /* root, once installed */
    int reply_timeout_ms;         /* from the request written to the whole reply */
};

/* pam_sm_authenticate with the installed configuration replaced:
 * PAM_IGNORE whenever the agent was not asked, PAM_SUCCESS when it approved,
 * PAM_AUTH_ERR when it was asked and did not approve. */
int veyra_authenticate(const struct veyra_config* config, pam_handle_t* pamh);

#ifdef __cplusplus
}
#endif

#endif
