/* veyra-authdb: the rights store and the one right that reaches the
 * display manager.
 *
 * A right is an XML property list in the store folder. Writing the login
 * right also applies it: with Veyra's mechanism in it, the display manager
 * logs the armed user in once, automatically, through Veyra's login module;
 * with the stock login step it gets its own files back byte for byte. Every
 * file changed for the automatic login is copied into the store first and
 * listed in a manifest written before any change, so that the files can be
 * put back from there whatever happened in between. */

#define _GNU_SOURCE

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rootfs.h"
#include "veyra_login.h"

/* This is the one right whose writing changes the display manager's files; every other right is
   only stored. */
#define LOGIN_RIGHT "system.login.console"
/* A login right whose mechanisms contain this string arms the automatic login. applied_login_right
   puts it in place of STOCK_MECHANISM when it reports an armed stack. */
#define ARMED_MECHANISM "VeyraLogin:login,privileged"
#define STOCK_MECHANISM "loginwindow:login"

/* The largest right read or accepted. command_write treats input that fills this buffer as too
   long, so at most 65535 bytes get through. */
#define DEFINITION_SIZE 65536
#define FILE_SIZE 65536
#define NAME_SIZE 128
#define USER_SIZE 256
#define ENTRY_SIZE 4096
/* Room for MAX_CHANGES manifest lines, each one a path plus its kind letter, mode, uid and gid. */
#define MANIFEST_SIZE (4 * (VL_PATH_SIZE + 64))
/* LightDM needs at most three changes (a new drop-in folder, the drop-in and the PAM stack) and
   GDM needs two. */
#define MAX_CHANGES 4
#define MAX_LATER_DROPINS 16

/* The manifest and the copies live in the rights store. The %d in a copy's name is the change's
   index, which restore_display_manager matches to the manifest line at that same position. */
#define MANIFEST_NAME "display-manager.applied"
#define ORIGINAL_FORMAT "%s/display-manager.original-%d"

/* The stock login rule, as the right reads before it was ever written. */
static const char* const stock_mechanisms[] = {
    "builtin:policy-banner",
    STOCK_MECHANISM,
    "builtin:login-begin",
    "builtin:reset-password,privileged",
    "builtin:forward-login,privileged",
    "builtin:auto-login,privileged",
    "builtin:authenticate,privileged",
    "builtin:login-success",
    "loginwindow:success",
    "loginwindow:done",
};

enum display_manager { DM_NONE, DM_LIGHTDM, DM_GDM };

/* One file (or folder) the automatic login changes. */
struct change {
    /* Points at a string in the config and is not owned here. */
    const char* path;
    int folder;  /* a folder created for the drop-in */
    int existed; /* the file was there before; its bytes are in `before` */
    /* The mode, owner and group of the file before the change. The manifest records them for the
       restore, and the new bytes are written with them. */
    struct stat before_stat;
    char before[FILE_SIZE];
    size_t before_length;
    /* Built by append, which keeps it zero-terminated. */
    char after[FILE_SIZE];
    size_t after_length;
};

/* Shared by arm_display_manager and write_manifest, and wiped once the files are written. */
static struct change changes[MAX_CHANGES];

/* Sends each message both to vl_log and to standard error, with the command's prefix on the
   latter. */
#define LOG(config, ...)                   \
    do {                                   \
        vl_log(config, NULL, __VA_ARGS__); \
        fprintf(stderr, "veyra-authdb: "); \
        fprintf(stderr, __VA_ARGS__);      \
        fputc('\n', stderr);               \
    } while (0)

/* The name becomes a file name in the store with ".plist" added. Only letters, digits, '.', '-'
   and '_' are allowed and a leading dot is refused, so no slash, "." or ".." can appear in a path.
   The length limit fits the NAME_SIZE + 8 buffers. */
static int right_name_valid(const char* name) {
    size_t length = strlen(name);
    if (length == 0 || length >= NAME_SIZE || name[0] == '.') return 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)name[i];
        if (!isalnum(c) && c != '.' && c != '-' && c != '_') return 0;
    }
    return 1;
}

/* A user name that can stand in a configuration line as it is. */
static int user_name_valid(const char* name) {
    size_t length = strlen(name);
    /* A leading '-' is refused along with the characters outside the set below, and the length
       must fit USER_SIZE. */
    if (length == 0 || length >= USER_SIZE || name[0] == '-') return 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)name[i];
        if (!isalnum(c) && c != '.' && c != '-' && c != '_') return 0;
    }
    return 1;
}

static int path_in_store(const struct veyra_login_config* config, char* out, const char* name) {
    /* Returns -1 when snprintf truncated the path, so no caller ever uses a cut-off path. */
    return (size_t)snprintf(out, VL_PATH_SIZE, "%s/%s", config->authdb_dir, name) < VL_PATH_SIZE ? 0 : -1;
}

static int has_mechanism(plist_t rule, const char* mechanism) {
    /* A rule that is not a dictionary, or whose mechanisms entry is not an array, has no
       mechanism. Only string items are compared. */
    if (!rule || plist_get_node_type(rule) != PLIST_DICT) return 0;
    plist_t list = plist_dict_get_item(rule, "mechanisms");
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) return 0;
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
        plist_t item = plist_array_get_item(list, i);
        if (plist_get_node_type(item) == PLIST_STRING && plist_string_val_compare(item, mechanism) == 0) return 1;
    }
    return 0;
}

