// Signal events: the async handler only notes the signal and wakes the wait
// through a pipe; the program's handler runs inside the handle pass.
#include "internal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sl {

int signal_pipe[2] = {-1, -1};
uint64_t signal_pipe_generation = 0;
volatile sig_atomic_t signal_any_noted;

} // namespace sl

namespace {

struct entry {
    void (*handler)(int) = nullptr;
    int saved = 0;   // 1 + the index of the action to restore in saved_actions
};

int (&wake)[2] = sl::signal_pipe;
uint64_t& generation = sl::signal_pipe_generation;
volatile sig_atomic_t noted[NSIG];
volatile sig_atomic_t& any_noted = sl::signal_any_noted;
entry table[NSIG];
// The actions found before ours, only for the signals set: a program sets a
// few, and a full table of them would fill pages for nothing.
struct sigaction* saved_actions = nullptr;
int saved_count = 0;
int saved_capacity = 0;

bool make_room()
{
    if (saved_count < saved_capacity)
        return true;
    int capacity = saved_capacity ? saved_capacity * 2 : 4;
    void* grown = std::realloc(saved_actions, sizeof(struct sigaction) * size_t(capacity));
    if (!grown) {
        dmbus_error = dmbus_error_no_memory;
        return false;
    }
    saved_actions = static_cast<struct sigaction*>(grown);
    saved_capacity = capacity;
    return true;
}

void on_signal(int signo)
{
    int saved = errno;
    if (signo > 0 && signo < NSIG)
        noted[signo] = 1;
    any_noted = 1;
    if (wake[1] >= 0) {
        char c = 0;
        ssize_t r = write(wake[1], &c, 1);
        (void) r;
    }
    errno = saved;
}

bool open_pipe()
{
    if (wake[0] >= 0)
        return true;
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        dmbus_error = static_cast<dmbus_error_t>(errno);
        wake[0] = wake[1] = -1;
        return false;
    }
    ++generation;
    return true;
}

bool set_action(int signo, void (*fn)(int))
{
    struct sigaction sa{};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = fn == SIG_IGN ? 0 : SA_RESTART;
    entry& e = table[signo];
    if (!e.saved && !make_room())
        return false;
    struct sigaction old{};
    if (sigaction(signo, &sa, &old) != 0) {
        dmbus_error = static_cast<dmbus_error_t>(errno);
        return false;
    }
    if (!e.saved) {
        saved_actions[saved_count++] = old;
        e.saved = saved_count;
    }
    return true;
}

} // namespace

namespace sl {

void run_noted_signals()
{
    any_noted = 0;
    char buf[64];
    while (wake[0] >= 0 && read(wake[0], buf, sizeof buf) > 0) {
    }
    for (int s = 1; s < NSIG; ++s) {
        if (!noted[s])
            continue;
        noted[s] = 0;
        if (table[s].handler) {
            table[s].handler(s);
            after_signal = true;
        }
    }
}

void reset_signals()
{
    for (int s = 1; s < NSIG; ++s) {
        if (table[s].saved)
            sigaction(s, &saved_actions[table[s].saved - 1], nullptr);
        table[s] = entry{};
        noted[s] = 0;
    }
    saved_count = 0;
    any_noted = 0;
    for (int& fd : wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

} // namespace sl

extern "C" bool connection_setSignalEventHandler(connection_info_t* con, int signo, void (*handler)(int))
{
    if (!con || !con->state || signo <= 0 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP)
        return sl::invalid_param();
    if (!handler) {
        if (!set_action(signo, SIG_IGN))
            return false;
        table[signo].handler = nullptr;
        noted[signo] = 0;
        return true;
    }
    if (!open_pipe())
        return false;
    // The entry is ready before the first signal can reach it.
    table[signo].handler = handler;
    if (!set_action(signo, on_signal)) {
        table[signo].handler = nullptr;
        return false;
    }
    return true;
}
