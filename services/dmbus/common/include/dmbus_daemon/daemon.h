#ifndef DMBUS_DAEMON_DAEMON_H
#define DMBUS_DAEMON_DAEMON_H

/* Start-up, loop and shut-down shared by the bus daemons (plug-in host,
 * client host, bridge). Internal to those programs: nothing here is
 * exported from them. */

#include <getopt.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <tvrtrace/tvrtrace.h>
#include <dmbus/utils/llist.h>
#include <dmbus/utils/string.h>

typedef struct _connection_info_t connection_info_t;

/* ---- command line ---------------------------------------------------------- */

typedef enum daemon_option_result {
    daemon_option_unhandled = 0, /* not a shared option: the daemon's own, or help */
    daemon_option_handled = 1,
    daemon_option_args = 2, /* -a/--args: stop parsing */
    daemon_option_refused = 3, /* a value the option cannot take: said on stderr */
} daemon_option_result;

/* A decimal number as atoi reads it ("12abc" is 12, no number is 0), but
 * clamped to the int range instead of overflowing. For values that come
 * over the bus (trace settings); the command line checks its own. */
int daemon_decimal(const char* text);

/* --verbose's value (0 to INT_MAX) and -p's nice value (-20 to 19), read
 * whole. False, with the one line on stderr naming the option, for
 * anything else. */
bool daemon_verboseValue(const char* program, const char* text, uint32_t* level);
bool daemon_priorityValue(const char* program, const char* text, int* priority);
/* A bus URI that parses (scheme, host, port). */
bool daemon_uriValue(const char* text);

/* Applies the shared option `opt` (what getopt_long returned, `arg` its
 * optarg) to a daemon's configuration record. Every record has trace_level,
 * trace_output, name, foreground and priority. */
template <class Config>
daemon_option_result daemon_commonOption(Config& cfg, int opt, const char* arg, const char* program = "")
{
    switch (opt) {
    case 'v': {
        /* -v has no value; --verbose always has one. */
        uint32_t level = 100;
        if (arg && !daemon_verboseValue(program, arg, &level)) {
            return daemon_option_refused;
        }
        cfg.trace_level += level;
        return daemon_option_handled;
    }
    case 'f':
        cfg.foreground = true;
        cfg.trace_output = TRACE_TYPE_STDOUT;
        return daemon_option_handled;
    case 'o':
        if (arg && strcmp(arg, "syslog") == 0) {
            cfg.trace_output = TRACE_TYPE_SYSLOG;
        } else if (arg && strcmp(arg, "stdout") == 0) {
            cfg.trace_output = TRACE_TYPE_STDOUT;
        }
        return daemon_option_handled;
    case 'n':
        cfg.name = arg ? arg : "";
        return daemon_option_handled;
    case 'p': {
        int priority = 0;
        if (!daemon_priorityValue(program, arg, &priority)) {
            return daemon_option_refused;
        }
        cfg.priority = static_cast<decltype(cfg.priority)>(priority);
        return daemon_option_handled;
    }
    case 'a':
        return daemon_option_args;
    default:
        return daemon_option_unhandled;
    }
}

/* getopt_long over the whole vector (first call of a parse: restarts the
 * parser), remembering which element held the option it returns. */
int daemon_getopt(int argc, const char** argv, const char* shortopts, const struct option* longopts,
                  bool restart);
/* Index in argv of the element that held the option daemon_getopt returned
 * last: the one it moved past, or the one it is still inside ("-af"; when
 * getopt skipped words to reach that cluster, the last skipped word). Never
 * past the option and never an element an earlier option consumed. */
int daemon_optionElement(void);

/* Pass-on arguments: from index `from` (the element of the -a/--args
 * option, 0 or less: none) the first element that is exactly "-a" or
 * "--args" is the marker; what follows it is passed on. Returns the count
 * and sets *vec (NULL and 0 without a marker). */
int daemon_passOnArguments(int argc, char** argv, int from, char*** vec);

/* The option loop of a daemon: shared options go to the record `cfg`, the
 * daemon's own to `own(opt, optarg)`, which returns daemon_option_unhandled
 * for one it does not take (-h, a declared letter without effect, an
 * unknown option, a missing value); then the help is printed with argv[0]
 * and -1 returned. A value an option refuses (daemon_option_refused, its
 * line already on stderr) returns -1 without the help. -a/--args ends
 * parsing with 0; *argsElement gets the element that held it (0 without
 * one) for daemon_passOnArguments. */
template <class Config, class Own>
int daemon_parseArguments(Config& cfg, int argc, const char** argv, const char* shortopts,
                          const struct option* longopts, Own own, void (*help)(const char*),
                          int* argsElement)
{
    *argsElement = 0;
    bool restart = true;
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    int opt;
    while ((opt = daemon_getopt(argc, argv, shortopts, longopts, restart)) != -1) {
        restart = false;
        daemon_option_result result = daemon_commonOption(cfg, opt, optarg, program);
        if (result == daemon_option_unhandled) {
            result = own(opt, optarg);
        }
        switch (result) {
        case daemon_option_handled:
            break;
        case daemon_option_args:
            *argsElement = daemon_optionElement();
            return 0;
        case daemon_option_refused:
            return -1;
        case daemon_option_unhandled:
            help(argc > 0 ? argv[0] : nullptr);
            return -1;
        }
    }
    return 0;
}

/* The lines every daemon's help starts with, down to the -v line:
 * "Usage: <appname> [OPTIONS] ", `purpose`, the note on mandatory
 * arguments, "OPTIONS", -h and -v. */
