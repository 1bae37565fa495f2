#ifndef VEYRA_REQUIREMENT_H
#define VEYRA_REQUIREMENT_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the root programs share about whom they trust: the installed
 * requirement line, and the SHA-1 of a program that must match it. */

#define VEYRA_REQUIREMENT_SIZE 256
#define VEYRA_HEX_DIGITS 40

enum veyra_requirement_form { VEYRA_FORM_NONE, VEYRA_FORM_A, VEYRA_FORM_B };

/* Owned by `owner` and writable by no one else. */
int veyra_owned_safely(const struct stat* st, uid_t owner);

/* `path` is a folder (not a link) owned safely by `owner`. */
int veyra_folder_is_safe(const char* path, uid_t owner);

/* The first line of the requirement file, without its line feed, when the
 * file is a regular one owned safely by `owner`. */
int veyra_read_requirement(const char* path, uid_t owner, char line[VEYRA_REQUIREMENT_SIZE], size_t* length);

/* Which of the two forms the line has, and where its 40 digits begin. */
enum veyra_requirement_form veyra_requirement_form(const char* line, size_t length, const char** digits);

long long veyra_monotonic_ms(void);

/* SHA-1 of what can be read from `fd`, as 40 lowercase hexadecimal digits
 * and a zero byte, when it ends within `max_bytes` and `timeout_ms`. */
int veyra_hash_bounded(int fd, long long max_bytes, int timeout_ms, char hex[VEYRA_HEX_DIGITS + 1]);

#ifdef __cplusplus
}
#endif

#endif
