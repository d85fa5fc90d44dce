// Name look-ups inside the model: a parameter found by name among the
// parameters of one object, and a child object by name, through the
// public calls, with names of everyday lengths. Lists of up to 8 entries
// are walked; longer ones go through the name index, which scans up to 16
// and hashes past that. Built against this tree and, by run_dm_lookup.sh, against an
// older commit for a side-by-side figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>

namespace {

struct Model {
    datamodel_t* dm = nullptr;
    object_t* obj = nullptr;
    std::vector<std::string> names;

    Model(int n, bool objects)
    {
        dm = datamodel_create();
        obj = object_addObject(datamodel_root(dm), "Bench", 0);
        for (int i = 0; i < n; i++) {
            char name[32];
            std::snprintf(name, sizeof name, objects ? "Object%d" : "Parameter%d", i);
            names.emplace_back(name);
            if (objects)
                object_addObject(obj, name, 0);
            else
                object_addParameter(obj, name, parameter_type_string, 0);
        }
    }
    ~Model() { datamodel_destroy(dm); }
};

void parameterByName(benchmark::State& state)
{
    Model m(int(state.range(0)), false);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_getParameter(m.obj, m.names[i].c_str()));
        if (++i == m.names.size())
            i = 0;
    }
}

void childByName(benchmark::State& state)
{
    Model m(int(state.range(0)), true);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_getObject(m.obj, m.names[i].c_str(), 0, 0));
        if (++i == m.names.size())
            i = 0;
    }
}

}  // namespace

BENCHMARK(parameterByName)->Arg(16)->Arg(1000);
BENCHMARK(childByName)->Arg(16)->Arg(1000);
BENCHMARK_MAIN();
