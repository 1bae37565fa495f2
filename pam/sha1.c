/*
 * Computes SHA-1 in steps: init loads the standard starting state, update gathers input into
 * 64-byte blocks and compresses each one as it fills, and final pads the message, appends its
 * length in bits and writes the 20-byte big-endian digest. A context must be initialised before
 * update, and final wipes it, so it needs init again before reuse.
 */
#include "sha1.h"

#include <string.h>

static uint32_t rol(uint32_t value, unsigned bits) { return (value << bits) | (value >> (32 - bits)); }

static void compress(uint32_t state[5], const unsigned char block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) {
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 | (uint32_t)block[4 * i + 2] << 8 |
               (uint32_t)block[4 * i + 3];
    }
    /* Each of the 64 later schedule words is four earlier ones combined and rotated left by one
       bit. */
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdcu;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6u;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void veyra_sha1_init(struct veyra_sha1* ctx) {
    static const uint32_t initial[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
    memcpy(ctx->state, initial, sizeof initial);
    ctx->length = 0;
    ctx->used = 0;
}

void veyra_sha1_update(struct veyra_sha1* ctx, const void* data, size_t size) {
    const unsigned char* bytes = data;
    /* The total counts every byte given, buffered or not, so that final can append the whole
       message's length. */
    ctx->length += size;
    while (size > 0) {
        size_t take = sizeof ctx->block - ctx->used;
        if (take > size) take = size;
        memcpy(ctx->block + ctx->used, bytes, take);
        ctx->used += take;
        bytes += take;
        size -= take;
        /* A full block is compressed at once, so `used` stays below 64 between calls. */
        if (ctx->used == sizeof ctx->block) {
            compress(ctx->state, ctx->block);
            ctx->used = 0;
        }
    }
}

void veyra_sha1_final(struct veyra_sha1* ctx, unsigned char digest[VEYRA_SHA1_DIGEST_SIZE]) {
    /* Taken before padding, because the padding bytes pass through update and would raise the
       count. */
    uint64_t bits = ctx->length * 8;
    unsigned char pad = 0x80;
    veyra_sha1_update(ctx, &pad, 1);
    pad = 0;
    while (ctx->used != 56) veyra_sha1_update(ctx, &pad, 1);
    unsigned char tail[8];
    /* The length goes in big-endian order, with the most significant byte first. */
    for (int i = 0; i < 8; i++) tail[i] = (unsigned char)(bits >> (56 - 8 * i));
    veyra_sha1_update(ctx, tail, sizeof tail);
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = (unsigned char)(ctx->state[i] >> 24);
        digest[4 * i + 1] = (unsigned char)(ctx->state[i] >> 16);
        digest[4 * i + 2] = (unsigned char)(ctx->state[i] >> 8);
        digest[4 * i + 3] = (unsigned char)ctx->state[i];
    }
    /* The finished context keeps nothing of the input or state. */
    memset(ctx, 0, sizeof *ctx);
}
