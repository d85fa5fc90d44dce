// Whole-file replacement that a crash or power cut cannot leave half done.
#ifndef ACCTSVC_PLUGIN_ATOMIC_FILE_H
#define ACCTSVC_PLUGIN_ATOMIC_FILE_H

#include <sys/types.h>

#include <cstddef>

namespace account {

// Steps of a replacement, for tests that stop it half way.
enum class write_step { created, written, synced, closed, renamed };
using write_step_hook = void (*)(write_step step, const char* tmpPath);
void setWriteStepHook(write_step_hook hook);

// Writes size bytes to a new private (0600) file beside path (O_EXCL: no file
// or link planted there is ever followed or reused), syncs it, gives it mode,
// renames it over path and syncs the directory. On failure the temporary
// file is removed and path is untouched; the trace names the failed step.
bool replaceFile(const char* path, const void* data, size_t size, mode_t mode);

} // namespace account

#endif
