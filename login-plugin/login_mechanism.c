/* The "login" mechanism: at the first login after a restart it puts the
 * stock login rule back, takes the user's name and password from the pass
 * the restart helper left at shutdown, hands them to the login as if they
 * had been typed and leaves the face-check marker, so that a face check is
 * owed right after the login. Without a usable pass it cancels, and the
 * display manager's own login screen asks as usual. */

#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <plist/plist.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rootfs.h"
#include "veyra_login.h"

#define EXPORTED __attribute__((visibility("default")))

/* The helper writes at most a 255-character name and a 1023-byte password;
 * their XML with escapes stays well below this. */
#define PASS_FILE_SIZE 16384
#define USER_SIZE 256
#define PASSWORD_SIZE 1024
#define ENTRY_SIZE 4096

#define LOGIN_RIGHT "system.login.console"
/* The display manager owns the process and its log identity. */
#define SUBSYSTEM "dev.veyra.login"

struct plugin {
    const struct veyra_login_config* config;
    AuthorizationCallbacks callbacks;
};

struct mechanism {
    struct plugin* plugin;
    AuthorizationEngineRef engine;
};

static AuthorizationStatus plugin_destroy(AuthorizationPluginRef plugin) {
    free(plugin);
    return errAuthorizationSuccess;
}

static AuthorizationStatus mechanism_create(AuthorizationPluginRef plugin, AuthorizationEngineRef engine,
                                            AuthorizationMechanismId mechanismId,
                                            AuthorizationMechanismRef* mechanism) {
    (void)mechanismId;
    struct mechanism* record = calloc(1, sizeof *record);
    if (!record) return errAuthorizationInternal;
    record->plugin = plugin;
    record->engine = engine;
    *mechanism = record;
    return errAuthorizationSuccess;
}

static AuthorizationStatus mechanism_deactivate(AuthorizationMechanismRef mechanism) {
    struct mechanism* record = mechanism;
    return record->plugin->callbacks.DidDeactivate(record->engine);
}

static AuthorizationStatus mechanism_destroy(AuthorizationMechanismRef mechanism) {
    free(mechanism);
    return errAuthorizationSuccess;
}

/* veyra-authdb write system.login.console < stock rule: the raw wait
 * status, -1 when the tool could not be started. */
