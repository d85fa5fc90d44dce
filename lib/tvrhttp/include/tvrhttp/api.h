#ifndef TVRHTTP_API_H
#define TVRHTTP_API_H

/* Marks what libtvrhttp exports; everything else stays inside the library. */
#define TVRHTTP_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define TVRHTTP_BEGIN_DECLS extern "C" {
#define TVRHTTP_END_DECLS }
/* In C an enumeration holds any int, and numbers from the wire or from C
 * callers (a status 561, a header code byte) do: C++ gets the same range. */
#define TVRHTTP_INT_ENUM : int
#else
#define TVRHTTP_BEGIN_DECLS
#define TVRHTTP_END_DECLS
#define TVRHTTP_INT_ENUM
#endif

#endif
