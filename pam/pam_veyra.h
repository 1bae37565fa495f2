#ifndef VEYRA_PAM_VEYRA_H
#define VEYRA_PAM_VEYRA_H

#include "requirement.h"

#include <security/pam_modules.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The login manager's answers about sessions, shaped as sd-login's calls
 * of the same names (strings come back allocated with malloc). */
struct veyra_logind {
    int (*running)(void); /* > 0 when logind manages the machine's sessions */
    int (*pid_get_session)(pid_t pid, char** session);
    int (*session_is_remote)(const char* session);
    int (*session_get_seat)(const char* session, char** seat);
    int (*uid_get_display)(uid_t uid, char** session);
};

/* Where the module looks and how long it waits. The module that sudo loads
 * only ever uses the installed values compiled into pam_veyra.c; tests hand
 * their own to veyra_authenticate so they can run against a temporary
 * folder. */
struct veyra_config {
    const char* config_dir;            /* must be a folder owned by config_owner */
    const char* requirement_file;      /* the trusted application's requirement line */
    const char* socket_format;         /* filled with the user's home folder */
    uid_t config_owner;                /* root, once installed */
    int reply_timeout_ms;              /* from the request written to the whole reply */
    int trust_timeout_ms;              /* for making sure of the peer; 0: the installed bound */
    const struct veyra_logind* logind; /* NULL: the system's */
    /* Tests only: called between checking the socket file and connecting. */
    void (*before_connect)(void* data);
    void* before_connect_data;
};

/* pam_sm_authenticate with the installed configuration replaced:
 * PAM_IGNORE whenever the agent was not asked, PAM_SUCCESS when it approved,
 * PAM_AUTH_ERR when it was asked and did not approve. */
int veyra_authenticate(const struct veyra_config* config, pam_handle_t* pamh);

#ifdef __cplusplus
}
#endif

#endif
