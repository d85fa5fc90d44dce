#include <dmbus_daemon/daemon.h>

#include <unistd.h>

#include <cstdio>

void daemon_pidfileCreate(daemon_pidfile_t* pidfile, const char* name, pid_t pid)
{
    pidfile->writer = 0;
    string_initialize(&pidfile->path, 64);
    if (!string_append(&pidfile->path, "/var/run/") || !string_append(&pidfile->path, name) ||
        !string_append(&pidfile->path, ".pid")) {
        TRACE_ERROR("Failed to create pidfile for %s", name);
        return;
    }
    FILE* file = std::fopen(string_buffer(&pidfile->path), "w");
    if (!file) {
        TRACE_ERROR("Failed to create pidfile for %s", name);
        return;
    }
    bool written = std::fprintf(file, "%d", static_cast<int>(pid)) > 0;
    written = std::fflush(file) == 0 && written;
    written = std::fclose(file) == 0 && written;
    if (!written) {
        /* A file we truncated but could not fill is still ours to remove. */
        TRACE_ERROR("Failed to create pidfile for %s", name);
    }
    pidfile->writer = getpid();
}

void daemon_pidfileRemove(daemon_pidfile_t* pidfile)
{
    /* Only the writer removes it: a failed open may mean another instance
     * of the same name holds it, and a forked child must not take it. */
    if (pidfile->writer != 0 && pidfile->writer == getpid() && !string_isEmpty(&pidfile->path)) {
        unlink(string_buffer(&pidfile->path));
    }
    pidfile->writer = 0;
    string_cleanup(&pidfile->path);
}
