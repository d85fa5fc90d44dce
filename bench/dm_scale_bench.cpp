// dm_scale_bench: one measurement of the data model at scale per run;
// run_dm_scale.sh builds it against two trees and interleaves the runs.
//
//   load FILE              load a definition into a fresh model: seconds and memory (resident
//                          and address space, before and at their peak)
//   add N COUNT            in this process: adding the Nth instance of a template
//                          (create and commit; deleted again untimed), COUNT times
//   get PATH NAME COUNT    routed (DMBUS_SYSTEM): get of one parameter of PATH
//   radd TEMPLATE COUNT    routed: adding an instance to TEMPLATE (deleted again untimed)
//   find PATTERN COUNT     routed: a find of PATTERN (from the root)
//   create N               in this process: N instances made through the public API, each
//                          committed: seconds and memory
//   names chosen|ordinary N      writes a definition of one object with N parameters whose
//                                names fall into one corner of the name table of e7fbe9f
//                                (std::hash, Fibonacci spread), or ordinary names as long
//   indexes chosen|ordinary N    the same for N instance indexes of a template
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
#include <functional>
#include <string>
#include <string_view>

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
#ifdef DATAMODEL_LIMIT_FILES
    // The includes benchmark opens more files than a load may by default.
    datamodel_setLoadLimit(dm, DATAMODEL_LIMIT_FILES, size_t(1) << 24);
    datamodel_setLoadLimit(dm, DATAMODEL_LIMIT_ENTRIES, size_t(1) << 24);
#endif
    long before = statusKiB("VmRSS:");
    long vmBefore = statusKiB("VmSize:");
    double t0 = now();
    bool ok = datamodel_loadDefinition(dm, file);
    double t1 = now();
    long peak = statusKiB("VmHWM:");
    long vmPeak = statusKiB("VmPeak:");
    // What the load freed goes back, so that what stays is the model.
    malloc_trim(0);
    long after = statusKiB("VmRSS:");
    if (!ok) {
        const char* why = datamodel_definitionError(dm);
        std::fprintf(stderr, "load failed: %s\n", why ? why : "?");
        return 1;
    }
    std::printf("seconds=%.6f rss_before_kb=%ld rss_peak_kb=%ld rss_after_kb=%ld vm_before_kb=%ld vm_peak_kb=%ld\n",
                t1 - t0, before, peak, after, vmBefore, vmPeak);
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

int create(unsigned n)
{
    datamodel_t* dm = datamodel_create();
    object_t* tmpl = object_addObject(datamodel_root(dm), "T", object_attr_template);
    if (!tmpl || !object_addParameter(tmpl, "Name", parameter_type_string, parameter_attr_persistent) ||
        !object_addParameter(tmpl, "Count", parameter_type_uint32, 0) ||
        !object_addParameter(tmpl, "Enable", parameter_type_bool, 0))
        return 1;
    long before = statusKiB("VmRSS:");
    double t0 = now();
    for (unsigned i = 0; i < n; ++i) {
        if (!object_createInstance(tmpl, 0, nullptr) || !object_commit(tmpl))
            return 1;
    }
    double t1 = now();
    std::printf("instances=%u seconds=%.6f rss_kb=%ld\n", n, t1 - t0, statusKiB("VmRSS:") - before);
    std::fflush(stdout);
    std::_Exit(0);
}

// The home slot e7fbe9f's name table gave a name: 32 bits of std::hash,
// spread by Fibonacci hashing. Names whose product has its top 8 bits clear
// share the first 1/256 of the table at every size.
bool chosenName(const std::string& name)
{
    uint64_t h = std::hash<std::string_view>{}(name);
    uint32_t tag = static_cast<uint32_t>(h ^ (h >> 32));
    return ((tag * 0x9E3779B97F4A7C15ull) >> 56) == 0;
}

bool chosenIndex(uint32_t index)
{
    return ((index * 0x9E3779B97F4A7C15ull) >> 56) == 0;
}

int names(bool chosen, unsigned n)
{
    std::printf("object Big\n");
    unsigned made = 0;
    for (uint64_t i = 0; made < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "P%010llu", static_cast<unsigned long long>(i));
        if (chosen && !chosenName(name))
            continue;
        std::printf("  param uint32 %s = 1\n", name);
        ++made;
    }
    std::printf("end\n");
    return 0;
}

int indexes(bool chosen, unsigned n)
{
    std::printf("object Box\n  template T\n    param uint32 V\n");
    unsigned made = 0;
    for (uint64_t i = 1; made < n && i <= UINT32_MAX; ++i) {
        if (chosen && !chosenIndex(static_cast<uint32_t>(i)))
            continue;
        std::printf("    instance index %llu\n    end\n", static_cast<unsigned long long>(i));
        ++made;
    }
    std::printf("  end\nend\n");
    return 0;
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

int find(const char* pattern, unsigned count)
{
    auto request = [&] { return request_create_findObjects("", pattern, 0xFFFFFFFF, request_attr_key_notation); };
    if (!benchbus::connect("dm_scale_bench") || !roundTrip(request())) {
        std::fprintf(stderr, "no answer for %s\n", pattern);
        return 1;
    }
    double t0 = now();
    for (unsigned i = 0; i < count; ++i) {
        if (!roundTrip(request()))
            return 1;
    }
    std::printf("pattern=%s us_per_find=%.3f\n", pattern, (now() - t0) / count * 1e6);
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
    if (mode == "find" && argc == 4)
        return find(argv[2], unsigned(std::atoi(argv[3])));
    if (mode == "create" && argc == 3)
        return create(unsigned(std::atoi(argv[2])));
    if ((mode == "names" || mode == "indexes") && argc == 4) {
        bool chosen = std::string(argv[2]) == "chosen";
        unsigned n = unsigned(std::atoi(argv[3]));
        return mode == "names" ? names(chosen, n) : indexes(chosen, n);
    }
    std::fprintf(stderr, "usage: dm_scale_bench load FILE | add N COUNT | get PATH NAME COUNT | radd TEMPLATE COUNT |"
                         " find PATTERN COUNT | create N | names|indexes chosen|ordinary N\n");
    return 2;
}
