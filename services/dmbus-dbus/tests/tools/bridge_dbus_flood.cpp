/* D-Bus callers of the bridge (com.tevrano.dm) for its tests and its
 * benchmark: one caller that floods, one that measures, one that pipelines.
 *
 *   bridge_dbus_flood flood ADDRESS SECONDS SET_BYTES BATCH
 *       one connection: for SECONDS, a Properties.Set of /Test/Big's Blob
 *       to a string of SET_BYTES and BATCH Properties.Get of /Test's Str,
 *       all wanting no answer, in turn; prints READY once connected, then
 *       "sets N gets M" at the end
 *   bridge_dbus_flood probe ADDRESS SECONDS [DEST]
 *       Properties.Get of /Test's Str back to back for SECONDS, each one
 *       answered before the next; prints "CALLS P50_MS P99_MS MAX_MS"
 *       (0 - - - when none was answered); with DEST, a call of
 *       com.tevrano.dm.Test.echo("ping") on DEST's /Test instead (a plain
 *       D-Bus service on the same dbus-daemon, such as bridge_bench plain)
 *   bridge_dbus_flood calls ADDRESS COUNT KIND [ARG] [noreply]
 *       an Introspect of / answered first (the bridge knows the caller by
 *       then; the router answers it, no host), then COUNT calls at once on
 *       the same connection: KIND a
 *       function of /Test without arguments (hang, hold, who), set (Blob
 *       to a string of ARG bytes, its last byte the call's number mod 10 as
 *       a digit), or enable (Notification.Enable(0) of /Test); prints "sent COUNT" once they are
 *       all written, then "N return TEXT" or "N error NAME: TEXT" for each
 *       answer as it comes (N counts from 1), and ends when all are
 *       answered or at SIGTERM; with noreply nothing is answered: it waits
 *       for SIGTERM after "sent COUNT"
 *   bridge_dbus_flood unread ADDRESS COUNT
 *       COUNT Properties.Get of /Test/Big's Blob at once, wanting answers,
 *       then reads nothing: prints "sent COUNT" and waits; at SIGUSR1 it
 *       reads and prints each answer as `calls` does ("N return" and the
 *       value's length for a return), and ends when all are answered or at
 *       SIGTERM
 */
#include <dbus/dbus.h>

#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const char* const kDest = "com.tevrano.dm";
volatile sig_atomic_t stop = 0;
volatile sig_atomic_t reading = 0;

void on_term(int)
{
    stop = 1;
}

void on_usr1(int)
{
    reading = 1;
}

DBusConnection* open_bus(const char* address)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(address, &error);
    if (!c || !dbus_bus_register(c, &error)) {
        fprintf(stderr, "no bus at %s: %s\n", address, error.message ? error.message : "");
        exit(1);
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

DBusMessage* get_call()
{
    DBusMessage* m =
        dbus_message_new_method_call(kDest, "/Test", "org.freedesktop.DBus.Properties", "Get");
    const char* iface = "com.tevrano.dm.Test";
    const char* name = "Str";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    return m;
}

DBusMessage* blob_get_call()
{
    DBusMessage* m = dbus_message_new_method_call(kDest, "/Test/Big", "org.freedesktop.DBus.Properties", "Get");
    const char* iface = "com.tevrano.dm.Test.Big";
    const char* name = "Blob";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    return m;
}

DBusMessage* set_call(const std::string& value)
{
    DBusMessage* m =
        dbus_message_new_method_call(kDest, "/Test/Big", "org.freedesktop.DBus.Properties", "Set");
    const char* iface = "com.tevrano.dm.Test.Big";
    const char* name = "Blob";
    const char* text = value.c_str();
    DBusMessageIter args;
    DBusMessageIter variant;
    dbus_message_iter_init_append(m, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &iface);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &name);
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "s", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
    dbus_message_iter_close_container(&args, &variant);
    return m;
}

void send_quietly(DBusConnection* c, DBusMessage* m)
{
    dbus_message_set_no_reply(m, TRUE);
    dbus_connection_send(c, m, nullptr);
    dbus_message_unref(m);
}

int flood(const char* address, double secs, size_t setBytes, int batch)
{
    DBusConnection* c = open_bus(address);
    printf("READY\n");
    fflush(stdout);
    std::string value(setBytes, 'f');
    long sets = 0;
    long gets = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    while (!stop && std::chrono::steady_clock::now() < end) {
        value[0] = char('a' + sets % 26);
        send_quietly(c, set_call(value));
        sets++;
        for (int i = 0; i < batch; i++) {
            send_quietly(c, get_call());
        }
        gets += batch;
        /* Written as fast as the dbus-daemon takes them. */
        dbus_connection_flush(c);
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            dbus_message_unref(m);
        }
    }
    printf("sets %ld gets %ld\n", sets, gets);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return 0;
}

DBusMessage* echo_call(const char* dest)
{
    DBusMessage* m = dbus_message_new_method_call(dest, "/Test", "com.tevrano.dm.Test", "echo");
    const char* text = "ping";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    return m;
}

