#ifndef TVRHTTP_API_H
#define TVRHTTP_API_H

/* Marks what libtvrhttp exports; everything else stays inside the library. */
#define TVRHTTP_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define TVRHTTP_BEGIN_DECLS extern "C" {
#define TVRHTTP_END_DECLS }
#else
#define TVRHTTP_BEGIN_DECLS
#define TVRHTTP_END_DECLS
#endif

#endif
