/* Export and linkage macros of the gateway flash library and its platform routines. */
#ifndef GW_API_H
#define GW_API_H

#ifdef __cplusplus
#define GW_BEGIN_DECLS extern "C" {
#define GW_END_DECLS }
#else
#define GW_BEGIN_DECLS
#define GW_END_DECLS
#endif

/* Symbols are hidden by default; the library's entry points stay visible
 * when a program links the static archive into a shared object. */
#define GW_API __attribute__((visibility("default")))

#endif