/* Builds a new dictionary on each call, and the caller frees it. */
static plist_t stock_rule(void) {
    plist_t rule = plist_new_dict();
    plist_t list = plist_new_array();
    for (size_t i = 0; i < sizeof stock_mechanisms / sizeof *stock_mechanisms; ++i)
        plist_array_append_item(list, plist_new_string(stock_mechanisms[i]));
    plist_dict_set_item(rule, "class", plist_new_string("evaluate-mechanisms"));
    plist_dict_set_item(rule, "mechanisms", list);
    plist_dict_set_item(rule, "tries", plist_new_uint(10000));
    return rule;
}

/* The stored right; NULL with `missing` set when it was never written, NULL
 * alone when it cannot be read safely (or by this user). */
static plist_t load_right(const struct veyra_login_config* config, const char* name, int* missing) {
    /* This buffer is static because of its size, so load_right must not be running twice at the
       same time. */
    static char text[DEFINITION_SIZE];
    char path[VL_PATH_SIZE];
    char file[NAME_SIZE + 8];
    struct stat st;
    size_t length = 0;
    *missing = 0;
    snprintf(file, sizeof file, "%s.plist", name);
    if (path_in_store(config, path, file) != 0) return NULL;
    if (lstat(path, &st) != 0) {
        *missing = errno == ENOENT;
        return NULL;
    }
    if (vl_folders_safe(config, path) != 0 || vl_dir_safe(config, config->authdb_dir) != 0) return NULL;
    if (vl_read_file(path, text, sizeof text, &length, &st) != 0) return NULL;
    /* The right must belong to the owner and must not be writable by group or others, or it is
       refused. */
    if (st.st_uid != config->owner || (st.st_mode & 022) != 0) return NULL;
    plist_t rule = NULL;
    /* A parse failure leaves rule NULL, which the caller treats as unreadable. */
    plist_from_memory(text, (uint32_t)length, &rule);
    if (rule && plist_get_node_type(rule) != PLIST_DICT) {
        plist_free(rule);
        rule = NULL;
    }
    return rule;
}

static int store_right(const struct veyra_login_config* config, const char* name, plist_t rule) {
    char path[VL_PATH_SIZE];
    char file[NAME_SIZE + 8];
    snprintf(file, sizeof file, "%s.plist", name);
    if (path_in_store(config, path, file) != 0) return -1;
    char* xml = NULL;
    uint32_t length = 0;
    plist_to_xml(rule, &xml, &length);
    if (!xml) return -1;
    /* Written atomically with mode 0600 and the owner's ids, so a reader sees either the old right
       or the new one. */
    int result = vl_write_atomic(path, xml, length, 0600, config->owner, 0);
    plist_to_xml_free(xml);
    return result;
}

/* --- the display manager's files ------------------------------------- */

static enum display_manager find_display_manager(const struct veyra_login_config* config, char* target, size_t size) {
    ssize_t length = -1;
    target[0] = '\0';
    if (vl_folders_safe(config, config->display_manager_unit) == 0)
        length = readlink(config->display_manager_unit, target, size - 1);
    /* When the link is missing or cannot be read, "none" is put in target so that log messages can
       show it. */
    if (length <= 0) {
        snprintf(target, size, "none");
        return DM_NONE;
    }
    target[length] = '\0';
    const char* slash = strrchr(target, '/');
    /* Only the unit's base name counts. For example, ".../system/gdm3.service" becomes
       "gdm3.service", which gives DM_GDM. */
    const char* unit = slash ? slash + 1 : target;
    if (strcmp(unit, "lightdm.service") == 0) return DM_LIGHTDM;
    if (strcmp(unit, "gdm3.service") == 0 || strcmp(unit, "gdm.service") == 0) return DM_GDM;
    return DM_NONE;
}

/* The current bytes of a file the automatic login will change: it must be
 * a regular file of the owner's that nobody else may write, reached
 * through safe folders. A missing file is fine where `may_be_missing`. */
static int read_target(const struct veyra_login_config* config, struct change* change, int may_be_missing) {
    struct stat st;
    change->existed = 0;
    change->before_length = 0;
    if (vl_folders_safe(config, change->path) != 0) return -1;
    /* A missing file is accepted only where the caller allows it, and then existed stays 0. */
    if (lstat(change->path, &st) != 0) return errno == ENOENT && may_be_missing ? 0 : -1;
    if (!S_ISREG(st.st_mode) || st.st_uid != config->owner || (st.st_mode & 022) != 0) return -1;
    if (vl_read_file(change->path, change->before, sizeof change->before, &change->before_length,
                     &change->before_stat) != 0)
        return -1;
    change->existed = 1;
    return 0;
}

static int append(struct change* change, const char* text, size_t length) {
    /* The comparison is >= so that one byte stays free for the terminating zero. For example,
       65530 + 5 = 65535 still fits, and the zero goes at index 65535. */
    if (change->after_length + length >= sizeof change->after) return -1;
    memcpy(change->after + change->after_length, text, length);
    change->after_length += length;
    change->after[change->after_length] = '\0';
    return 0;
}

