// dm_scale_bench: one measurement of the data model at scale per run;
// run_dm_scale.sh builds it against two trees and interleaves the runs.
//
//   load FILE              load a definition into a fresh model: seconds and memory
//   add N COUNT            in this process: adding the Nth instance of a template
//                          (create and commit; deleted again untimed), COUNT times
//   get PATH NAME COUNT    routed (DMBUS_SYSTEM): get of one parameter of PATH
//   radd TEMPLATE COUNT    routed: adding an instance to TEMPLATE (deleted again untimed)
//
// Every mode prints one line of key=value pairs; times are means per call.
#include "bench_bus.h"

#include <dmbus/dmbus.h>
#include <dmbus/dm/odl.h>

#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

long statusKiB(const char* key)
{
    return benchbus::statusKiB("self", key);
}

int load(const char* file)
{
    datamodel_t* dm = datamodel_create();
    long before = statusKiB("VmRSS:");
    double t0 = now();
    bool ok = datamodel_loadDefinition(dm, file);
    double t1 = now();
    long peak = statusKiB("VmHWM:");
    // What the load freed goes back, so that what stays is the model.
    malloc_trim(0);
    long after = statusKiB("VmRSS:");
    if (!ok) {
        const char* why = datamodel_definitionError(dm);
        std::fprintf(stderr, "load failed: %s\n", why ? why : "?");
        return 1;
    }
    std::printf("seconds=%.6f rss_before_kb=%ld rss_peak_kb=%ld rss_after_kb=%ld\n", t1 - t0, before, peak, after);
    std::fflush(stdout);
    // The model's teardown is not what is measured.
    std::_Exit(0);
}

int addLocal(unsigned n, unsigned count)
{
    datamodel_t* dm = datamodel_create();
    object_t* tmpl = object_addObject(datamodel_root(dm), "T", object_attr_template);
    if (!tmpl || !object_addParameter(tmpl, "Name", parameter_type_string, parameter_attr_persistent) ||
        !object_addParameter(tmpl, "Count", parameter_type_uint32, 0) ||
        !object_addParameter(tmpl, "Enable", parameter_type_bool, 0))
        return 1;
    for (unsigned i = 1; i < n; ++i) {
        if (!object_createInstance(tmpl, 0, nullptr) || (i % 1000 == 0 && !object_commit(tmpl)))
            return 1;
    }
    if (!object_commit(tmpl))
        return 1;
    double total = 0;
    for (unsigned i = 0; i < count; ++i) {
        double t0 = now();
        object_t* inst = object_createInstance(tmpl, 0, nullptr);
        bool ok = inst && object_commit(tmpl);
        total += now() - t0;
        if (!ok || !object_delete(inst) || !object_commit(tmpl))
            return 1;
    }
    std::printf("instances=%u us_per_add=%.3f\n", n, total / count * 1e6);
    std::fflush(stdout);
    std::_Exit(0);
}

using benchbus::roundTrip;

request_t* getRequest(const char* path, const char* name)
{
    request_t* req = request_create_getObject(path, 0, request_get_parameters);
    if (req)
        request_addParameter(req, name, nullptr);
    return req;
}

int get(const char* path, const char* name, unsigned count)
{
    if (!benchbus::connect("dm_scale_bench") || !roundTrip(getRequest(path, name))) {
        std::fprintf(stderr, "no answer for %s %s\n", path, name);
        return 1;
    }
    double t0 = now();
    for (unsigned i = 0; i < count; ++i) {
        if (!roundTrip(getRequest(path, name)))
            return 1;
    }
    std::printf("path=%s us_per_get=%.3f\n", path, (now() - t0) / count * 1e6);
    return 0;
}

int addRouted(const char* tmpl, unsigned count)
{
    if (!benchbus::connect("dm_scale_bench"))
        return 1;
    double total = 0;
    for (unsigned i = 0; i < count; ++i) {
        std::string key = "bench" + std::to_string(i);
        double t0 = now();
        bool ok = roundTrip(request_create_addInstance(tmpl, 0, key.c_str(), 0));
        total += now() - t0;
        std::string path = std::string(tmpl) + "." + key;
        if (!ok || !roundTrip(request_create_deleteInstance(path.c_str(), request_attr_key_notation))) {
            std::fprintf(stderr, "add or delete in %s failed\n", tmpl);
            return 1;
        }
    }
    std::printf("template=%s us_per_add=%.3f\n", tmpl, total / count * 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "load" && argc == 3)
        return load(argv[2]);
    if (mode == "add" && argc == 4)
        return addLocal(unsigned(std::atoi(argv[2])), unsigned(std::atoi(argv[3])));
    if (mode == "get" && argc == 5)
        return get(argv[2], argv[3], unsigned(std::atoi(argv[4])));
    if (mode == "radd" && argc == 4)
        return addRouted(argv[2], unsigned(std::atoi(argv[3])));
    std::fprintf(stderr, "usage: dm_scale_bench load FILE | add N COUNT | get PATH NAME COUNT | radd TEMPLATE COUNT\n");
    return 2;
}
