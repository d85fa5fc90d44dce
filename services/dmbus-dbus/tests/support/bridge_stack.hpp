/*
 * A gtest fixture whose SetUp creates a private directory, starts a dbus-daemon there, starts the
 * router and waits for its socket, then starts the plug-in host; each test starts the bridge
 * itself with startBridge. Every child gets `env_` through start or run. run forks, can drop to
 * another uid and collects output through files. The test's own private bus connection is opened
 * lazily by conn() and is used for owner checks, Notification calls and reading signals. TearDown
 * stops the bridge gently and requires exit status 0. It then kills the other processes newest
 * first, then the router, and finally closes the connection.
 */
#ifndef DMBUS_BRIDGE_TESTS_BRIDGE_STACK_HPP
#define DMBUS_BRIDGE_TESTS_BRIDGE_STACK_HPP

/* The bridge between real peers: a private dbus-daemon (session-style bus
 * on a socket in the test's directory), the router dmbus_sysbus, the plug-in
 * host serving the test plug-in, and dmbus_bridge. Commands run as real
 * processes, as root or as another user; everything is stopped by pid. */

#include "daemon_runner.hpp"

#include <dbus/dbus.h>
#include <grp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

namespace bridge_test {

using daemon_test::Daemon;
using daemon_test::readFile;

// The uid used for a plain, non-root caller. run also uses this same number as the gid.
constexpr uid_t kNobody = 65534;

inline std::string sourceDir()
{
    const char* dir = std::getenv("GW_SOURCE_DIR");
    // Falls back to "." when GW_SOURCE_DIR is unset.
    return std::string(dir ? dir : ".") + "/services/dmbus-dbus/tests";
}

struct Result {
    // -1 until run fills it: the exit code, or 1000 plus the signal number.
    int status = -1;
    std::string out;
    std::string err;
};

/* The lines of a text that start with `prefix`. */
inline std::vector<std::string> linesWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& l : daemon_test::lines(text)) {
        // rfind(prefix, 0) == 0 tests for "starts with". An empty prefix matches every line.
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class BridgeStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = daemon_test::tempDir();
        chmod(dir_.c_str(), 0755); /* other users' clients reach the bus socket */
        busAddress_ = "unix:path=" + dir_ + "/bus.sock";
        // DBUS_SESSION_BUS_ADDRESS points at the private bus and DMBUS_SYSTEM at the router's
        // socket. A nullopt entry means "unset": run calls unsetenv for it, so the host's own
        // values of those variables do not reach the children.
        env_ = {{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                {"DMBUS_SYSTEM", dir_ + "/dmbus_sys"},
                {"DMBUS_SYS_BUS", std::nullopt},
                {"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt}};
        // busExtra_ and routerArgs_ are read here, so a derived fixture must set them before
        // calling BridgeStack::SetUp. The bus comes first, then the router. The plug-in host
        // starts only after the router's socket accepts connections.
        startDbus(busAddress_, "bus", busExtra_);
        std::vector<std::string> router = {daemon_test::binary("dmbus_sysbus"), "-f"};
        router.insert(router.end(), routerArgs_.begin(), routerArgs_.end());
        sysbus_ = start(router);
        ASSERT_TRUE(waitFor([&] { return daemon_test::accepts(dir_ + "/dmbus_sys"); }));
        startPlugin(sourceDir() + "/plugin/bridgetest.odl", "bt");
    }

    void TearDown() override
    {
        if (bridge_ && bridge_->running()) {
            /* A clean stop: a leak or a sanitizer finding fails the exit. */
            EXPECT_EQ(bridge_->stop(), 0) << bridge_->err();
        }
        // others_ is in start order (dbus-daemon first), so walking it in reverse kills the
        // services and the plug-in host before the bus they use.
        for (auto it = others_.rbegin(); it != others_.rend(); ++it) {
            (*it)->stop(SIGKILL);
        }
        if (sysbus_) {
            sysbus_->stop(SIGKILL);
        }
        if (conn_) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }

    /* A process with the stack's environment (plus `env`). */
    std::unique_ptr<Daemon> start(std::vector<std::string> argv,
                                  std::map<std::string, std::optional<std::string>> env = {})
    {
        for (auto& [k, v] : env_) {
            // emplace leaves existing keys alone, so a value in the caller's `env` wins over the
            // same name in `env_`.
            env.emplace(k, v);
        }
        return std::make_unique<Daemon>(std::move(argv), dir_, env);
    }

    /* A dbus-daemon with the test configuration on `address`. */
    Daemon* startDbus(const std::string& address, const std::string& stem, const std::string& extra = "")
    {
        std::string conf = dir_ + "/" + stem + ".conf";
        // Writes a session-type configuration that listens on `address`, allows every user, name
        // and destination, and adds `extra` just before the closing tag.
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig>\n"
                               "  <type>session</type>\n"
                               "  <listen>"
                            << address
                            << "</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow user=\"*\"/>\n"
                               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                               "    <allow eavesdrop=\"true\"/>\n"
                               "    <allow own=\"*\"/>\n"
                               "  </policy>\n"
                            << extra << "</busconfig>\n";
        others_.push_back(start({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"}));
        Daemon* d = others_.back().get();
        // The socket path is everything after the first '=' of "unix:path=...". A timeout only
        // fails the expectation, and the daemon is returned anyway.
        std::string sock = address.substr(address.find('=') + 1);
        EXPECT_TRUE(waitFor([&] { return daemon_test::accepts(sock); })) << d->err();
        return d;
    }

    Daemon* startPlugin(const std::string& odl, const std::string& name)
    {
        std::string sock = dir_ + "/" + name + ".sock";
        // Runs the plug-in host at verbosity 400 under `name`, listening on its own socket in the
        // test directory and loading `odl`.
        others_.push_back(start({daemon_test::binary("dmbus_plugin"), "-f", "--verbose", "400", "-n", name, "-I",
                                 sock, "-c", odl}));
        Daemon* d = others_.back().get();
        /* "Started" comes after the announcement on the system bus. */
        EXPECT_TRUE(d->waitForOutput("Started")) << d->out() << d->err();
        return d;
    }

    /* dmbus_bridge -f -o stdout --verbose 500 -n brtest and `args`; waits
     * until it owns its name (`service`). */
    Daemon* startBridge(std::vector<std::string> args = {}, std::map<std::string, std::optional<std::string>> env = {},
                        const std::string& service = "com.tevrano.dm")
    {
        std::vector<std::string> argv = {daemon_test::binary("dmbus_bridge"), "-f", "-o", "stdout", "--verbose",
                                         "500", "-n", "brtest"};
        argv.insert(argv.end(), args.begin(), args.end());
        bridge_ = start(argv, env);
        /* In its loop: signals are events by then. */
        EXPECT_TRUE(waitFor([&] { return bridge_->out().find("entered event loop") != std::string::npos ||
                                         !bridge_->running(); }))
            << bridge_->out() << bridge_->err();
        EXPECT_TRUE(hasOwner(service)) << bridge_->out() << bridge_->err();
        return bridge_.get();
    }

    /* The test's own D-Bus connection. */
    DBusConnection* conn()
    {
        if (!conn_) {
            // Opened once and then reused. If registering fails, the connection is closed and null
            // is returned; hasOwner allows for that.
            DBusError error;
            dbus_error_init(&error);
            conn_ = dbus_connection_open_private(busAddress_.c_str(), &error);
            if (conn_ && !dbus_bus_register(conn_, &error)) {
                dbus_connection_close(conn_);
                dbus_connection_unref(conn_);
                conn_ = nullptr;
            }
            dbus_error_free(&error);
            if (conn_) {
                // Turned off so that losing the bus does not end the test process.
                dbus_connection_set_exit_on_disconnect(conn_, FALSE);
            }
        }
        return conn_;
    }

    bool hasOwner(const std::string& name)
    {
        DBusConnection* c = conn();
        return c && dbus_bus_name_has_owner(c, name.c_str(), nullptr);
    }

    /* Whether `name` has an owner on the bus at `address`. */
    static bool hasOwnerOn(const std::string& address, const std::string& name)
    {
        // A short-lived connection of its own, because `address` may be a bus other than the
        // test's. Any failure answers false.
        DBusConnection* c = dbus_connection_open_private(address.c_str(), nullptr);
        bool owned = false;
        if (c) {
            dbus_connection_set_exit_on_disconnect(c, FALSE);
            owned = dbus_bus_register(c, nullptr) && dbus_bus_name_has_owner(c, name.c_str(), nullptr);
            dbus_connection_close(c);
            dbus_connection_unref(c);
        }
        return owned;
    }

    /* The pid of a daemonized program of this test (found by its
     * environment, which names the test's directory); 0 when none. */
    pid_t daemonPid(const std::string& program)
    {
        // An environment entry naming this test's directory, so processes of other tests or of the
        // host do not match.
        std::string mark = "DMBUS_SYSTEM=" + dir_ + "/dmbus_sys";
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            // Only numeric entries of /proc are processes.
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::string cmd = readFile(entry.path() / "cmdline");
            std::string env = readFile(entry.path() / "environ");
            // The program is the command line's first word, or its second
            // behind an emulator that binfmt_misc started (qemu-arm).
            std::string second = cmd.substr(std::min(cmd.size(), cmd.find('\0') + 1));
            // The first word needs only to start with `program`. The second word must equal it
            // exactly, because its terminating NUL is part of the match.
            bool runs = cmd.rfind(program, 0) == 0 || second.rfind(program + '\0', 0) == 0;
            if (runs && env.find(mark + '\0') != std::string::npos) {
                return pid_t(std::stoi(name));
            }
        }
        return 0;
    }

    /* Runs a command to its end (killed after `seconds`: a safety net for a
     * loaded machine, not a measure), as `uid`; the build's programs and the
     * test's scripts run from staged copies then. */
    Result run(std::vector<std::string> argv, uid_t uid = 0, int seconds = 120)
    {
        // A counter shared by every call in the process, so each run writes its own run<N>.out and
        // run<N>.err in the directory.
        static int serial = 0;
        std::string stem = dir_ + "/run" + std::to_string(++serial);
        std::string libs;
        // Applies only to a non-root uid, and only to the first two words (a program, or an
        // interpreter and its script). A word that lies under the build or source tree is replaced
        // by a staged copy, and the stage directory becomes the library path.
        for (size_t i = 0; uid != 0 && i < argv.size() && i < 2; i++) {
            bool ours = argv[i].rfind(daemon_test::binary(""), 0) == 0 || argv[i].rfind(sourceDir(), 0) == 0;
            if (ours) {
                argv[i] = daemon_test::stage(dir_, argv[i]);
                libs = dir_ + "/stage";
            }
        }
        pid_t pid = fork();
        if (pid == 0) {
            // The child sends its stdout and stderr to files, which the parent reads after the
            // child exits.
            int o = open((stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            int e = open((stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(o, 1);
            dup2(e, 2);
            for (auto& [k, v] : env_) {
                if (v) {
                    setenv(k.c_str(), v->c_str(), 1);
                } else {
                    unsetenv(k.c_str());
                }
            }
            if (!libs.empty()) {
                setenv("LD_LIBRARY_PATH", libs.c_str(), 1);
            }
            // Groups, then gid, then uid: once the uid is changed, the other two could no longer
            // be changed. 126 means the switch failed, and 127 below means exec failed.
            if (uid != 0 && (setgroups(0, nullptr) < 0 || setgid(uid) < 0 || setuid(uid) < 0)) {
                _exit(126);
            }
            std::vector<char*> args;
            for (std::string& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            // execvp searches PATH, so bare names such as "dbus-send" or "busctl" work.
            execvp(args[0], args.data());
            _exit(127);
        }
        Result r;
        int status = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // Polls every 2 ms. After `seconds` it kills and reaps the child, so the status then
        // reports the signal.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // For example, a child killed by SIGKILL yields 1009.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        r.out = readFile(stem + ".out");
        r.err = readFile(stem + ".err");
        return r;
    }

    /* dbus-send --session --print-reply --dest=com.tevrano.dm PATH METHOD ARGS */
    Result send(const std::string& path, const std::string& method, std::vector<std::string> args = {},
                uid_t uid = 0)
    {
        // The 120000 ms reply timeout matches run's default limit of 120 s.
        std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply", "--reply-timeout=120000",
                                         "--dest=com.tevrano.dm", path, method};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, uid);
    }

    /* Properties.Get of one property: the dbus-send output. */
    Result get(const std::string& path, const std::string& iface, const std::string& name, uid_t uid = 0)
    {
        return send(path, "org.freedesktop.DBus.Properties.Get", {"string:" + iface, "string:" + name}, uid);
    }

    Result python(const std::string& script, std::vector<std::string> args, uid_t uid = 0)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/dbus/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, uid, 360); /* beyond the script's own D-Bus time-out */
    }

    /* bridge_bus_client ARGS: the bus side. */
    Result bus(std::vector<std::string> args, uid_t uid = 0)
    {
        args.insert(args.begin(), daemon_test::binary("bridge_bus_client"));
        return run(args, uid);
    }

    std::unique_ptr<Daemon> busProcess(std::vector<std::string> args)
    {
        args.insert(args.begin(), daemon_test::binary("bridge_bus_client"));
        // Started in the background through start and not waited for, unlike bus.
        return start(args);
    }

    /* The python test service, ready. */
    Daemon* startService(std::vector<std::string> names = {})
    {
        std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/dbus/test_service.py"};
        argv.insert(argv.end(), names.begin(), names.end());
        others_.push_back(start(argv));
        Daemon* d = others_.back().get();
        // Waits for "ready" on the service's output before the test goes on.
        EXPECT_TRUE(d->waitForOutput("ready")) << d->err();
        return d;
    }

    /* com.tevrano.dmbus.Notification through the test connection: an id
     * from Enable, "ok", or an error text. */
    std::string notificationCall(const std::string& path, const char* member, int type = DBUS_TYPE_INVALID,
                                 uint32_t value = 0, const char* dest = "com.tevrano.dm")
    {
        DBusMessage* msg = dbus_message_new_method_call(dest, path.c_str(), "com.tevrano.dmbus.Notification", member);
        if (type != DBUS_TYPE_INVALID) {
            // The optional argument is read from a 32-bit slot, so `type` must be a 32-bit type
            // such as UINT32 or BOOLEAN.
            dbus_message_append_args(msg, type, &value, DBUS_TYPE_INVALID);
        }
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn(), msg, 10000, &error);
        dbus_message_unref(msg);
        std::string out;
        if (!reply) {
            out = std::string("error ") + error.message;
        } else {
            dbus_uint32_t id = 0;
            // A reply carrying a uint32 gives its number, for example an id from Enable. Any other
            // reply gives "ok", and a failure gives "error " plus the D-Bus message.
            out = dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)
                      ? std::to_string(id)
                      : "ok";
            dbus_message_unref(reply);
        }
        dbus_error_free(&error);
        return out;
    }
    /* Signals of the bridge's notification interface that reach us. */
    void listenNotifications(const std::string& iface = "com.tevrano.dm.dmbus.Notification")
    {
        std::string rule = "type='signal',interface='" + iface + "'";
        // The match rule is sent without waiting for an error. The flush pushes it to the bus
        // before the test triggers any signals.
        dbus_bus_add_match(conn(), rule.c_str(), nullptr);
        dbus_connection_flush(conn());
    }
    /* The next of those signals: "PATH MEMBER SIGNATURE", "" after the wait. */
    std::string nextNotification(int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // Reads in 50 ms slices and pops every queued message. Anything that is not a matching
            // signal is unreferenced and dropped.
            dbus_connection_read_write(conn(), 50);
            while (DBusMessage* m = dbus_connection_pop_message(conn())) {
                std::string out;
                if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL &&
                    strstr(dbus_message_get_interface(m), "dmbus.Notification")) {
                    out = std::string(dbus_message_get_path(m)) + " " + dbus_message_get_member(m) + " " +
                          dbus_message_get_signature(m);
                }
                dbus_message_unref(m);
                if (!out.empty()) {
                    return out;
                }
            }
        }
        return "";
    }
    /* The bridge's trace lines (texts only). */
    std::vector<std::string> trace() { return daemon_test::messages(bridge_->out()); }
    bool traced(const std::string& text) { return tracedTimes(text) > 0; }
    size_t tracedTimes(const std::string& text)
    {
        std::vector<std::string> t = trace();
        // Counts trace texts that equal `text` exactly; a line that only contains it does not
        // count.
        return static_cast<size_t>(std::count(t.begin(), t.end(), text));
    }
    /* Lines of the router's trace that hold text (with --verbose 400). */
    size_t routerTraced(const std::string& text)
    {
        size_t n = 0;
        // Counts lines of both the router's stdout and stderr that contain `text` anywhere.
        for (const std::string& l : daemon_test::lines(sysbus_->out() + sysbus_->err())) {
            n += l.find(text) != std::string::npos;
        }
        return n;
    }

    static bool waitFor(const std::function<bool()>& cond, int ms = 15000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Checks `cond` every 5 ms, with a default limit of 15 s. It returns true as soon as
        // `cond` holds, even after a long wait.
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::string dir_;
    std::string busExtra_; /* more of the test bus's configuration */
    std::vector<std::string> routerArgs_; /* more of the router's options */
    std::string busAddress_;
    std::map<std::string, std::optional<std::string>> env_;
    // The router process, killed in TearDown after the others.
    std::unique_ptr<Daemon> sysbus_;
    // The bridge most recently started. Another startBridge replaces it, and TearDown checks only
    // this one's exit.
    std::unique_ptr<Daemon> bridge_;
    // The dbus-daemon, the plug-in hosts and the services, in start order.
    std::vector<std::unique_ptr<Daemon>> others_;
    // Opened lazily by conn() and closed and released in TearDown.
    DBusConnection* conn_ = nullptr;
};

} // namespace bridge_test

#endif