static int append_text(struct change* change, const char* text) { return append(change, text, strlen(text)); }

/* The first word of a line, without the leading "-" that makes a PAM line
 * optional when its module is missing. */
static int line_starts_with_word(const char* line, size_t length, const char* word) {
    size_t i = 0;
    while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
    /* Skipping the leading '-' makes both "-auth optional ..." and "auth ..." count as auth lines. */
    if (i < length && line[i] == '-') ++i;
    size_t word_length = strlen(word);
    /* The word must end at the line's end or before a blank, so "auth" does not match "authx". */
    return length - i >= word_length && strncmp(line + i, word, word_length) == 0 &&
           (length - i == word_length || line[i + word_length] == ' ' || line[i + word_length] == '\t');
}

static int line_mentions(const char* line, size_t length, const char* text) {
    /* Matches the text anywhere in the line, not only in the module field. */
    return memmem(line, length, text, strlen(text)) != NULL;
}

/* The armed PAM stack: Veyra's module before the first auth line, the
 * keyring's auth line right after it, its session line at the end; the
 * keyring lines only where the stack has none of its own. */
static int arm_pam_stack(const struct veyra_login_config* config, struct change* change) {
    const char* text = change->before;
    size_t total = change->before_length;
    int keyring_auth = 0, keyring_session = 0;
    /* The first pass only notes whether the stack already has the keyring's auth and session
       lines; it does not count the newline in each line. */
    for (size_t start = 0; start < total;) {
        const char* end = memchr(text + start, '\n', total - start);
        size_t length = end ? (size_t)(end - (text + start)) : total - start;
        if (line_mentions(text + start, length, "pam_gnome_keyring.so")) {
            if (line_starts_with_word(text + start, length, "auth")) keyring_auth = 1;
            if (line_starts_with_word(text + start, length, "session")) keyring_session = 1;
        }
        start += length + 1;
    }
    /* For example, for a stack with no keyring lines, "auth include common\nsession include x\n"
       becomes Veyra's requisite line, then the keyring's optional auth line, then both original
       lines, then the keyring's optional session line at the end. */
    char ours[VL_PATH_SIZE + 128];
    snprintf(ours, sizeof ours, "auth\trequisite\t%s\n%s", config->login_module,
             keyring_auth ? "" : "-auth\toptional\tpam_gnome_keyring.so\n");
    change->after_length = 0;
    int inserted = 0;
    for (size_t start = 0; start < total;) {
        const char* end = memchr(text + start, '\n', total - start);
        /* In this second pass the length includes the newline, so each line is copied exactly as
           it was. */
        size_t length = end ? (size_t)(end - (text + start)) + 1 : total - start;
        /* Veyra's lines go just before the first auth line, so its module is the first auth step
           to run. */
        if (!inserted && line_starts_with_word(text + start, length, "auth")) {
            if (append_text(change, ours) != 0) return -1;
            inserted = 1;
        }
        if (append(change, text + start, length) != 0) return -1;
        start += length;
    }
    /* A stack without any auth line cannot be armed. */
    if (!inserted) return -1;
    /* A last line without a newline gets one, so that the session line starts on a line of its
       own. */
    if (change->after_length > 0 && change->after[change->after_length - 1] != '\n' && append_text(change, "\n"))
        return -1;
    if (!keyring_session && append_text(change, "-session\toptional\tpam_gnome_keyring.so auto_start\n") != 0)
        return -1;
    return 0;
}

/* Moves start forward and end backward past white space. An all-blank span ends up with start
   equal to end. */
static void trim(const char** start, const char** end) {
    while (*start < *end && isspace((unsigned char)**start)) ++*start;
    while (*end > *start && isspace((unsigned char)(*end)[-1])) --*end;
}

/* GDM's [daemon] keys: its own automatic-login lines dropped, Veyra's two
 * put right under the first [daemon] header (or a [daemon] section added). */
static int arm_gdm_conf(struct change* change, const char* user) {
    const char* text = change->before;
    size_t total = change->before_length;
    char ours[USER_SIZE + 64];
    snprintf(ours, sizeof ours, "AutomaticLoginEnable=true\nAutomaticLogin=%s\n", user);
    change->after_length = 0;
    int in_daemon = 0, inserted = 0;
    for (size_t start = 0; start < total;) {
        const char* end = memchr(text + start, '\n', total - start);
        size_t length = end ? (size_t)(end - (text + start)) + 1 : total - start;
        const char* first = text + start;
        const char* last = text + start + length;
        trim(&first, &last);
        int keep = 1;
        if (first < last && *first == '[') {
            /* Only a header that is exactly "[daemon]" after trimming opens the section; any other
               header closes it. */
            in_daemon = last - first == 8 && strncmp(first, "[daemon]", 8) == 0;
        } else if (in_daemon && first < last && *first != '#') {
            const char* equals = memchr(first, '=', (size_t)(last - first));
            if (equals) {
                const char* key_end = equals;
                trim(&first, &key_end);
                size_t key_length = (size_t)(key_end - first);
                /* The key length is compared as well as its text, so "AutomaticLoginEnable" and
                   "AutomaticLogin" are dropped while keys such as "AutomaticLoginTimeout" are
                   kept. */
                if ((key_length == 20 && strncmp(first, "AutomaticLoginEnable", 20) == 0) ||
                    (key_length == 14 && strncmp(first, "AutomaticLogin", 14) == 0))
                    keep = 0;
            }
        }
        if (keep && append(change, text + start, length) != 0) return -1;
        /* The first kept line inside the section is the "[daemon]" header itself, so Veyra's two
           keys land directly under it. */
        if (keep && in_daemon && !inserted) {
            /* The header may be the file's last line with no newline, so one is added before
               Veyra's keys. */
            if (change->after[change->after_length - 1] != '\n' && append_text(change, "\n") != 0) return -1;
            if (append_text(change, ours) != 0) return -1;
            inserted = 1;
        }
        start += length;
    }
    /* Without any [daemon] section, a new one is added at the end after a blank line. */
    if (!inserted) {
        if (change->after_length > 0 && change->after[change->after_length - 1] != '\n' && append_text(change, "\n"))
            return -1;
        if (append_text(change, "\n[daemon]\n") != 0 || append_text(change, ours) != 0) return -1;
    }
    return 0;
}

