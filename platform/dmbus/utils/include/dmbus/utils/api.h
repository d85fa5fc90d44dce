#ifndef DMBUS_UTILS_API_H
#define DMBUS_UTILS_API_H

/* Marks the functions and variables that the framework libraries export;
 * everything else stays inside its library. */
#define DMBUS_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define DMBUS_BEGIN_DECLS extern "C" {
#define DMBUS_END_DECLS }
#else
#define DMBUS_BEGIN_DECLS
#define DMBUS_END_DECLS
#endif

#endif
