/* The D-Bus bridge against a plain D-Bus service on the same dbus-daemon.
 *
 *   bridge_bench plain ADDRESS [NAME]     a D-Bus service NAME ("org.bench.Plain"):
 *                                         /Test com.tevrano.dm.Test.echo(s) -> s,
 *                                         every other message read and dropped
 *   bridge_bench calls N SECS ADDRESS DEST PATH
 *                                         N callers, each on its own connection,
 *                                         call echo("ping") back to back for SECS;
 *                                         prints "CALLS_PER_SECOND MEAN_MICROSECONDS"
 *   bridge_bench subscribe N              N bus subscriptions to D-Bus signals
 *                                         through the bridge; prints READY, then
 *                                         waits to be killed
 *   bridge_bench rss PID                  VmRSS of a process in KiB
 */
#include <dbus/dbus.h>

#include <dmbus/dmbus.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Opens a private connection so that every caller thread owns its own connection, and registers it
// with the bus daemon. Any failure ends the whole process with status 1. Turning off
// exit-on-disconnect keeps libdbus from ending the process when the bus goes away.
DBusConnection* open_bus(const char* address)
{
    DBusConnection* c = dbus_connection_open_private(address, nullptr);
    if (!c || !dbus_bus_register(c, nullptr)) {
        fprintf(stderr, "no bus at %s\n", address);
        exit(1);
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

int plain(const char* address, const char* name)
{
    DBusConnection* c = open_bus(address);
    // DO_NOT_QUEUE makes the request fail instead of waiting in line when the name is already
    // owned. READY is printed afterwards so that a driver can start sending calls.
    dbus_bus_request_name(c, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr);
    printf("READY\n");
    fflush(stdout);
    // With -1 this blocks until there is I/O. It returns false once the connection is gone, which
    // ends the service with 0.
    while (dbus_connection_read_write(c, -1)) {
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            if (dbus_message_is_method_call(m, "com.tevrano.dm.Test", "echo")) {
                // If the call carries no string argument, get_args fails and leaves this empty
                // default, so the reply echoes an empty string.
                const char* text = "";
                dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
                DBusMessage* reply = dbus_message_new_method_return(m);
                dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
                dbus_connection_send(c, reply, nullptr);
                dbus_message_unref(reply);
            }
            // Every popped message is released, whether or not it was an echo call.
            dbus_message_unref(m);
        }
    }
    return 0;
}

int calls(int n, double secs, const char* address, const char* dest, const char* path)
{
    // Must come before any threads are started, because each thread uses libdbus on its own
    // connection.
    dbus_threads_init_default();
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::vector<long> counts(size_t(n), 0);
    std::vector<double> busy(size_t(n), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        // Each thread connects before it waits for go, so bus setup falls outside the measured
        // window.
        threads.emplace_back([&, i] {
            DBusConnection* c = open_bus(address);
            while (!go) {
                std::this_thread::yield();
            }
            const char* text = "ping";
            auto start = std::chrono::steady_clock::now();
            while (!done) {
                DBusMessage* call = dbus_message_new_method_call(dest, path, "com.tevrano.dm.Test", "echo");
                dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
                // Blocks for up to 10000 ms. A missing or non-return reply ends the whole run with
                // status 1.
                DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, 10000, nullptr);
                dbus_message_unref(call);
                if (!reply || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
                    fprintf(stderr, "call failed\n");
                    exit(1);
                }
                dbus_message_unref(reply);
                counts[size_t(i)]++;
            }
            // Per-thread busy time in seconds, from go until done was seen after the last call
            // finished.
            busy[size_t(i)] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            dbus_connection_close(c);
            dbus_connection_unref(c);
        });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    done = true;
    for (std::thread& t : threads) {
        t.join();
    }
    long total = 0;
    double mean = 0;
    for (int i = 0; i < n; i++) {
        total += counts[size_t(i)];
        // Mean latency is the average over threads of busy time divided by that thread's call
        // count, where a count of 0 counts as 1. For example, two threads busy 1 s with 10000 and
        // 5000 calls give 100 and 200 µs, so the mean is 150 µs.
        mean += busy[size_t(i)] / double(counts[size_t(i)] ? counts[size_t(i)] : 1);
    }
    // Throughput divides the total by the requested SECS, not by the measured busy time.
    printf("%.0f %.1f\n", double(total) / secs, 1e6 * mean / n);
    return 0;
}

int subscribe(int n)
{
    connection_initLibrary();
    dmbus_t* ctx = dmbus_create("bridge_bench", 0, nullptr);
    // The router address comes from the DMBUS_SYSTEM environment variable.
    peer_info_t* bus = connection_connectToIPC(dmbus_connection(ctx), getenv(DMBUS_ENV_SYSTEM));
    if (!bus) {
        return 1;
    }
    // Static so that the capture-less done handler, which must convert to a plain function
    // pointer, can count the answers.
    static int dones = 0;
    std::vector<request_t*> requests;
    for (int i = 0; i < n; i++) {
        std::string path = "org.bench.Svc/org/bench/Obj" + std::to_string(i) + ".org.bench.Iface";
        // The notify flag asks for value-change notifications on each path.
        request_t* req = request_create_getObject(path.c_str(), 0, request_attr_key_notation | request_notify_value_changed);
        request_setDoneHandler(req, [](request_t*, dmbus_t*, peer_info_t*, void*) {
            dones++;
            return true;
        });
        dmbus_sendRequest(ctx, bus, req);
        // Requests are kept for the life of the process and never destroyed.
        requests.push_back(req);
    }
    llist_t list;
    llist_initialize(&list);
    llist_append(&list, connection_getIterator(dmbus_connection(ctx)));
    bool ready = false;
    for (;;) {
        // The 100 ms timeout lets the loop recheck the count even when no events arrive. A
        // negative result skips handling.
        if (connection_waitForEvents_r(&list, 100, nullptr, nullptr) >= 0) {
            connection_handleEvents_r(&list, nullptr, nullptr);
        }
        if (!ready && dones == n) {
            printf("READY\n");
            fflush(stdout);
            ready = true;
        }
    }
}

// VmRSS in KiB from /proc/PID/status. atol skips the blanks after the 6-character prefix and stops
// before "kB". Returns -1 when no such line is found.
long rss(const char* pid)
{
    std::ifstream in(std::string("/proc/") + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    // NAME is optional; when it is left out the service uses org.bench.Plain.
    if (mode == "plain" && (argc == 3 || argc == 4)) {
        return plain(argv[2], argc == 4 ? argv[3] : "org.bench.Plain");
    }
    if (mode == "calls" && argc == 7) {
        return calls(atoi(argv[2]), atof(argv[3]), argv[4], argv[5], argv[6]);
    }
    if (mode == "subscribe" && argc == 3) {
        return subscribe(atoi(argv[2]));
    }
    if (mode == "rss" && argc == 3) {
        printf("%ld\n", rss(argv[2]));
        return 0;
    }
    fprintf(stderr, "usage: see the source\n");
    return 2;
}