int probe(const char* address, double secs, const char* dest)
{
    DBusConnection* c = open_bus(address);
    std::vector<double> ms;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
    while (!stop && std::chrono::steady_clock::now() < end) {
        DBusMessage* m = dest ? echo_call(dest) : get_call();
        auto t0 = std::chrono::steady_clock::now();
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, 60000, nullptr);
        auto t1 = std::chrono::steady_clock::now();
        dbus_message_unref(m);
        if (reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        if (reply) {
            dbus_message_unref(reply);
        }
    }
    if (ms.empty()) {
        printf("0 - - -\n");
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    printf("%zu %.2f %.2f %.2f\n", ms.size(), at(0.5), at(0.99), ms.back());
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return 0;
}

DBusMessage* call_of(const std::string& kind, const char* arg, int n)
{
    if (kind == "set") {
        std::string value(size_t(atol(arg ? arg : "1")), 'x');
        value.back() = char('0' + n % 10);
        return set_call(value);
    }
    if (kind == "enable") {
        DBusMessage* m = dbus_message_new_method_call(kDest, "/Test", "com.tevrano.dmbus.Notification", "Enable");
        dbus_int32_t depth = 0;
        dbus_message_append_args(m, DBUS_TYPE_INT32, &depth, DBUS_TYPE_INVALID);
        return m;
    }
    return dbus_message_new_method_call(kDest, "/Test", "com.tevrano.dm.Test", kind.c_str());
}

int calls(const char* address, int count, const std::string& kind, const char* arg, bool noReply)
{
    DBusConnection* c = open_bus(address);
    DBusMessage* hello = dbus_message_new_method_call(kDest, "/", "org.freedesktop.DBus.Introspectable", "Introspect");
    if (DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, hello, 60000, nullptr)) {
        dbus_message_unref(reply);
    }
    dbus_message_unref(hello);
    std::map<dbus_uint32_t, int> numbers;
    for (int i = 1; i <= count; i++) {
        DBusMessage* m = call_of(kind, arg, i);
        if (noReply) {
            send_quietly(c, m);
            continue;
        }
        dbus_uint32_t serial = 0;
        dbus_connection_send(c, m, &serial);
        numbers[serial] = i;
        dbus_message_unref(m);
    }
    dbus_connection_flush(c);
    printf("sent %d\n", count);
    fflush(stdout);
    while (!stop && (noReply || !numbers.empty())) {
        if (!dbus_connection_read_write(c, 100)) {
            break;
        }
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            auto it = numbers.find(dbus_message_get_reply_serial(m));
            if (it != numbers.end()) {
                int type = dbus_message_get_type(m);
                const char* text = nullptr;
                dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
                if (type == DBUS_MESSAGE_TYPE_ERROR) {
                    printf("%d error %s: %s\n", it->second, dbus_message_get_error_name(m), text ? text : "");
                } else {
                    printf("%d return %s\n", it->second, text ? text : "");
                }
                fflush(stdout);
                numbers.erase(it);
            }
            dbus_message_unref(m);
        }
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return 0;
}

/* "N return LENGTH" (of a variant's string) or "N error NAME: TEXT". */
void print_answer(DBusMessage* m, int n)
{
    const char* text = nullptr;
    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR) {
        dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        printf("%d error %s: %s\n", n, dbus_message_get_error_name(m), text ? text : "");
    } else {
        DBusMessageIter args;
        DBusMessageIter variant;
        size_t length = 0;
        if (dbus_message_iter_init(m, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&args, &variant);
            if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
                dbus_message_iter_get_basic(&variant, &text);
                length = strlen(text);
            }
        }
        printf("%d return %zu\n", n, length);
    }
    fflush(stdout);
}

int unread(const char* address, int count)
{
    DBusConnection* c = open_bus(address);
    std::map<dbus_uint32_t, int> numbers;
    for (int i = 1; i <= count; i++) {
        DBusMessage* m = blob_get_call();
        dbus_uint32_t serial = 0;
        dbus_connection_send(c, m, &serial);
        numbers[serial] = i;
        dbus_message_unref(m);
    }
    /* Written without reading: the answers stay with the dbus-daemon. */
    int fd = -1;
    dbus_connection_get_unix_fd(c, &fd);
    while (dbus_connection_has_messages_to_send(c) && !stop) {
        fd_set out;
        FD_ZERO(&out);
        FD_SET(fd, &out);
        select(fd + 1, nullptr, &out, nullptr, nullptr);
        dbus_connection_read_write(c, 0);
    }
    printf("sent %d\n", count);
    fflush(stdout);
    while (!stop && !reading) {
        pause();
    }
    while (!stop && !numbers.empty()) {
        if (!dbus_connection_read_write(c, 100)) {
            break;
        }
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
            auto it = numbers.find(dbus_message_get_reply_serial(m));
            if (it != numbers.end()) {
                print_answer(m, it->second);
                numbers.erase(it);
            }
            dbus_message_unref(m);
        }
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGTERM, on_term);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR1, on_usr1);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flood" && argc == 6) {
        return flood(argv[2], atof(argv[3]), size_t(atol(argv[4])), atoi(argv[5]));
    }
    if (mode == "probe" && (argc == 4 || argc == 5)) {
        return probe(argv[2], atof(argv[3]), argc == 5 ? argv[4] : nullptr);
    }
    if (mode == "calls" && argc >= 5) {
        bool noReply = argc > 5 && strcmp(argv[argc - 1], "noreply") == 0;
        const char* arg = argc > (noReply ? 6 : 5) ? argv[5] : nullptr;
        return calls(argv[2], atoi(argv[3]), argv[4], arg, noReply);
    }
    if (mode == "unread" && argc == 4) {
        return unread(argv[2], atoi(argv[3]));
    }
    if (mode == "unread" && argc == 4) {
        return unread(argv[2], atoi(argv[3]));
    }
    fprintf(stderr,
            "usage: bridge_dbus_flood flood ADDRESS SECONDS SET_BYTES BATCH | probe ADDRESS SECONDS [DEST] |\n"
            "       calls ADDRESS COUNT hang|who|set|enable [BYTES] [noreply] | unread ADDRESS COUNT\n");
    return 2;
}
