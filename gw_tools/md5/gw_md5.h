/* MD5 message digest (RFC 1321). The digest is left in the context. */
#ifndef GW_MD5_H
#define GW_MD5_H

#include <stdint.h>

#include "gw_api.h"

GW_BEGIN_DECLS

/* 32 bits on every target: a wider word would change the digest. */
typedef uint32_t UINT4;

typedef struct MD5_CTX {
    UINT4 i[2];               /* message length in bits mod 2^64, low word first */
    UINT4 buf[4];             /* state A, B, C, D */
    unsigned char in[64];     /* block being collected */
    unsigned char digest[16]; /* valid after MD5Final */
} MD5_CTX;

GW_API void MD5Init(MD5_CTX* ctx);
GW_API void MD5Update(MD5_CTX* ctx, const unsigned char* data, unsigned int len);
/* Pads, appends the length and stores the digest in ctx->digest. The context
 * is not reset. */
GW_API void MD5Final(MD5_CTX* ctx);

GW_END_DECLS

#endif
