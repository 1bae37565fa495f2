/* pam_veyra_login: the engine that runs the "login" mechanism inside the
 * display manager's automatic-login stack. The mechanism's "username" must
 * be the user the display manager is logging in; its "password" becomes
 * PAM_AUTHTOK, so the stack's later modules (the keyring's among them)
 * receive the real password. Allow is PAM_SUCCESS; anything else is
 * PAM_AUTH_ERR, and the display manager shows its own login screen. */

#define _GNU_SOURCE

#include <security/pam_appl.h>
#include <security/pam_modules.h>
#include <string.h>
#include <unistd.h>

#include "rootfs.h"
#include "veyra_login.h"

#define EXPORTED __attribute__((visibility("default")))

#define USER_SIZE 256
#define PASSWORD_SIZE 1024

struct engine {
    int has_result;
    AuthorizationResult result;
    char username[USER_SIZE];
    char password[PASSWORD_SIZE];
    int has_username;
    int has_password;
};

/* A context string as the mechanism hands it: its zero byte counted and
 * last. */
static int copy_string(const AuthorizationValue* value, char* out, size_t size) {
    if (!value || !value->data || value->length == 0 || value->length > size) return 0;
    const char* text = value->data;
    if (text[value->length - 1] != '\0' || strlen(text) != value->length - 1) return 0;
    memcpy(out, text, value->length);
    return 1;
}

static AuthorizationStatus set_result(AuthorizationEngineRef ref, AuthorizationResult result) {
    struct engine* engine = (struct engine*)ref;
    engine->has_result = 1;
    engine->result = result;
    return errAuthorizationSuccess;
}

static AuthorizationStatus did_deactivate(AuthorizationEngineRef ref) {
    (void)ref;
    return errAuthorizationSuccess;
}

static AuthorizationStatus set_context_value(AuthorizationEngineRef ref, AuthorizationString key,
                                             AuthorizationContextFlags flags, const AuthorizationValue* value) {
    struct engine* engine = (struct engine*)ref;
    (void)flags;
    if (strcmp(key, "username") == 0) engine->has_username = copy_string(value, engine->username, USER_SIZE);
    if (strcmp(key, "password") == 0) engine->has_password = copy_string(value, engine->password, PASSWORD_SIZE);
    return errAuthorizationSuccess;
}

static void run_mechanism(const struct veyra_login_config* config, struct engine* engine) {
    static const AuthorizationCallbacks callbacks = {0, set_result, did_deactivate, set_context_value};
    AuthorizationPluginRef plugin = NULL;
    const AuthorizationPluginInterface* table = NULL;
    AuthorizationMechanismRef mechanism = NULL;
    if (veyra_login_plugin_create(config, &callbacks, &plugin, &table) != errAuthorizationSuccess) return;
    if (table->MechanismCreate(plugin, engine, "login", &mechanism) == errAuthorizationSuccess) {
        table->MechanismInvoke(mechanism);
        table->MechanismDestroy(mechanism);
    }
    table->PluginDestroy(plugin);
}

int veyra_login_authenticate(const struct veyra_login_config* config, struct pam_handle* pamh) {
    const void* item = NULL;
    const char* pam_user = NULL;
    if (pam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS && item) pam_user = item;

    struct engine engine;
    memset(&engine, 0, sizeof engine);
    run_mechanism(config, &engine);

    int status = PAM_AUTH_ERR;
    if (engine.has_result && engine.result == kAuthorizationResultAllow) {
        if (pam_user && engine.has_username && engine.has_password && strcmp(pam_user, engine.username) == 0) {
            if (pam_set_item(pamh, PAM_AUTHTOK, engine.password) == PAM_SUCCESS) status = PAM_SUCCESS;
        } else {
            vl_log(config, "dev.veyra.login", "pass is for %s, not for %s: not used",
                   engine.has_username ? engine.username : "nobody", pam_user ? pam_user : "nobody");
        }
        /* Without the login nothing is owed: a marker left behind would
         * hold whoever logs in next to a face check. */
        if (status != PAM_SUCCESS) unlink(config->face_check_marker);
    }
    explicit_bzero(&engine, sizeof engine);
    return status;
}

EXPORTED int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)flags;
    (void)argc;
    (void)argv;
    return veyra_login_authenticate(&veyra_login_installed, pamh);
}

EXPORTED int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
