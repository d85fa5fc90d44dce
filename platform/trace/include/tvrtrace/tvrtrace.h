#ifndef TVRTRACE_TVRTRACE_H
#define TVRTRACE_TVRTRACE_H

/* Trace library: one line per call, filtered by level per zone, written to
 * syslog, stdout, stderr or a file.
 *
 * The caller builds the whole line through the call-site macros at the end
 * of this header; the library filters, adds its optional time prefix and
 * writes. Single-threaded use only. */

#include <stdbool.h>
#include <stdint.h>

#define TVRTRACE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tvr_trace_type {
    TRACE_TYPE_SYSLOG = 0,
    TRACE_TYPE_STDOUT = 1,
    TRACE_TYPE_STDERR = 2,
    TRACE_TYPE_FILE = 3,
} tvr_trace_type;

enum {
    TRACE_LEVEL_FATAL_ERROR = 0,
    TRACE_LEVEL_ERROR = 100,
    TRACE_LEVEL_WARNING = 200,
    TRACE_LEVEL_NOTICE = 300,
    TRACE_LEVEL_APP_INFO = 350,
    TRACE_LEVEL_INFO = 400,
    TRACE_LEVEL_CALLSTACK = 500,
};

/* Time formats for tvrTraceSetTimeFormat. */
#define TRACE_TIME_NONE 0
#define TRACE_TIME_APP_SECONDS 1

/* A named zone with its own threshold; owned by the library. */
typedef struct tvr_trace_zone tvr_trace_zone_it;

/* Selects the output. ident tags syslog lines and names the trace file
 * "/tmp/<last path element of ident>.trace" ("/tmp/tvrtrace.trace" when
 * ident is empty or NULL). Returns false when the output cannot be opened;
 * the library then writes to stderr. Before any open, and after
 * tvrTraceClose, lines go to stderr. */
TVRTRACE_API bool tvrTraceOpen(const char* ident, tvr_trace_type type);
TVRTRACE_API void tvrTraceClose(void);
TVRTRACE_API tvr_trace_type tvrTraceType(void);
/* Whether lines get colours: the output is stdout or stderr and that
 * stream is a terminal when the trace is opened (before any open: when
 * first asked). A pipe or a file gets the same line without them. */
TVRTRACE_API bool tvrTraceColours(void);

/* Threshold of the unnamed zone and of every zone never added
 * (default 0): a line is written when its level is at most the threshold. */
TVRTRACE_API void tvrTraceSetLevel(uint32_t threshold);
TVRTRACE_API uint32_t tvrTraceGetLevel(void);

/* TRACE_TIME_APP_SECONDS prefixes each line with "[%5ld.%03ld] ", the
 * seconds and milliseconds since the trace was opened (since the first line
 * when it never was); TRACE_TIME_NONE (default) writes the line bare. Other
 * values are refused. */
TVRTRACE_API void tvrTraceSetTimeFormat(int format);

/* Writes one line in the unnamed zone. %m gives the text of errno, which
 * the call leaves unchanged. Returns 1 when written, 0 when filtered out,
 * -1 on a NULL format or a failed write. */