/* LightDM reads its drop-ins in name order and lightdm.conf last, so an
 * automatic login set in lightdm.conf or in a drop-in after Veyra's would
 * win over Veyra's. 0 when none names another user. */
static int lightdm_overridden(const struct veyra_login_config* config, const char* user) {
    static char text[FILE_SIZE];
    char files[MAX_LATER_DROPINS + 1][VL_PATH_SIZE];
    int count = 0;
    /* lightdm.conf is always checked, because LightDM reads it after every drop-in. */
    snprintf(files[count++], VL_PATH_SIZE, "%s", config->lightdm_conf);
    /* The name of Veyra's drop-in, taken as the part after the last slash in its path. */
    const char* ours = strrchr(config->lightdm_dropin, '/') + 1;
    DIR* folder = opendir(config->lightdm_dropin_dir);
    for (struct dirent* entry; folder && (entry = readdir(folder));) {
        size_t length = strlen(entry->d_name);
        /* Only ".conf" files whose names sort after Veyra's by strcmp can override it, so only
           those are collected. */
        if (length < 5 || strcmp(entry->d_name + length - 5, ".conf") != 0 || strcmp(entry->d_name, ours) <= 0)
            continue;
        /* More later drop-ins than there is room for counts as an override, which makes arming
           refuse. */
        if (count == MAX_LATER_DROPINS + 1) {
            closedir(folder);
            return 1;
        }
        snprintf(files[count++], VL_PATH_SIZE, "%s/%s", config->lightdm_dropin_dir, entry->d_name);
    }
    if (folder) closedir(folder);
    for (int i = 0; i < count; ++i) {
        size_t total = 0;
        struct stat st;
        /* A file that cannot be read is skipped rather than treated as an override. */
        if (vl_read_file(files[i], text, sizeof text, &total, &st) != 0) continue;
        int in_seat = 0;
        for (char* line = text; line && *line;) {
            char* end = strchr(line, '\n');
            if (end) *end = '\0';
            const char* first = line;
            const char* last = line + strlen(line);
            trim(&first, &last);
            if (first < last && *first == '[') {
                size_t size = (size_t)(last - first);
                /* These three section headers apply to the seat that is logged in automatically. */
                in_seat = (size == 8 && strncmp(first, "[Seat:*]", 8) == 0) ||
                          (size == 14 && strncmp(first, "[SeatDefaults]", 14) == 0) ||
                          (size == 12 && strncmp(first, "[Seat:seat0]", 12) == 0);
            } else if (in_seat && last - first > 14 && strncmp(first, "autologin-user", 14) == 0) {
                const char* value = first + 14;
                while (value < last && (*value == ' ' || *value == '\t')) ++value;
                if (value < last && *value == '=') {
                    ++value;
                    trim(&value, &last);
                    /* An empty value is ignored, and a value equal to the user does not count as
                       an override. Any other user returns 1. */
                    if (value < last &&
                        ((size_t)(last - value) != strlen(user) || strncmp(value, user, strlen(user)) != 0))
                        return 1;
                }
            }
            line = end ? end + 1 : NULL;
        }
    }
    return 0;
}

static int write_manifest(const struct veyra_login_config* config, int count) {
    char text[MANIFEST_SIZE];
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const struct change* change = &changes[i];
        int put;
        /* A manifest line is "D path" for a folder that was created, "N path" for a file that did
           not exist before, or "F mode uid gid path", for example "F 644 0 0
           /etc/gdm3/custom.conf", with the mode in octal. */
        if (change->folder)
            put = snprintf(text + used, sizeof text - used, "D %s\n", change->path);
        else if (change->existed)
            put = snprintf(text + used, sizeof text - used, "F %o %u %u %s\n",
                           (unsigned)(change->before_stat.st_mode & 07777), (unsigned)change->before_stat.st_uid,
                           (unsigned)change->before_stat.st_gid, change->path);
        else
            put = snprintf(text + used, sizeof text - used, "N %s\n", change->path);
        /* A line that does not fit makes the whole manifest fail, so no truncated record is ever
           written. */
        if (put < 0 || (size_t)put >= sizeof text - used) return -1;
        used += (size_t)put;
    }
    char path[VL_PATH_SIZE];
    if (path_in_store(config, path, MANIFEST_NAME) != 0) return -1;
    return vl_write_atomic(path, text, used, 0600, config->owner, 0);
}

