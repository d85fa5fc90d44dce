// acctsvc_bench HOST_PID: round trips through the system-bus router to the
// account plug-in's host. authenticate (one SHA-256 of salt and password on
// the host) against a bare get of one parameter of the same host, getUsers
// with 1,000 users, and the host's memory before and after.
#include "bench_bus.h"

#include <dmbus/dmbus.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using benchbus::roundTrip;
// Set from the command line in main and read by rssKiB before and after the benchmarks run.
pid_t host = 0;

// Resident set of the process in KiB, read from the VmRSS line of /proc/PID/status, or -1 when
// that file or line cannot be read.
long rssKiB(pid_t pid)
{
    return benchbus::statusKiB(std::to_string(pid), "VmRSS:");
}

// The text is wrapped in a local variant and added under the given name, and the local variant is
// cleaned up before returning.
void addText(request_t* req, const char* name, const char* text)
{
    variant_t v{};
    variant_setChar(&v, text);
    request_addParameter(req, name, &v);
    variant_cleanup(&v);
}

// Builds a UserManagement function call with named arguments, one text parameter per pair.
// roundTrip takes the request and returns false on an error item or a false boolean result.
bool call(const char* fn, std::initializer_list<std::pair<const char*, const char*>> args)
{
    request_t* req = request_create_executeFunction("UserManagement", fn, request_function_named_args);
    for (auto [name, text] : args)
        addText(req, name, text);
    return roundTrip(req);
}

// Adds user0 up to user(total-1), each with password "pw" in group http, and stops at the first
// failed call.
bool addUsersUpTo(int total)
{
    for (int i = 0; i < total; i++) {
        std::string name = "user" + std::to_string(i);
        if (!call("addUser", {{"name", name.c_str()}, {"password", "pw"}, {"groups", "http"}}))
            return false;
    }
    return true;
}

// Reads UserName of the "bench" user that main adds. Key notation lets the path name the instance
// by its key, and the null value only names the parameter.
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

// Uses the password main gave "bench". A false boolean result from the host makes roundTrip fail,
// so a wrong password would show up as an error.
void BM_Authenticate(benchmark::State& state)
{
    for (auto _ : state) {
        if (!call("authenticate", {{"name", "bench"}, {"password", "bench-password"}}))
            state.SkipWithError("authenticate failed");
    }
}

void BM_GetUsers1000(benchmark::State& state)
{
    // The library may call this function more than once while it sizes the iteration count. The
    // static flag makes sure the users are added only on the first call, even when that first
    // attempt failed.
    static bool filled = false;
    if (!filled) {
        filled = true;
        // 998 new users plus the 2 already there give the 1000 users that the printed figure
        // assumes.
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
    // atoi gives 0 for a non-numeric argument, and /proc/0/status does not exist, so rssKiB then
    // reports -1.
    host = static_cast<pid_t>(std::atoi(argv[1]));
    // Adding "bench" shows that the plug-in answers, and it also creates the user that the get and
    // authenticate benchmarks need.
    if (!benchbus::connect("acctsvc_bench") || !call("addUser", {{"name", "bench"}, {"password", "bench-password"}, {"groups", "http"}})) {
        std::fprintf(stderr, "acctsvc_bench: no account plug-in behind the system bus\n");
        return 1;
    }
    // Taken before any benchmark runs, while the host still holds only the 2 users.
    long before = rssKiB(host);
    benchmark::RegisterBenchmark("authenticate (right password)", BM_Authenticate)->UseRealTime();
    benchmark::RegisterBenchmark("get of one parameter, same host", BM_BareGet)->UseRealTime();
    // This is registered last, so by default it runs after the other two and they measure the host
    // with 2 users, not 1000.
    benchmark::RegisterBenchmark("getUsers, 1000 users", BM_GetUsers1000)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    long after = rssKiB(host);
    // For example, 4000 KiB before and 5996 KiB after give 1996 / 998 = 2.00 KiB per user.
    std::printf("host RSS: %ld KiB with 2 users, %ld KiB with 1000 users (%.2f KiB per user)\n", before, after,
                double(after - before) / 998.0);
    benchmark::Shutdown();
    // ctx was created by benchbus::connect.
    dmbus_destroy(benchbus::ctx);
    return 0;
}
