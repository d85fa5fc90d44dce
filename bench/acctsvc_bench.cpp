// acctsvc_bench HOST_PID: round trips through the system-bus router to the
// account plug-in's host. authenticate (one SHA-256 of salt and password on
// the host) against a bare get of one parameter of the same host, getUsers
// with 1,000 users, and the host's memory before and after.
#include <dmbus/dmbus.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

dmbus_t* ctx = nullptr;
peer_info_t* bus = nullptr;
llist_t loop;
pid_t host = 0;

long rssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = -1;
            in >> kib;
            return kib;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

struct Answer {
    bool done = false;
    bool ok = false;
    static bool onDone(request_t* req, dmbus_t*, peer_info_t*, void* data)
    {
        auto* a = static_cast<Answer*>(data);
        a->ok = true;
        for (reply_item_t* it = reply_firstItem(request_reply(req)); it; it = reply_nextItem(it)) {
            if (reply_item_type(it) == reply_type_error)
                a->ok = false;
            if (reply_item_type(it) == reply_type_function_return) {
                const variant_t* v = reply_item_returnValue(it);
                if (variant_type(v) == variant_type_bool && !variant_bool(v))
                    a->ok = false;
            }
        }
        a->done = true;
        return true;
    }
};

bool roundTrip(request_t* req)
{
    Answer a;
    request_setData(req, &a);
    request_setDoneHandler(req, Answer::onDone);
    if (dmbus_sendRequest(ctx, bus, req)) {
        while (!a.done) {
            connection_waitForEvents_r(&loop, 1000, nullptr, nullptr);
            connection_handleEvents_r(&loop, nullptr, nullptr);
        }
    }
    request_destroy(req);
    return a.ok;
}

void addText(request_t* req, const char* name, const char* text)
{
    variant_t v{};
    variant_setChar(&v, text);
    request_addParameter(req, name, &v);
    variant_cleanup(&v);
}

bool call(const char* fn, std::initializer_list<std::pair<const char*, const char*>> args)
{
    request_t* req = request_create_executeFunction("UserManagement", fn, request_function_named_args);
    for (auto [name, text] : args)
        addText(req, name, text);
    return roundTrip(req);
}

bool addUsersUpTo(int total)
{
    for (int i = 0; i < total; i++) {
        std::string name = "user" + std::to_string(i);
        if (!call("addUser", {{"name", name.c_str()}, {"password", "pw"}, {"groups", "http"}}))
            return false;
    }
    return true;
}

void BM_BareGet(benchmark::State& state)
{
    for (auto _ : state) {
        request_t* req = request_create_getObject("UserManagement.User.bench", 0,
                                                  request_get_parameters | request_attr_key_notation);
        request_addParameter(req, "UserName", nullptr);
        if (!roundTrip(req))
            state.SkipWithError("get failed");
    }
}

void BM_Authenticate(benchmark::State& state)
{
    for (auto _ : state) {
        if (!call("authenticate", {{"name", "bench"}, {"password", "bench-password"}}))
            state.SkipWithError("authenticate failed");
    }
}

void BM_GetUsers1000(benchmark::State& state)
{
    static bool filled = false;
    if (!filled) {
        filled = true;
        if (!addUsersUpTo(998)) {
            state.SkipWithError("adding users failed");
            return;
        }
        usleep(800 * 1000); // the save after the last change
    }
    for (auto _ : state) {
        request_t* req = request_create_executeFunction("UserManagement", "getUsers", 0);
        if (!roundTrip(req))
            state.SkipWithError("getUsers failed");
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: acctsvc_bench [benchmark options] HOST_PID\n");
        return 2;
    }
    host = static_cast<pid_t>(std::atoi(argv[1]));
    llist_initialize(&loop);
    ctx = dmbus_create("acctsvc_bench", 0, nullptr);
    llist_append(&loop, connection_getIterator(dmbus_connection(ctx)));
    bus = dmbus_systemBus(ctx, true);
    if (!bus || !call("addUser", {{"name", "bench"}, {"password", "bench-password"}, {"groups", "http"}})) {
        std::fprintf(stderr, "acctsvc_bench: no account plug-in behind the system bus\n");
        return 1;
    }
    long before = rssKiB(host);
    benchmark::RegisterBenchmark("authenticate (right password)", BM_Authenticate)->UseRealTime();
    benchmark::RegisterBenchmark("get of one parameter, same host", BM_BareGet)->UseRealTime();
    benchmark::RegisterBenchmark("getUsers, 1000 users", BM_GetUsers1000)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    long after = rssKiB(host);
    std::printf("host RSS: %ld KiB with 2 users, %ld KiB with 1000 users (%.2f KiB per user)\n", before, after,
                double(after - before) / 998.0);
    benchmark::Shutdown();
    dmbus_destroy(ctx);
    return 0;
}