/* Puts back every file the manifest names, last change first, then drops
 * the copies. 0 also when nothing was applied. */
static int restore_display_manager(const struct veyra_login_config* config) {
    static char manifest[MANIFEST_SIZE];
    static char original[FILE_SIZE];
    char path[VL_PATH_SIZE];
    struct stat st;
    size_t length = 0;
    if (path_in_store(config, path, MANIFEST_NAME) != 0) return -1;
    /* With no manifest, nothing is applied and there is nothing to restore. */
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    /* The manifest must belong to the owner and must carry no group or other permission bits at
       all. This is stricter than the test applied to the files it names. */
    if (vl_read_file(path, manifest, sizeof manifest, &length, &st) != 0 || st.st_uid != config->owner ||
        (st.st_mode & 077) != 0) {
        LOG(config, "the record of the display manager's files is not safe, nothing restored");
        return -1;
    }
    char* lines[MAX_CHANGES];
    int count = 0;
    /* Only complete, newline-terminated lines are taken, and at most MAX_CHANGES of them. */
    for (char* line = manifest; *line && count < MAX_CHANGES;) {
        char* end = strchr(line, '\n');
        if (!end) break;
        *end = '\0';
        lines[count++] = line;
        line = end + 1;
    }
    int failed = 0;
    /* Going backwards removes a new drop-in before the folder that was created for it, so rmdir
       finds the folder empty. */
    for (int i = count - 1; i >= 0; --i) {
        char kind = lines[i][0];
        unsigned mode = 0, uid = 0, gid = 0;
        int offset = 0;
        if (kind == 'D') {
            const char* folder = lines[i] + 2;
            if (vl_folders_safe(config, folder) != 0 || (rmdir(folder) != 0 && errno != ENOENT)) failed = 1;
        } else if (kind == 'N') {
            const char* file = lines[i] + 2;
            if (vl_folders_safe(config, file) != 0 || (unlink(file) != 0 && errno != ENOENT)) failed = 1;
        } else if (kind == 'F' && sscanf(lines[i], "F %o %u %u %n", &mode, &uid, &gid, &offset) == 3 && offset > 0) {
            const char* file = lines[i] + offset;
            char saved[VL_PATH_SIZE];
            struct stat saved_stat;
            size_t saved_length = 0;
            /* The copy is indexed by the line's position, which is the same index
               arm_display_manager used to save it. */
            snprintf(saved, sizeof saved, ORIGINAL_FORMAT, config->authdb_dir, i);
            if (vl_folders_safe(config, file) != 0 ||
                vl_read_file(saved, original, sizeof original, &saved_length, &saved_stat) != 0 ||
                saved_stat.st_uid != config->owner ||
                vl_write_atomic(file, original, saved_length, (mode_t)mode, (uid_t)uid, (gid_t)gid) != 0)
                failed = 1;
        } else {
            /* A line of any other kind makes the restore fail and keeps the record. */
            failed = 1;
        }
    }
    /* On failure the copies and the manifest are kept, so the next write of the login right can
       try again from them. */
    if (failed) {
        LOG(config, "could not put every display manager file back; will try again at the next write");
        return -1;
    }
    /* All MAX_CHANGES copy names are removed whatever the count, and the manifest goes last. */
    for (int i = 0; i < MAX_CHANGES; ++i) {
        char saved[VL_PATH_SIZE];
        snprintf(saved, sizeof saved, ORIGINAL_FORMAT, config->authdb_dir, i);
        unlink(saved);
    }
    unlink(path);
    return 0;
}

static int console_user(const struct veyra_login_config* config, char* name, size_t size);

/* Turns on one automatic login of `user` in the display manager that runs
 * here, with Veyra's module first in its automatic-login stack. Nothing is
 * left changed when it fails. */
