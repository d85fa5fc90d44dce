#pragma once

#include <tvrtrace/tvrtrace.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct CapturedLine {
    int level;
    std::string zone;
    std::string line;
};

// Resets the library to its defaults and records every written line.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tvrTraceClose();
        tvrTraceSetLevel(0);
        tvrTraceSetTimeFormat(TRACE_TIME_NONE);
        tvrTraceSetCaptureHandler(&TraceTest::record, this);
    }
    void TearDown() override
    {
        tvrTraceSetCaptureHandler(nullptr, nullptr);
        tvrTraceClose();
    }

    std::vector<CapturedLine> lines;

private:
    static void record(int level, const char* zone, const char* line, void* ud)
    {
        static_cast<TraceTest*>(ud)->lines.push_back({level, zone, line});
    }
};