void daemon_printHelpHead(const char* appname, const char* purpose);

/* ---- process --------------------------------------------------------------- */

/* Opens the trace with the name and output and sets the threshold. */
void daemon_openTrace(const char* name, tvr_trace_type output, uint32_t level);

/* Shows the first 15 characters of name as the process name: in argv[0]
 * (never longer than it was) and as the kernel's name. Nothing for an
 * empty name. */
void daemon_setProcessName(char* argv0, const char* name);

/* Unless foreground: traces `what` ("daemonize dmbus plugin", ...) and
 * detaches. A failure is traced at `failureLevel` and the process goes on
 * in the foreground. */
void daemon_daemonize(bool foreground, const char* what, int failureLevel);

/* Sets the nice value of this process (also 0); returns its pid. */
pid_t daemon_setNice(int priority);

/* A host's steps right after its command line: keeps large blocks in the
 * heap until the loop is quiet, opens the trace with *name, shows *name as
 * the process name, and names a daemon whose name is empty after argv0. Returns whether a pid file is written: only for a name of
 * its own and in the background. */
bool daemon_begin(const char** name, tvr_trace_type output, uint32_t level, bool foreground, char* argv0);

/* ---- why a start failed ----------------------------------------------------- */

/* A step that fails records why (the last record wins); a daemon that then
 * cannot start says it on stderr with daemon_sayStartFailure, whatever its
 * trace level and output: "<name>: <reason> (not started; ...)". */
void daemon_failedBecause(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* The reason recorded last, "" when none. */
const char* daemon_failureReason(void);
/* Says the reason, or `fallback` without one, and forgets it. */
void daemon_sayStartFailure(const char* name, const char* fallback);

/* ---- pid file -------------------------------------------------------------- */

typedef struct daemon_pidfile_t {
    string_t path;
    pid_t writer; /* the process that wrote the file, 0: not written */
    int fd;       /* open and locked while the daemon runs; 0 or -1: none */
    pid_t locker; /* the process that locked it, 0: none */
} daemon_pidfile_t;

/* Opens "/var/run/<name>.pid" and locks it for as long as the process (or
 * its daemonized child) runs. False, traced at ERROR, only when another
 * running process holds the lock: a second daemon of that name. */
bool daemon_pidfileLock(daemon_pidfile_t* pidfile, const char* name);
/* "/var/run/<name>.pid" holding the pid ("%d", no line end), locked first
 * unless daemon_pidfileLock did; a file another process holds is left as
 * it is. */
void daemon_pidfileCreate(daemon_pidfile_t* pidfile, const char* name, pid_t pid);
/* Removes the file only when this very process wrote or locked it (not a
 * forked child); frees the path and lets go of the lock. */
void daemon_pidfileRemove(daemon_pidfile_t* pidfile);

/* A background host's claim of its pid file before it starts anything:
 * false (traced) when a running daemon of the same name holds it, and the
 * host does not start. daemon_run then writes the file it claimed. */
bool daemon_claimPidfile(const char* name);
/* A host that claimed its pid file and then failed to start removes it. */
void daemon_releasePidfile(void);

/* A host's run after its initialization: the nice value, the pid file when
 * `createPid`, "Started", `loop`, "Stopping", and the pid file removed
 * again. Returns the loop's result. */
int daemon_run(const char* name, int priority, bool createPid, int (*loop)(void));
/* The same with `stop` run after "Stopping" and before the pid file is
 * removed: a daemon whose cleanup may still write (the hosts, whose plug-ins
 * and modules save as they stop, and the bridge), so that the pid file's
 * going means the daemon is done. */
int daemon_runStop(const char* name, int priority, bool createPid, int (*loop)(void), void (*stop)(void));

/* ---- event loop ------------------------------------------------------------ */

/* Consecutive failed waits (other than an interrupted one) after which the
 * loop gives up. */
#define DAEMON_MAX_WAIT_FAILURES 10

/* Runs the loop on `list` (the connection's iterator is appended) until
 * *exitFlag is set by a handler. `emptyList`: unlink everything from the
 * list at the end. Returns the last wait's result, negative when the wait
 * kept failing. */
int daemon_eventLoop(const char* name, llist_t* list, connection_info_t* con, const bool* exitFlag,
                     bool emptyList);
/* The steps of one pass that a pass hook sees. */
typedef enum daemon_pass_t {
    daemon_pass_wait,   /* before each wait */
    daemon_pass_handle, /* the wait succeeded; its events are handled next */
    daemon_pass_done,   /* after the handled pass, also the one that set the flag */
} daemon_pass_t;

/* The same with `pass` called at each step of every pass: per-pass traces,
 * and work queued outside the framework (the bridge's D-Bus messages) done
 * before the next wait. */
int daemon_eventLoopPass(const char* name, llist_t* list, connection_info_t* con, const bool* exitFlag,
                         bool emptyList, void (*pass)(daemon_pass_t step));

/* Runs passes of the loop on `con` alone until *done or *exitFlag is set,
 * or `ms` milliseconds have passed: start-up steps that need an answer
 * before the daemon goes on. False when the time ran out. */
bool daemon_waitFor(connection_info_t* con, const bool* done, const bool* exitFlag, uint32_t ms);
/* The same until done(data) holds. */
bool daemon_waitUntil(connection_info_t* con, bool (*done)(void* data), void* data, const bool* exitFlag,
                      uint32_t ms);

/* SIGINT and SIGTERM become events for `handler`; SIGPIPE is ignored. */
bool daemon_setSignalEvents(connection_info_t* con, void (*handler)(int));

#endif