static int arm_display_manager(const struct veyra_login_config* config, const char* user) {
    char target[VL_PATH_SIZE];
    enum display_manager manager = find_display_manager(config, target, sizeof target);
    if (manager == DM_NONE) {
        LOG(config, "no supported display manager (display-manager.service: %s), login right not applied", target);
        return -1;
    }
    /* Clears the shared change list, so that folder, existed and the lengths start at zero for
       this arming. */
    memset(changes, 0, sizeof changes);
    int count = 0;
    char line[USER_SIZE + 128];
    if (manager == DM_LIGHTDM) {
        if (vl_folders_safe(config, config->lightdm_dropin_dir) != 0 || vl_dir_safe(config, config->lightdm_dir) != 0) {
            LOG(config, "LightDM's configuration folder is missing or not safe, login right not applied");
            return -1;
        }
        struct stat st;
        /* A missing drop-in folder becomes change 0. It is therefore created before the drop-in is
           written and, since restore works in reverse, removed after the drop-in is deleted. */
        int folder_missing = lstat(config->lightdm_dropin_dir, &st) != 0;
        if (folder_missing) {
            changes[count].path = config->lightdm_dropin_dir;
            changes[count++].folder = 1;
        } else if (vl_dir_safe(config, config->lightdm_dropin_dir) != 0) {
            LOG(config, "%s is not a safe folder, login right not applied", config->lightdm_dropin_dir);
            return -1;
        }
        if (lightdm_overridden(config, user)) {
            LOG(config, "LightDM's own configuration sets another automatic login, login right not applied");
            return -1;
        }
        struct change* dropin = &changes[count++];
        dropin->path = config->lightdm_dropin;
        struct change* stack = &changes[count++];
        stack->path = config->lightdm_pam;
        snprintf(line, sizeof line,
                 "# Veyra: one automatic login after a restart; removed again at that login.\n"
                 "[Seat:*]\nautologin-user=%s\nautologin-user-timeout=0\n",
                 user);
        /* The drop-in's new content is Veyra's lines alone, and any earlier drop-in's bytes are
           kept only in its copy. When the folder is new, the drop-in is not read and counts as a
           new file. */
        if ((!folder_missing && read_target(config, dropin, 1) != 0) || append_text(dropin, line) != 0 ||
            read_target(config, stack, 0) != 0 || arm_pam_stack(config, stack) != 0) {
            LOG(config, "LightDM's files are missing or not safe, login right not applied");
            return -1;
        }
    } else {
        struct change* conf = &changes[count++];
        conf->path = config->gdm_conf;
        struct change* stack = &changes[count++];
        stack->path = config->gdm_pam;
        /* GDM's configuration and its PAM stack must both exist already. */
        if (read_target(config, conf, 0) != 0 || arm_gdm_conf(conf, user) != 0 || read_target(config, stack, 0) != 0 ||
            arm_pam_stack(config, stack) != 0) {
            LOG(config, "GDM's files are missing or not safe, login right not applied");
            return -1;
        }
    }

    /* The copies and the manifest first: from here on a restore can always
     * undo what follows. */
    for (int i = 0; i < count; ++i) {
        char saved[VL_PATH_SIZE];
        snprintf(saved, sizeof saved, ORIGINAL_FORMAT, config->authdb_dir, i);
        /* An old copy at this index is removed first, so a file that is new this time has no
           leftover copy beside its "N" line. */
        unlink(saved);
        if (changes[i].existed &&
            vl_write_atomic(saved, changes[i].before, changes[i].before_length, 0600, config->owner, 0) != 0) {
            LOG(config, "cannot keep a copy of %s, login right not applied", changes[i].path);
            return -1;
        }
    }
    if (write_manifest(config, count) != 0) {
        LOG(config, "cannot record the display manager's files, login right not applied");
        return -1;
    }
    int failed = 0;
    /* The writes stop at the first failure. The manifest written above already lists every change,
       so the restore below can undo the ones that were made. */
    for (int i = 0; i < count && !failed; ++i) {
        const struct change* change = &changes[i];
        if (change->folder) {
            int created = 0;
            failed = vl_ensure_dir(config, change->path, 0755, &created) != 0;
        } else {
            /* A file that did not exist before is created with mode 0644, the owner's uid and
               group 0. */
            mode_t mode = change->existed ? change->before_stat.st_mode & 07777 : 0644;
            uid_t uid = change->existed ? change->before_stat.st_uid : config->owner;
            gid_t gid = change->existed ? change->before_stat.st_gid : 0;
            failed = vl_write_atomic(change->path, change->after, change->after_length, mode, uid, gid) != 0;
        }
        if (failed) LOG(config, "cannot write %s, login right not applied", change->path);
    }
    /* Clears the buffers that held the files' old and new contents. */
    explicit_bzero(changes, sizeof changes);
    if (failed) {
        /* The manifest written above drives this restore, which undoes any writes that went
           through. */
        restore_display_manager(config);
        return -1;
    }
    LOG(config, "automatic login of %s armed in %s", user, manager == DM_LIGHTDM ? "LightDM" : "GDM");
    return 0;
}

/* Whom the armed right logs in: the user the caller names, else the one on
 * the console (the restart helper arms only for the user at the machine). */
static int armed_user(const struct veyra_login_config* config, const char* named, char* user, size_t size) {
    if (named) {
        /* A named user that does not fit the buffer is refused before it is copied. */
        if (strlen(named) >= size) return -1;
        strcpy(user, named);
    } else if (console_user(config, user, size) != 0) {
        LOG(config, "nobody is logged in on the console, login right not applied");
        return -1;
    }
    struct passwd entry = {0}, *found = NULL;
    char buffer[ENTRY_SIZE];
    /* The config's lookup_user hook is used when it is set; otherwise getpwnam_r is used. Either
       way, exists is 1 only when an entry was found. */
    int exists = config->lookup_user ? config->lookup_user(user, &entry, buffer, sizeof buffer) == 0
                                     : getpwnam_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found;
    /* The name must both exist and pass user_name_valid, because it is written as it is into the
       display manager's files. */
    if (!user_name_valid(user)) {
        LOG(config, "the user name given cannot stand in the display manager's files, login right not applied");
        return -1;
    }
    /* A user with uid 0 is never armed for automatic login. */
    if (!exists || entry.pw_uid == 0) {
        LOG(config, "%s cannot be logged in automatically, login right not applied", user);
        return -1;
    }
    return 0;
}

