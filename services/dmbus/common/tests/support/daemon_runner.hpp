#ifndef DMBUS_DAEMON_TESTS_DAEMON_RUNNER_HPP
#define DMBUS_DAEMON_TESTS_DAEMON_RUNNER_HPP

/* Starts a daemon under test as a real process with its standard output and
 * error in files, and stops it by its pid. Every wait for its end is
 * bounded: one that does not end is killed and fails the test by name. */

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace daemon_test {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

/* Whether a stream socket at `path` takes connections. Its file is there
 * from bind on, a moment before the server listens: a client that comes in
 * between is refused. */
inline bool accepts(const std::string& path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
        return false;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

/* The program built beside the tests. */
inline std::string binary(const std::string& name)
{
    const char* dir = std::getenv("GW_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/bin/" + name;
}

inline std::string library(const std::string& name)
{
    const char* dir = std::getenv("GW_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/lib/" + name;
}

/* The lines of a text, without their line ends. */
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

/* Field `index` (0: pid, 1: comm, 18: nice) of /proc/<pid>/stat; -1000
 * when the process is gone. */
inline int statField(pid_t pid, size_t index)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return -1000;
    }
    std::istringstream in(stat.substr(end + 2));
    std::vector<std::string> fields{"pid", "comm"};
    std::string f;
    while (in >> f) {
        fields.push_back(f);
    }
    return index < fields.size() ? std::stoi(fields[index]) : -1000;
}

/* Whether the process sits in its event loop's wait: poll, ppoll,
 * epoll_wait or epoll_pwait (x86_64 numbers). */
inline bool waitsInPoll(pid_t pid)
{
    std::string sc = readFile("/proc/" + std::to_string(pid) + "/syscall");
    for (const char* nr : {"7 ", "271 ", "232 ", "281 "}) {
        if (sc.rfind(nr, 0) == 0) {
            return true;
        }
    }
    return false;
}

/* The texts of trace lines (without colours, zone, letter and location). */
inline std::vector<std::string> messages(const std::string& output)
{
    static const std::regex colour("\x1B\\[[0-9;]*m");
    std::vector<std::string> out;
    std::istringstream in(std::regex_replace(output, colour, ""));
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find(" - [");
        size_t end = line.rfind(" - (");
        if (start == std::string::npos || end == std::string::npos || end < start) {
            continue;
        }
        size_t text = line.find(']', start);
        out.push_back(line.substr(text + 1, end - text - 1));
    }
    return out;
}

/* Whether `wanted` appear in `have` in this order (others may come between). */
inline bool inOrder(const std::vector<std::string>& have, const std::vector<std::string>& wanted)
{
    size_t w = 0;
    for (const std::string& h : have) {
        if (w < wanted.size() && h == wanted[w]) {
            w++;
        }
    }
    return w == wanted.size();
}

class Daemon {
public:
    /* env: name -> value; std::nullopt unsets the variable. */
    Daemon(std::vector<std::string> argv, const std::string& dir,
           std::map<std::string, std::optional<std::string>> env = {},
           std::optional<std::string> argv0 = std::nullopt)
    {
        static int serial = 0;
        for (const std::string& a : argv) {
            name_ += (name_.empty() ? "" : " ") + a;
        }
        if (name_.size() > 160) {
            name_ = name_.substr(0, 157) + "...";
        }
        std::string stem = dir + "/daemon" + std::to_string(++serial);
        out_ = stem + ".out";
        err_ = stem + ".err";
        pid_ = fork();
        if (pid_ == 0) {
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int n = open("/dev/null", O_RDONLY);
            dup2(o, 1);
            dup2(e, 2);
            dup2(n, 0);
            for (auto& [k, v] : env) {
                if (v) {
                    setenv(k.c_str(), v->c_str(), 1);
                } else {
                    unsetenv(k.c_str());
                }
            }
            std::string path = argv[0];
            if (argv0) {
                argv[0] = *argv0;
            }
            std::vector<char*> args;
            for (std::string& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execv(path.c_str(), args.data());
            _exit(127);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

    /* Waits until the output holds `text` or the process ended. */
    bool waitForOutput(const std::string& text, int seconds = 20)
    {
        return waitUntil([&] { return out().find(text) != std::string::npos; }, seconds);
    }

    template <class Pred>
    bool waitUntil(Pred pred, int seconds = 20)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) {
                return true;
            }
            if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
                done_ = true;
                return pred();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    /* Exit status (0..255), or 1000 + the signal that ended it. A process
     * still running after `seconds` is killed (1009) and fails the test. */
    int wait(int seconds = 60)
    {
        return reap(seconds, "did not end");
    }

    /* Sends sig and waits for the end as wait() does; a daemon that does
     * not stop within `seconds` fails the test rather than hang it. */
    int stop(int sig = SIGTERM, int seconds = 15)
    {
        if (!done_) {
            kill(pid_, sig);
        }
        return reap(seconds, ("did not stop on signal " + std::to_string(sig)).c_str());
    }

    bool running()
    {
        if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
            done_ = true;
        }
        return !done_;
    }

    /* The command line it was started with (cut short), to name it. */
    const std::string& name() const { return name_; }

private:
    int reap(int seconds, const char* what)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done_ && std::chrono::steady_clock::now() < end) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                done_ = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        if (!done_) {
            ADD_FAILURE() << name_ << " (pid " << pid_ << ") " << what << " within " << seconds << " s; killed";
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            done_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 1000 + WTERMSIG(status_);
    }

    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = 0;
    std::string name_;
    std::string out_;
    std::string err_;
};

/* Another user may not reach the build or source tree (a checkout under a
 * 0700 home): a copy of `file` in `dir`/stage, which everybody can reach,
 * with the build's shared libraries a program loads beside it (for
 * LD_LIBRARY_PATH). */
inline std::string stage(const std::string& dir, const std::string& file)
{
    namespace fs = std::filesystem;
    fs::path to = fs::path(dir) / "stage";
    fs::create_directories(to);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> files{file};
    std::string lib = library("");
    std::string quoted = "'";
    for (char c : file) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    if (FILE* ldd = popen(("ldd " + quoted + "' 2>/dev/null").c_str(), "r")) {
        char line[4096];
        while (fgets(line, sizeof line, ldd)) {
            const char* arrow = strstr(line, "=> ");
            std::string path = arrow ? std::string(arrow + 3) : std::string();
            path = path.substr(0, path.find(" ("));
            if (!lib.empty() && path.compare(0, lib.size(), lib) == 0) {
                files.push_back(path);
            }
        }
        pclose(ldd);
    }
    for (const std::string& f : files) {
        fs::copy_file(f, to / fs::path(f).filename(), fs::copy_options::overwrite_existing);
    }
    return (to / fs::path(file).filename()).string();
}

/* A fresh directory under /tmp (private /tmp in isolated tests). */
inline std::string tempDir()
{
    char tmpl[] = "/tmp/daemontest.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

} // namespace daemon_test

#endif
