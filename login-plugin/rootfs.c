/*
 * Keeps the file handling of the login tools strict about who owns what. vl_ensure_dir first runs
 * vl_folders_safe, which calls vl_dir_safe on each parent prefix, then checks the folder itself.
 * vl_read_file and vl_write_atomic read and replace a file whole, and a write syncs both the file
 * and its folder. vl_log sends a line to the configuration's log hook when one is set, and
 * otherwise to syslog.
 */
#define _GNU_SOURCE

#include "rootfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

/* Lines longer than VL_LINE_SIZE - 1 bytes are cut short by vsnprintf. The hook gets the line
   without the subsystem's name. */
void vl_log(const struct veyra_login_config* config, const char* subsystem, const char* format, ...) {
    char line[VL_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (config->log) {
        config->log(line);
        return;
    }
    if (subsystem)
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s: %s", subsystem, line);
    else
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s", line);
}

int vl_dir_safe(const struct veyra_login_config* config, const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    /* lstat is used, so a symbolic link to a folder counts as not a folder and fails with EPERM. */
    if (!S_ISDIR(st.st_mode) || st.st_uid != config->owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int vl_folders_safe(const struct veyra_login_config* config, const char* path) {
    char folder[VL_PATH_SIZE];
    size_t trusted = strlen(config->trusted_root);
    size_t length = strlen(path);
    if (path[0] != '/' || length >= sizeof folder) {
        errno = EINVAL;
        return -1;
    }
    /* "/", then each prefix that ends just before a slash; the file itself
     * is the caller's to check. */
    if (trusted == 0 && vl_dir_safe(config, "/") != 0) return -1;
    /* For "/var/lib/x/f" with trusted root "": "/var", "/var/lib" and "/var/lib/x" are checked.
       Slashes at or before the trusted root's length are skipped, so with "/tmp/t" and
       "/tmp/t/a/f" only "/tmp/t/a" is checked. */
    for (size_t end = 1; end < length; ++end) {
        if (path[end] != '/' || end <= trusted) continue;
        memcpy(folder, path, end);
        folder[end] = '\0';
        if (vl_dir_safe(config, folder) != 0) return -1;
    }
    return 0;
}

int vl_read_file(const char* path, char* buffer, size_t size, size_t* length, struct stat* st) {
    /* O_NONBLOCK keeps open from hanging on a FIFO, which the S_ISREG test then refuses. */
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    size_t used = 0;
    for (;;) {
        /* When the buffer is full, a one-byte probe tells an exact fit (success) from a larger
           file (EFBIG, with the buffer wiped). */
        if (used == size - 1) {
            char extra;
            ssize_t more = read(fd, &extra, 1);
            close(fd);
            if (more != 0) {
                explicit_bzero(buffer, size);
                errno = EFBIG;
                return -1;
            }
            break;
        }
        ssize_t got = read(fd, buffer + used, size - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int saved = errno;
            close(fd);
            explicit_bzero(buffer, size);
            errno = saved;
            return -1;
        }
        if (got == 0) {
            close(fd);
            break;
        }
        used += (size_t)got;
    }
    buffer[used] = '\0';
    *length = used;
    return 0;
}

static int sync_folder_of(const char* path) {
    char folder[VL_PATH_SIZE];
    const char* slash = strrchr(path, '/');
    if (!slash) return -1;
    /* A slash at the start keeps "/": "/f" gives "/", and "/a/b" gives "/a". */
    size_t cut = slash == path ? 1 : (size_t)(slash - path);
    if (cut >= sizeof folder) return -1;
    memcpy(folder, path, cut);
    folder[cut] = '\0';
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int result = fsync(fd);
    close(fd);
    return result;
}

int vl_write_atomic(const char* path, const void* data, size_t length, mode_t mode, uid_t uid, gid_t gid) {
    char temporary[VL_PATH_SIZE];
    if ((size_t)snprintf(temporary, sizeof temporary, "%s.veyra-new", path) >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return -1;
    }
    /* A temporary left from an earlier run is removed so that the O_EXCL create can succeed.
       O_EXCL and O_NOFOLLOW refuse a link planted at that name. */
    unlink(temporary);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int ok = fchown(fd, uid, gid) == 0 && fchmod(fd, mode) == 0;
    const char* bytes = data;
    size_t written = 0;
    while (ok && written < length) {
        ssize_t put = write(fd, bytes + written, length - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ok = 0;
            break;
        }
        written += (size_t)put;
    }
    /* The data reaches the disk before rename points the name at it. A failure of the later folder
       sync is ignored. */
    ok = ok && fsync(fd) == 0;
    if (close(fd) != 0) ok = 0;
    if (ok && rename(temporary, path) == 0) {
        sync_folder_of(path);
        return 0;
    }
    int saved = errno;
    unlink(temporary);
    errno = saved;
    return -1;
}

int vl_ensure_dir(const struct veyra_login_config* config, const char* path, mode_t mode, int* created) {
    *created = 0;
    if (vl_folders_safe(config, path) != 0) return -1;
    /* mkdir's mode is reduced by the umask, so chmod sets it exactly; passing (gid_t)-1 to chown
       leaves the group unchanged. */
    if (mkdir(path, mode) == 0) {
        *created = 1;
        if (chmod(path, mode) != 0 || chown(path, config->owner, (gid_t)-1) != 0) return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    /* *created can be 1 even when this returns -1. */
    return vl_dir_safe(config, path);
}