/* --- the command line ---------------------------------------------------- */

/* Whether this process is kept out of the rights store (the state folder is
 * root's alone), as opposed to finding something wrong in it. */
static int store_closed_to_caller(const struct veyra_login_config* config, const char* name) {
    char path[VL_PATH_SIZE];
    char file[NAME_SIZE + 8];
    struct stat st;
    snprintf(file, sizeof file, "%s.plist", name);
    if (path_in_store(config, path, file) != 0) return 0;
    /* True only when lstat fails with EACCES. A right that is missing, or unreadable for any other
       reason, does not count. */
    return lstat(path, &st) != 0 && errno == EACCES;
}

/* The login right as the display manager really applies it, for a caller
 * who may not look into the store: armed exactly when the automatic-login
 * stack, which anyone may read, starts with Veyra's login module. NULL when
 * that stack cannot be trusted or read. */
static plist_t applied_login_right(const struct veyra_login_config* config) {
    static char text[FILE_SIZE];
    char target[VL_PATH_SIZE];
    const char* pam = NULL;
    switch (find_display_manager(config, target, sizeof target)) {
        case DM_LIGHTDM:
            pam = config->lightdm_pam;
            break;
        case DM_GDM:
            pam = config->gdm_pam;
            break;
        case DM_NONE:
            break;
    }
    plist_t rule = stock_rule();
    /* Without a supported display manager, nothing can be armed, so the stock rule is reported. */
    if (!pam) return rule;
    struct stat st;
    size_t total = 0;
    if (vl_folders_safe(config, pam) != 0 || lstat(pam, &st) != 0) {
        /* A missing PAM stack means nothing is armed, so the stock rule is reported. */
        if (errno == ENOENT) return rule;
        plist_free(rule);
        return NULL;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != config->owner || (st.st_mode & 022) != 0 ||
        vl_read_file(pam, text, sizeof text, &total, &st) != 0) {
        plist_free(rule);
        return NULL;
    }
    int armed = 0;
    /* The stack counts as armed as soon as one auth line names Veyra's login module. */
    for (size_t start = 0; start < total && !armed;) {
        const char* end = memchr(text + start, '\n', total - start);
        size_t length = end ? (size_t)(end - (text + start)) : total - start;
        armed = line_starts_with_word(text + start, length, "auth") &&
                line_mentions(text + start, length, config->login_module);
        start += length + 1;
    }
    if (!armed) return rule;
    /* In the stock rule, the stock login step is swapped for Veyra's mechanism, so the answer
       reads like a stored armed right. */
    plist_t list = plist_dict_get_item(rule, "mechanisms");
    for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
        plist_t item = plist_array_get_item(list, i);
        if (plist_string_val_compare(item, STOCK_MECHANISM) == 0) plist_set_string_val(item, ARMED_MECHANISM);
    }
    return rule;
}

static int command_read(const struct veyra_login_config* config, const char* name, FILE* out) {
    int missing = 0;
    plist_t rule = load_right(config, name, &missing);
    /* A login right that was never written reads as the stock rule. */
    if (!rule && missing && strcmp(name, LOGIN_RIGHT) == 0) rule = stock_rule();
    /* A caller kept out of the store gets the login right as derived from the PAM stack that is in
       use. */
    if (!rule && !missing && strcmp(name, LOGIN_RIGHT) == 0 && store_closed_to_caller(config, name))
        rule = applied_login_right(config);
    if (!rule) {
        /* An unreadable right is not the stock one: saying so would hide an
         * armed login. */
        if (missing)
            fprintf(stderr, "veyra-authdb: no right named %s\n", name);
        else
            fprintf(stderr, "veyra-authdb: the right %s cannot be read safely\n", name);
        return 1;
    }
    char* xml = NULL;
    uint32_t length = 0;
    plist_to_xml(rule, &xml, &length);
    plist_free(rule);
    /* Success needs the whole XML written and flushed. */
    int ok = xml && fwrite(xml, 1, length, out) == length && fflush(out) == 0;
    if (xml) plist_to_xml_free(xml);
    return ok ? 0 : 1;
}

