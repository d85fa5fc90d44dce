#ifndef DMBUS_DUMP_H
#define DMBUS_DUMP_H

/* The dump tool's shared state: its configuration record, filled by the
 * command line, and the counters of the running request. */

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

typedef struct _application_config_t {
    uint32_t trace_level;
    const char* uri;        /* NULL: the framework's default destination */
    uint32_t depth;         /* 0xFFFFFFFF: unlimited */
    uint32_t attributes;    /* request attribute bits */
    uint32_t app_attributes; /* enum _application_attributes */
    const char* parameters; /* comma-separated parameter names */
    const char* username;
    const char* password;   /* reserved; nothing sets or reads it */
} application_config_t;

enum _application_attributes {
    get_updates = 1,
    decorated_output = 2,
    no_output = 4,
};

/* Request bits the tool reads itself. */
#define DUMP_ATTR_NOTIFY_ONLY 0x400u
#define DUMP_ATTR_HIERARCHICAL 0x20000u
#define DUMP_ATTR_NOTIFY_ALL 0x3C0u

/* Exit statuses: 0 for a run that ended as asked; a failed connection,
 * request or error item gives 1; a usage error 2. */
#define DUMP_EXIT_OK 0
#define DUMP_EXIT_FAILURE 1
#define DUMP_EXIT_USAGE 2

extern application_config_t appconfig;

extern struct timeval startTime;
extern bool exit_app;
extern uint32_t objectCount;
extern uint32_t parameterCount;
/* Worst outcome of the run so far (DUMP_EXIT_*). */
extern int dump_status;

#endif
