/* File handling shared by the mechanism and veyra-authdb: every folder on
 * the way to a file must be the owner's and writable by nobody else, no
 * file is reached through a symbolic link, and files are replaced whole. */
#ifndef VEYRA_LOGIN_ROOTFS_H
#define VEYRA_LOGIN_ROOTFS_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "veyra_login.h"

#define VL_PATH_SIZE 4096
#define VL_LINE_SIZE 512

#ifdef __cplusplus
extern "C" {
#endif

/* One line for the system log, the subsystem's name in front when the
 * line is written inside another program (the display manager). */
void vl_log(const struct veyra_login_config* config, const char* subsystem, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* 0 when every folder above `path` (below the trusted root) is a real
 * folder of the owner's without group or other write permission. */
int vl_folders_safe(const struct veyra_login_config* config, const char* path);

/* The whole of a regular file, not through a link, into `buffer` (at most
 * size - 1 bytes, zero-terminated). 0 on success, -1 with errno set
 * (EFBIG when larger); `st` gets the file's status. */
int vl_read_file(const char* path, char* buffer, size_t size, size_t* length, struct stat* st);

/* Replaces `path` by a new file with these bytes, owner and mode, through a
 * temporary beside it, so a reader sees the old or the new file whole. */
int vl_write_atomic(const char* path, const void* data, size_t length, mode_t mode, uid_t uid, gid_t gid);

/* Creates a folder (mode) if missing; `created` says whether it did. Then
 * it must be safe as a folder on a root path. */
int vl_ensure_dir(const struct veyra_login_config* config, const char* path, mode_t mode, int* created);

/* 0 when `path` is a real folder of the owner's without group or other
 * write permission. */
int vl_dir_safe(const struct veyra_login_config* config, const char* path);

#ifdef __cplusplus
}
#endif

#endif