TVRTRACE_API int tvrTrace(int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/* The same under the threshold of the named zone ("" is the unnamed zone;
 * NULL fails with -1). */
TVRTRACE_API int tvrTraceZ(int level, const char* zone, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Adds a zone, or sets the level of the zone of that name when it exists.
 * NULL for a NULL or empty name. */
TVRTRACE_API tvr_trace_zone_it* tvrTraceAddZone(int level, const char* name);
/* The zone of that name, NULL when it was never added. */
TVRTRACE_API tvr_trace_zone_it* tvrTraceGetZone(const char* name);
TVRTRACE_API void tvrTraceZoneSetLevel(tvr_trace_zone_it* zone, int level);
/* The zone's threshold; -1 for NULL. */
TVRTRACE_API int tvrTraceZoneGetLevel(const tvr_trace_zone_it* zone);
/* The highest threshold of the unnamed zone and of every zone: a line above
 * it is written nowhere. A cheap test for callers on hot paths that want to
 * skip building the arguments of lines nobody will see. */
TVRTRACE_API int tvrTraceMaxLevel(void);
/* Where that threshold is kept, for callers that test it before nearly every
 * line they might write: a read through the pointer costs a load instead of
 * a call. Valid for the life of the process; read it, never write it. */
TVRTRACE_API const int* tvrTraceMaxLevelAt(void);

/* Test hook: called with every line that passes its threshold, as the caller
 * built it (no time prefix, no newline), besides the normal output. zone is
 * "" for the unnamed zone. NULL removes the handler. */
typedef void (*tvr_trace_capture_handler_t)(int level, const char* zone, const char* line,
                                            void* userdata);
TVRTRACE_API void tvrTraceSetCaptureHandler(tvr_trace_capture_handler_t handler, void* userdata);

/* ---- Call-site macros ----------------------------------------------------
 *
 * Message line: "%s%-7.7s%s - %s[%s]%s%s" <text> "%s - %s(%s@%s:%d)%s" with
 * zone colour, zone name, reset, level colour, letter, reset, bold, the
 * text, reset, location colour, function, file, line, reset. Call-stack
 * lines (TRACE_LEVEL_CALLSTACK) put ten '>' (entry) or '<' (exit) in place
 * of the level and the text. Colours are empty unless the output is stdout
 * or stderr at a terminal (tvrTraceColours). The file is the source file's
 * base name (__FILE_NAME__) where the compiler has it, else __FILE__. The
 * arguments are evaluated only when some zone's threshold lets the level
 * through (tvrTraceMaxLevel); a zone argument is then evaluated twice. A
 * filtered line costs one small call, so lines may stay on hot paths.
 *
 *   TRACE_FATAL, TRACE_ERROR, TRACE_WARNING, TRACE_NOTICE, TRACE_APP_INFO,
 *   TRACE_INFO (fmt, ...)               unnamed zone, through tvrTrace
 *   TRACEZ_FATAL ... TRACEZ_INFO (zone, fmt, ...)   through tvrTraceZ
 *   TRACE_ENTER(), TRACE_LEAVE(), TRACEZ_ENTER(zone), TRACEZ_LEAVE(zone)
 */

#define TRACE_COLOUR_ZONE "\033[34m"
#define TRACE_COLOUR_RESET "\033[0m"
#define TRACE_COLOUR_BOLD "\033[1m"
#define TRACE_COLOUR_LOCATION "\033[36m"
#define TRACE_COLOUR_FATAL "\033[31m"
#define TRACE_COLOUR_ERROR "\033[31;1m"
#define TRACE_COLOUR_WARNING "\033[33;1m"
#define TRACE_COLOUR_NOTICE "\033[32;1m"
#define TRACE_COLOUR_APP_INFO ""
#define TRACE_COLOUR_INFO "\033[32m"

#define TRACE_LETTER_FATAL "X"
#define TRACE_LETTER_ERROR "x"
#define TRACE_LETTER_WARNING "!"
#define TRACE_LETTER_NOTICE "n"
#define TRACE_LETTER_APP_INFO "a"
#define TRACE_LETTER_INFO "i"

/* code when the open output shows colours, else "". */
static inline const char* tvrTraceColour(const char* code)
{
    return tvrTraceColours() ? code : "";
}

/* Whether any zone may write a line of level. */
static inline bool tvrTraceMayWrite(int level)
{
    return level <= tvrTraceMaxLevel();
}

#ifdef __FILE_NAME__
#define TVRTRACE_FILE __FILE_NAME__
#else
#define TVRTRACE_FILE __FILE__
#endif

#define TVRTRACE_HEAD_ "%s%-7.7s%s - %s[%s]%s%s"
#define TVRTRACE_TAIL_ "%s - %s(%s@%s:%d)%s"

#define TVRTRACE_HEAD_ARGS_(zone, colour, letter)                                          \
    tvrTraceColour(TRACE_COLOUR_ZONE), (zone), tvrTraceColour(TRACE_COLOUR_RESET),          \
        tvrTraceColour(colour), (letter), tvrTraceColour(TRACE_COLOUR_RESET),               \
        tvrTraceColour(TRACE_COLOUR_BOLD)
#define TVRTRACE_TAIL_ARGS_                                                                 \
    tvrTraceColour(TRACE_COLOUR_RESET), tvrTraceColour(TRACE_COLOUR_LOCATION), __func__,   \
        TVRTRACE_FILE, __LINE__, tvrTraceColour(TRACE_COLOUR_RESET)

#define TVRTRACE_LINE_(level, colour, letter, fmt, ...)                                    \
    (tvrTraceMayWrite(level)                                                               \
         ? tvrTrace((level), TVRTRACE_HEAD_ fmt TVRTRACE_TAIL_,                             \
                    TVRTRACE_HEAD_ARGS_("", colour, letter), ##__VA_ARGS__, TVRTRACE_TAIL_ARGS_) \
         : 0)
#define TVRTRACE_ZLINE_(level, zone, colour, letter, fmt, ...)                             \
    (tvrTraceMayWrite(level)                                                               \
         ? tvrTraceZ((level), (zone), TVRTRACE_HEAD_ fmt TVRTRACE_TAIL_,                    \
                     TVRTRACE_HEAD_ARGS_((zone), colour, letter), ##__VA_ARGS__,            \
                     TVRTRACE_TAIL_ARGS_)                                                  \
         : 0)

#define TRACE_FATAL(fmt, ...)                                                              \
    TVRTRACE_LINE_(TRACE_LEVEL_FATAL_ERROR, TRACE_COLOUR_FATAL, TRACE_LETTER_FATAL, fmt,     \
                   ##__VA_ARGS__)
#define TRACE_ERROR(fmt, ...)                                                              \
    TVRTRACE_LINE_(TRACE_LEVEL_ERROR, TRACE_COLOUR_ERROR, TRACE_LETTER_ERROR, fmt, ##__VA_ARGS__)
#define TRACE_WARNING(fmt, ...)                                                            \
    TVRTRACE_LINE_(TRACE_LEVEL_WARNING, TRACE_COLOUR_WARNING, TRACE_LETTER_WARNING, fmt,     \
                   ##__VA_ARGS__)
#define TRACE_NOTICE(fmt, ...)                                                             \
    TVRTRACE_LINE_(TRACE_LEVEL_NOTICE, TRACE_COLOUR_NOTICE, TRACE_LETTER_NOTICE, fmt,        \
                   ##__VA_ARGS__)
#define TRACE_APP_INFO(fmt, ...)                                                           \
    TVRTRACE_LINE_(TRACE_LEVEL_APP_INFO, TRACE_COLOUR_APP_INFO, TRACE_LETTER_APP_INFO, fmt,  \
                   ##__VA_ARGS__)
#define TRACE_INFO(fmt, ...)                                                               \
    TVRTRACE_LINE_(TRACE_LEVEL_INFO, TRACE_COLOUR_INFO, TRACE_LETTER_INFO, fmt, ##__VA_ARGS__)

#define TRACEZ_FATAL(zone, fmt, ...)                                                       \
    TVRTRACE_ZLINE_(TRACE_LEVEL_FATAL_ERROR, zone, TRACE_COLOUR_FATAL, TRACE_LETTER_FATAL,   \
                    fmt, ##__VA_ARGS__)
#define TRACEZ_ERROR(zone, fmt, ...)                                                       \
    TVRTRACE_ZLINE_(TRACE_LEVEL_ERROR, zone, TRACE_COLOUR_ERROR, TRACE_LETTER_ERROR, fmt,    \
                    ##__VA_ARGS__)
#define TRACEZ_WARNING(zone, fmt, ...)                                                     \
    TVRTRACE_ZLINE_(TRACE_LEVEL_WARNING, zone, TRACE_COLOUR_WARNING, TRACE_LETTER_WARNING,   \
                    fmt, ##__VA_ARGS__)
#define TRACEZ_NOTICE(zone, fmt, ...)                                                      \
    TVRTRACE_ZLINE_(TRACE_LEVEL_NOTICE, zone, TRACE_COLOUR_NOTICE, TRACE_LETTER_NOTICE, fmt, \
                    ##__VA_ARGS__)
#define TRACEZ_APP_INFO(zone, fmt, ...)                                                    \
    TVRTRACE_ZLINE_(TRACE_LEVEL_APP_INFO, zone, TRACE_COLOUR_APP_INFO,                       \
                    TRACE_LETTER_APP_INFO, fmt, ##__VA_ARGS__)
#define TRACEZ_INFO(zone, fmt, ...)                                                        \
    TVRTRACE_ZLINE_(TRACE_LEVEL_INFO, zone, TRACE_COLOUR_INFO, TRACE_LETTER_INFO, fmt,       \
                    ##__VA_ARGS__)

#define TVRTRACE_STACK_(zone, arrows)                                                      \
    (tvrTraceMayWrite(TRACE_LEVEL_CALLSTACK)                                               \
         ? tvrTraceZ(TRACE_LEVEL_CALLSTACK, (zone),                                        \
                     "%s%-7.7s%s - " arrows "%s - %s(%s@%s:%d)%s",                          \
                     tvrTraceColour(TRACE_COLOUR_ZONE), (zone),                            \
                     tvrTraceColour(TRACE_COLOUR_RESET), tvrTraceColour(TRACE_COLOUR_RESET), \
                     tvrTraceColour(TRACE_COLOUR_LOCATION), __func__, TVRTRACE_FILE,       \
                     __LINE__, tvrTraceColour(TRACE_COLOUR_RESET))                          \
         : 0)

#define TRACEZ_ENTER(zone) TVRTRACE_STACK_(zone, ">>>>>>>>>>")
#define TRACEZ_LEAVE(zone) TVRTRACE_STACK_(zone, "<<<<<<<<<<")
#define TRACE_ENTER() TVRTRACE_STACK_("", ">>>>>>>>>>")
#define TRACE_LEAVE() TVRTRACE_STACK_("", "<<<<<<<<<<")

#ifdef __cplusplus
}
#endif

#endif