static int run_authdb_write(const struct veyra_login_config* config, int input) {
    /* The tool runs as root: only one nobody else could have replaced. */
    struct stat tool;
    if (vl_folders_safe(config, config->authdb_tool) != 0 || lstat(config->authdb_tool, &tool) != 0 ||
        !S_ISREG(tool.st_mode) || tool.st_uid != config->owner || (tool.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        signal(SIGPIPE, SIG_DFL);
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(input, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
        char* const argv[] = {(char*)config->authdb_tool, "write", LOGIN_RIGHT, NULL};
        char* const envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", NULL};
        execve(config->authdb_tool, argv, envp);
        _exit(127);
    }
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

static void restore_stock_rule(const struct veyra_login_config* config) {
    int input = vl_folders_safe(config, config->stock_rule_file) == 0
                    ? open(config->stock_rule_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                    : -1;
    if (input < 0) {
        vl_log(config, SUBSYSTEM, "no stock rule to restore");
        return;
    }
    int status = run_authdb_write(config, input);
    close(input);
    vl_log(config, SUBSYSTEM, "stock rule restored, status %d", status);
}

/* "btime N" of /proc/stat; 0 when unknown. Lines longer than the buffer
 * (the interrupt counts) come in pieces; only a piece that starts a line
 * can be the one. */
static long long boot_time(const struct veyra_login_config* config) {
    FILE* stat = fopen(config->proc_stat, "re");
    if (!stat) return 0;
    char piece[256];
    int line_start = 1;
    long long boot = 0;
    while (fgets(piece, sizeof piece, stat)) {
        long long value;
        if (line_start && strncmp(piece, "btime ", 6) == 0 && sscanf(piece + 6, "%lld", &value) == 1 && value > 0) {
            boot = value;
            break;
        }
        line_start = strchr(piece, '\n') != NULL;
    }
    fclose(stat);
    return boot;
}

/* The pass as a dictionary, only from a regular file of the owner's that
 * nobody else may read or write. The file is gone afterwards either way:
 * a pass is good for one login at most. `existed` says whether there was
 * one; `mtime` gets its time. */
static plist_t read_pass(const struct veyra_login_config* config, int* existed, long long* mtime) {
    static char text[PASS_FILE_SIZE];
    struct stat st;
    plist_t dict = NULL;
    *existed = 0;
    *mtime = 0;
    if (lstat(config->restart_pass_file, &st) != 0) return NULL;
    *existed = 1;
    *mtime = (long long)st.st_mtime;
    size_t length = 0;
    struct stat opened;
    if (S_ISREG(st.st_mode) && st.st_uid == config->owner && (st.st_mode & 077) == 0 &&
        vl_folders_safe(config, config->restart_pass_file) == 0 &&
        vl_read_file(config->restart_pass_file, text, sizeof text, &length, &opened) == 0 &&
        opened.st_ino == st.st_ino && opened.st_dev == st.st_dev) {
        plist_from_xml(text, (uint32_t)length, &dict);
        if (dict && plist_get_node_type(dict) != PLIST_DICT) {
            plist_free(dict);
            dict = NULL;
        }
    }
    explicit_bzero(text, sizeof text);
    unlink(config->restart_pass_file);
    return dict;
}

/* A non-empty string of the dictionary copied into `out`; the parsed copy
 * is wiped in place, so a password does not outlive the dictionary. */
static int take_string(plist_t dict, const char* key, char* out, size_t size) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return -1;
    uint64_t length = 0;
    char* value = (char*)plist_get_string_ptr(node, &length);
    if (!value) return -1;
    int ok = length > 0 && length < size && strlen(value) == length;
    if (ok) memcpy(out, value, length + 1);
    explicit_bzero(value, length);
    return ok ? 0 : -1;
}

static void wipe_strings(plist_t dict) {
    plist_dict_iter iter = NULL;
    plist_dict_new_iter(dict, &iter);
    if (!iter) return;
    plist_t node = NULL;
    char* key = NULL;
    for (plist_dict_next_item(dict, iter, &key, &node); node; plist_dict_next_item(dict, iter, &key, &node)) {
        free(key);
        key = NULL;
        if (plist_get_node_type(node) == PLIST_STRING) {
            uint64_t length = 0;
            char* value = (char*)plist_get_string_ptr(node, &length);
            if (value) explicit_bzero(value, length);
        }
    }
    free(key);
    free(iter);
}

static int lookup_user(const struct veyra_login_config* config, const char* name, struct passwd* entry, char* buffer,
                       size_t size) {
    if (config->lookup_user) return config->lookup_user(name, entry, buffer, size);
    struct passwd* found = NULL;
    return getpwnam_r(name, entry, buffer, size, &found) == 0 && found ? 0 : -1;
}

static int write_marker(const struct veyra_login_config* config, uid_t uid) {
    char text[32];
    int length = snprintf(text, sizeof text, "%u\n", (unsigned)uid);
    unlink(config->face_check_marker);
    if (vl_folders_safe(config, config->face_check_marker) != 0) return -1;
    int fd = open(config->face_check_marker, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int ok = fchmod(fd, 0644) == 0 && write(fd, text, (size_t)length) == length;
    if (close(fd) != 0) ok = 0;
    if (!ok) {
        unlink(config->face_check_marker);
        return -1;
    }
    return 0;
}

static void set_string(const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engine, const char* key,
                       AuthorizationContextFlags flags, const char* value) {
    AuthorizationValue item = {strlen(value) + 1, (void*)value};
    callbacks->SetContextValue(engine, key, flags, &item);
}

static void set_number(const AuthorizationCallbacks* callbacks, AuthorizationEngineRef engine, const char* key,
                       uint32_t number) {
    AuthorizationValue item = {sizeof number, &number};
    callbacks->SetContextValue(engine, key, kAuthorizationContextFlagExtractable, &item);
}

static AuthorizationStatus mechanism_invoke(AuthorizationMechanismRef mechanism) {
    struct mechanism* record = mechanism;
    const struct veyra_login_config* config = record->plugin->config;
    const AuthorizationCallbacks* callbacks = &record->plugin->callbacks;
    char user[USER_SIZE] = "";
    char password[PASSWORD_SIZE] = "";
    char entry_text[ENTRY_SIZE];
    struct passwd entry;
    AuthorizationResult result = kAuthorizationResultUserCanceled;

    restore_stock_rule(config);

    int existed = 0;
    long long mtime = 0;
    plist_t pass = read_pass(config, &existed, &mtime);
    long long boot = boot_time(config);
    if (!(pass && boot != 0 && mtime <= boot)) {
        if (existed) vl_log(config, SUBSYSTEM, "pass ignored (written %lld s before boot)", boot - mtime);
    } else if (take_string(pass, "user", user, sizeof user) == 0 &&
               take_string(pass, "password", password, sizeof password) == 0 &&
               lookup_user(config, user, &entry, entry_text, sizeof entry_text) == 0) {
        if (write_marker(config, entry.pw_uid) != 0) {
            vl_log(config, SUBSYSTEM, "cannot write the face check marker, pass not used");
        } else {
            set_string(callbacks, record->engine, "username",
                       kAuthorizationContextFlagExtractable | kAuthorizationContextFlagSticky, entry.pw_name);
            set_string(callbacks, record->engine, "password", kAuthorizationContextFlagExtractable, password);
            set_number(callbacks, record->engine, "uid", (uint32_t)entry.pw_uid);
            set_number(callbacks, record->engine, "gid", (uint32_t)entry.pw_gid);
            set_string(callbacks, record->engine, "home", kAuthorizationContextFlagExtractable,
                       entry.pw_dir ? entry.pw_dir : "");
            set_string(callbacks, record->engine, "longname", kAuthorizationContextFlagExtractable,
                       entry.pw_gecos ? entry.pw_gecos : "");
            set_string(callbacks, record->engine, "shell", kAuthorizationContextFlagExtractable,
                       entry.pw_shell ? entry.pw_shell : "");
            vl_log(config, SUBSYSTEM, "pass used for %s", user);
            result = kAuthorizationResultAllow;
        }
    }
    if (pass) {
        wipe_strings(pass);
        plist_free(pass);
    }
    explicit_bzero(password, sizeof password);
    explicit_bzero(user, sizeof user);
    explicit_bzero(entry_text, sizeof entry_text);
    return callbacks->SetResult(record->engine, result);
}

static const AuthorizationPluginInterface interface = {
    0, plugin_destroy, mechanism_create, mechanism_invoke, mechanism_deactivate, mechanism_destroy,
};

AuthorizationStatus veyra_login_plugin_create(const struct veyra_login_config* config,
                                              const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
                                              const AuthorizationPluginInterface** pluginInterface) {
    struct plugin* record = calloc(1, sizeof *record);
    if (!record) return errAuthorizationInternal;
    record->config = config;
    record->callbacks = *callbacks;
    *plugin = record;
    *pluginInterface = &interface;
    return errAuthorizationSuccess;
}

EXPORTED AuthorizationStatus AuthorizationPluginCreate(const AuthorizationCallbacks* callbacks,
                                                       AuthorizationPluginRef* plugin,
                                                       const AuthorizationPluginInterface** pluginInterface) {
    return veyra_login_plugin_create(&veyra_login_installed, callbacks, plugin, pluginInterface);
}
