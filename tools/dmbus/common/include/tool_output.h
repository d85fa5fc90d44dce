#ifndef DMBUS_TOOLS_OUTPUT_H
#define DMBUS_TOOLS_OUTPUT_H

/* Standard output of the operator tools: a lost output is a failed run. */

/* Opens /dev/null on each of descriptors 0 to 2 that is closed, so that a
 * bus socket never takes the place of a standard stream (what is printed
 * would go to the bus). False when standard output itself was closed. */
bool tool_standardStreams(void);

/* Flushes standard output; true when what was printed did not reach its
 * reader (a full disk, a closed pipe), said once on standard error naming
 * the program. SIGPIPE must be ignored, so that a write to a closed pipe
 * fails here with EPIPE. */
bool tool_outputFailed(const char* program);

#endif
