#ifndef VEYRA_SHA1_H
#define VEYRA_SHA1_H

#include <stddef.h>
#include <stdint.h>

/* SHA-1 (FIPS 180-4) with no allocation, small enough to live inside the
 * PAM module: `sudo` should not have to load a crypto library to compare one
 * digest. */

#define VEYRA_SHA1_DIGEST_SIZE 20

struct veyra_sha1 {
    uint32_t state[5];
    uint64_t length; /* bytes hashed so far */
    unsigned char block[64];
    size_t used; /* bytes waiting in block */
};

void veyra_sha1_init(struct veyra_sha1* ctx);
void veyra_sha1_update(struct veyra_sha1* ctx, const void* data, size_t size);
void veyra_sha1_final(struct veyra_sha1* ctx, unsigned char digest[VEYRA_SHA1_DIGEST_SIZE]);

#endif