static int command_write(const struct veyra_login_config* config, const char* name, const char* named, FILE* in) {
    static char text[DEFINITION_SIZE];
    /* A read that fills the buffer is taken as too long, since the end of the input was not
       reached. */
    size_t length = fread(text, 1, sizeof text, in);
    if (length == sizeof text || ferror(in)) {
        fprintf(stderr, "veyra-authdb: the definition is too long or unreadable\n");
        return 1;
    }
    plist_t rule = NULL;
    /* Empty input leaves rule NULL, so it is rejected with the same message as a non-dictionary. */
    if (length > 0) plist_from_memory(text, (uint32_t)length, &rule);
    if (!rule || plist_get_node_type(rule) != PLIST_DICT) {
        if (rule) plist_free(rule);
        fprintf(stderr, "veyra-authdb: the definition is not a property list dictionary\n");
        return 1;
    }
    /* An arming that cannot be done here is refused before the store is
     * even created. */
    int arming = strcmp(name, LOGIN_RIGHT) == 0 && has_mechanism(rule, ARMED_MECHANISM);
    char user[USER_SIZE];
    char target[VL_PATH_SIZE];
    if (arming && armed_user(config, named, user, sizeof user) != 0) {
        plist_free(rule);
        return 1;
    }
    if (arming && find_display_manager(config, target, sizeof target) == DM_NONE) {
        LOG(config, "no supported display manager (display-manager.service: %s), login right not applied", target);
        plist_free(rule);
        return 1;
    }
    int created = 0;
    /* The state folder and then the store are made with mode 0700 when missing. */
    if (vl_ensure_dir(config, config->state_dir, 0700, &created) != 0 ||
        vl_ensure_dir(config, config->authdb_dir, 0700, &created) != 0) {
        plist_free(rule);
        LOG(config, "the rights store %s is not safe, nothing written", config->authdb_dir);
        return 1;
    }
    /* One writer at a time: the restart helper and the login module may
     * both write the login right around a restart. */
    char lock_path[VL_PATH_SIZE];
    int lock = -1;
    if (path_in_store(config, lock_path, ".lock") == 0)
        lock = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    /* The exclusive lock waits for any other writer. close() at the end releases it. */
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) close(lock);
        plist_free(rule);
        fprintf(stderr, "veyra-authdb: cannot lock the rights store\n");
        return 1;
    }

    int status = 0;
    int armed = 0;
    /* The previous arming is always undone first, so a disarm restores the stock files, and a new
       arming starts from them. */
    if (strcmp(name, LOGIN_RIGHT) == 0) {
        if (arming) {
            if (restore_display_manager(config) != 0 || arm_display_manager(config, user) != 0)
                status = 1;
            else
                armed = 1;
        } else if (restore_display_manager(config) != 0) {
            status = 1;
        }
    }
    /* The right is stored only once the display manager step succeeded. If storing fails after
       arming, the files are restored, so that the stored right and the applied files do not
       disagree. */
    if (status == 0 && store_right(config, name, rule) != 0) {
        LOG(config, "cannot store the right %s", name);
        if (armed) restore_display_manager(config);
        status = 1;
    }
    plist_free(rule);
    close(lock);
    return status;
}

/* argv[1] is the command and argv[2] the right, which must pass right_name_valid. Any other form
   prints the usage and returns 2. */
int veyra_authdb_main(const struct veyra_login_config* config, int argc, char** argv, FILE* in, FILE* out) {
    if (argc >= 3 && right_name_valid(argv[2])) {
        if (argc == 3 && strcmp(argv[1], "read") == 0) return command_read(config, argv[2], out);
        if ((argc == 3 || argc == 4) && strcmp(argv[1], "write") == 0)
            return command_write(config, argv[2], argc == 4 ? argv[3] : NULL, in);
    }
    fprintf(stderr, "usage: veyra-authdb read RIGHT\n       veyra-authdb write RIGHT [USER] < definition\n");
    return 2;
}

/* --- the console's user, from logind ------------------------------------ */

#include <systemd/sd-bus.h>

static int console_user(const struct veyra_login_config* config, char* name, size_t size) {
    /* The config's console_user hook, when set, replaces the query to logind. */
    if (config->console_user) return config->console_user(name, size);
    sd_bus* bus = NULL;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = NULL;
    int found = -1;
    const char* id = NULL;
    const char* path = NULL;
    uint32_t uid = 0;
    char* class_name = NULL;
    /* A bus that answers nothing must not hold the arming for long. */
    if (sd_bus_open_system(&bus) < 0 || sd_bus_set_method_call_timeout(bus, 5 * 1000 * 1000) < 0) goto done;
    /* seat0's active session comes back as an id and an object path; a path of "/" means the seat
       has no active session. */
    if (sd_bus_get_property(bus, "org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0",
                            "org.freedesktop.login1.Seat", "ActiveSession", &error, &reply, "(so)") < 0 ||
        sd_bus_message_read(reply, "(so)", &id, &path) < 0 || !path || strcmp(path, "/") == 0)
        goto done;
    char session[VL_PATH_SIZE];
    /* The path is copied because it points into the reply, which is released on the next line. */
    snprintf(session, sizeof session, "%s", path);
    sd_bus_message_unref(reply);
    reply = NULL;
    /* A greeter's session is the display manager's, nobody's login. */
    if (sd_bus_get_property_string(bus, "org.freedesktop.login1", session, "org.freedesktop.login1.Session", "Class",
                                   &error, &class_name) < 0 ||
        strcmp(class_name, "user") != 0)
        goto done;
    /* The session's User property is a uid and an object path, and only the uid is used. */
    if (sd_bus_get_property(bus, "org.freedesktop.login1", session, "org.freedesktop.login1.Session", "User", &error,
                            &reply, "(uo)") < 0 ||
        sd_bus_message_read(reply, "(uo)", &uid, &path) < 0)
        goto done;
    struct passwd entry, *entry_found = NULL;
    char buffer[ENTRY_SIZE];
    /* The name is copied only when it fits the caller's buffer. Otherwise found stays -1. */
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &entry_found) == 0 && entry_found &&
        strlen(entry.pw_name) < size) {
        strcpy(name, entry.pw_name);
        found = 0;
    }
/* Every exit path comes here, so each resource is released once whether or not a user was found. */
done:
    free(class_name);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return found;
}
