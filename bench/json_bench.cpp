// A 20 MB JSON document parsed into variants by libdmbus_jsonvp and into
// jansson values by json_loadb, then written back as compact JSON by
// jsonvp_writeStream and json_dumpb, side by side in one run; and a document
// made of one 16 MB string, parsed from memory and (jsonvp) from a stream,
// where a token that spans many reads must not cost the square of its
// length. Freeing the trees is left out of the timing on both sides.
#include <benchmark/benchmark.h>

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dmbus_jsonvp.h"

namespace {

constexpr size_t kDocumentBytes = 20u * 1000u * 1000u;

/* Records of the kind a gateway exchanges: strings with escapes, small and
 * large integers, negative ones, fractions, booleans, null, short arrays and
 * a nested object. */
std::string makeDocument()
{
    std::string doc = "{\"records\":[";
    char record[640];
    for (unsigned i = 0; doc.size() < kDocumentBytes; ++i) {
        int n = snprintf(record, sizeof record,
                         "%s{\"id\":%u,\"name\":\"device-%u\",\"enabled\":%s,\"ratio\":%u.%03u,"
                         "\"serial\":%llu,\"offset\":-%u,"
                         "\"tags\":[\"wan\",\"lan%u\",\"guest\"],"
                         "\"info\":{\"vendor\":\"ACME \\\"gw\\\" caf\\u00e9\",\"model\":\"HG-%u\","
                         "\"uptime\":%u,\"note\":null,\"ipv6\":false},"
                         "\"samples\":[%u,%u,%u,%u,%u,%u,%u,%u]}",
                         i ? "," : "", i, i, (i & 1) ? "true" : "false", i % 97, i % 1000,
                         1000000000000ull + i * 7919ull, i % 500, i % 4, i % 50, i * 13u, i % 10,
                         i % 20, i % 30, i % 40, i % 50, i % 60, i % 70, i % 80);
        doc.append(record, static_cast<size_t>(n));
    }
    doc += "]}";
    return doc;
}

const std::string& document()
{
    static const std::string doc = makeDocument();
    return doc;
}

/* ["<16 MB of text, an escape every 64 bytes>"] */
const std::string& longString()
{
    static const std::string doc = [] {
        std::string text = "[\"";
        while (text.size() < 16u * 1024u * 1024u)
            text += "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ\\n";
        return text + "\"]";
    }();
    return doc;
}

void releaseVariant(variant_t* v)
{
    if (v) {
        variant_cleanup(v);
        free(v);
    }
}

/* glibc merges the small blocks a freed tree leaves behind at the next
 * large allocation; doing it here keeps that part of the release out of
 * the next timed parse, on both sides alike. */
void settleHeap()
{
    void* block = malloc(64 * 1024);
    benchmark::DoNotOptimize(block);
    free(block);
}

void parseJsonvp(benchmark::State& state, const std::string& doc)
{
    for (auto _ : state) {
        variant_t* root = jsonvp_parseString(doc.c_str());
        if (!root) {
            state.SkipWithError("jsonvp_parseString failed");
            break;
        }
        state.PauseTiming();
        releaseVariant(root);
        settleHeap();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void parseJansson(benchmark::State& state, const std::string& doc)
{
    for (auto _ : state) {
        json_error_t error;
        json_t* root = json_loadb(doc.data(), doc.size(), 0, &error);
        if (!root) {
            state.SkipWithError(error.text);
            break;
        }
        state.PauseTiming();
        json_decref(root);
        settleHeap();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_JsonvpParse(benchmark::State& state)
{
    parseJsonvp(state, document());
}

void BM_JanssonParse(benchmark::State& state)
{
    parseJansson(state, document());
}

void BM_JsonvpParseLongString(benchmark::State& state)
{
    parseJsonvp(state, longString());
}

void BM_JanssonParseLongString(benchmark::State& state)
{
    parseJansson(state, longString());
}

/* The same document through the stream parser, as a daemon reads a body. */
void BM_JsonvpStreamLongString(benchmark::State& state)
{
    const std::string& doc = longString();
    struct Holder {
        jsonvp_parser_t parser;
        variant_t* root = nullptr;
    } holder;
    auto keep = [](jsonvp_parser_t* parser, variant_t* root) {
        reinterpret_cast<Holder*>(parser)->root = root;
        return true;
    };
    for (auto _ : state) {
        jsonvp_parserInitialize(&holder.parser, keep);
        FILE* f = fmemopen(const_cast<char*>(doc.data()), doc.size(), "r");
        bool ok = f && jsonvp_parserParse(&holder.parser, f);
        if (f)
            fclose(f);
        jsonvp_parserCleanup(&holder.parser);
        if (!ok || !holder.root) {
            state.SkipWithError("jsonvp_parserParse failed");
            break;
        }
        state.PauseTiming();
        releaseVariant(holder.root);
        holder.root = nullptr;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

/* Both writers fill a buffer allocated once, large enough for the text. */
void BM_JsonvpWrite(benchmark::State& state)
{
    variant_t* root = jsonvp_parseString(document().c_str());
    if (!root) {
        state.SkipWithError("jsonvp_parseString failed");
        return;
    }
    std::vector<char> out(document().size() * 2);
    size_t written = 0;
    for (auto _ : state) {
        FILE* f = fmemopen(out.data(), out.size(), "w");
        if (!f || !jsonvp_writeStream(f, root)) {
            state.SkipWithError("jsonvp_writeStream failed");
            if (f)
                fclose(f);
            break;
        }
        written = size_t(ftell(f));
        fclose(f);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
    state.counters["out_bytes"] = double(written);
    releaseVariant(root);
}

void BM_JanssonWrite(benchmark::State& state)
{
    json_error_t error;
    json_t* root = json_loadb(document().data(), document().size(), 0, &error);
    if (!root) {
        state.SkipWithError(error.text);
        return;
    }
    std::vector<char> out(document().size() * 2);
    size_t written = 0;
    for (auto _ : state) {
        written = json_dumpb(root, out.data(), out.size(), JSON_COMPACT | JSON_PRESERVE_ORDER);
        if (written == 0 || written > out.size()) {
            state.SkipWithError("json_dumpb failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
    state.counters["out_bytes"] = double(written);
    json_decref(root);
}

BENCHMARK(BM_JsonvpParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JanssonParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonvpWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JanssonWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonvpParseLongString)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonvpStreamLongString)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JanssonParseLongString)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
