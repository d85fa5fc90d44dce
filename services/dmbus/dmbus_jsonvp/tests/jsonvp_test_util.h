/*
 * Helpers shared by the jsonvp tests: an owning pointer for heap variants, rendering a variant to
 * a std::string through an in-memory stream, a parse-then-write round trip, and a trace capture
 * that gathers the library zone's lines while it lives.
 */
#ifndef JSONVP_TEST_UTIL_H
#define JSONVP_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <tvrtrace/tvrtrace.h>

#include <dmbus_jsonvp.h>

/* Releases a heap variant in two steps: variant_cleanup for its contents, then free for the
   variant itself. The tests use it for parser roots and for calloc'd variants. */
struct VariantFree {
    void operator()(variant_t* v) const
    {
        variant_cleanup(v);
        free(v);
    }
};
using VariantPtr = std::unique_ptr<variant_t, VariantFree>;

/* What the writer puts on a memory stream, and its result. */
struct Written {
    bool ok;
    std::string text;
};

inline Written writeToString(const variant_t* v)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    bool ok = jsonvp_writeStream(f, v);
    /* open_memstream updates buffer and size only on flush or close, so fclose must come before
       either is read. */
    fclose(f);
    Written w{ok, std::string(buffer, size)};
    free(buffer);
    return w;
}

/* Parsed and written back; "NULL" when the parser refuses the text. */
inline std::string roundTrip(const std::string& json)
{
    VariantPtr root(jsonvp_parseString(json.c_str()));
    if (!root)
        return "NULL";
    return writeToString(root.get()).text;
}

/* Collects the library's trace lines (every level) while it lives. */
class TraceCapture {
public:
    TraceCapture()
    {
        /* Raising the zone to the call-stack level lets every trace line of the library reach the
           handler; the destructor sets the level back to 0. */
        tvr_trace_zone_it* zone = tvrTraceAddZone(TRACE_LEVEL_CALLSTACK, "dmbus_jsonvp");
        (void) zone;
        tvrTraceOpen("jsonvp_test", TRACE_TYPE_FILE);
        tvrTraceSetCaptureHandler(
            [](int, const char* zone, const char* line, void* self) {
                /* Lines of other zones are dropped; self is the this pointer passed as user data. */
                if (std::string(zone) == "dmbus_jsonvp")
                    static_cast<TraceCapture*>(self)->lines.push_back(line);
            },
            this);
    }
    ~TraceCapture()
    {
        tvrTraceSetCaptureHandler(nullptr, nullptr);
        tvrTraceZoneSetLevel(tvrTraceGetZone("dmbus_jsonvp"), 0);
        tvrTraceClose();
    }
    size_t count(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos)
                ++n;
        return n;
    }
    std::vector<std::string> lines;
};

#endif
