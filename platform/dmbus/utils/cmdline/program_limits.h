#ifndef DMBUS_UTILS_PROGRAM_LIMITS_H
#define DMBUS_UTILS_PROGRAM_LIMITS_H

/* What the bus's daemons do with their resource limits at start. Internal
 * to the programs: not part of any installed library. */

#include <stdint.h>

/* Every peer is a descriptor: the soft RLIMIT_NOFILE is raised to the hard
 * one (traced at INFO; a failure at WARNING, the limit kept). Returns the
 * soft limit now, 0 when it cannot be read. */
uint64_t program_raiseDescriptorLimit(void);

#endif
