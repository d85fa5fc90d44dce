// Large D-Bus arrays through the bridge: byte arrays are echoed whole, a
// call past the limits is refused, and other callers are served all the
// while. What they cost the bridge (peak and after) is printed here and
// measured by bench/run_bridge.sh.
#include "bridge_stack.hpp"

#include <cstdlib>

using namespace bridge_test;

namespace {

class Memory : public BridgeStack {
protected:
    /* A field of the bridge's /proc status, in KiB. */
    long status(const std::string& key)
    {
        for (const std::string& line : daemon_test::lines(readFile("/proc/" + std::to_string(bridge_->pid()) + "/status"))) {
            if (line.rfind(key + ":", 0) == 0) {
                return std::stol(line.substr(key.size() + 1));
            }
        }
        return -1;
    }
    /* client.py size ... with `args` `count` times, while this caller gets
     * /Test's Str again and again: the big calls' lines, and how many of
     * ours were answered before they ended. */
    std::string bigCalls(const std::string& args, int count, int& answeredMeanwhile)
    {
        auto big = start({"/usr/bin/python3", sourceDir() + "/dbus/client.py", "size", "/Test", "com.tevrano.dm.Test",
                          "echov", args, std::to_string(count)});
        answeredMeanwhile = 0;
        while (big->running()) {
            Result r = get("/Test", "com.tevrano.dm.Test", "Str");
            EXPECT_TRUE(contains(r.out, "string \"hello\"")) << r.err;
            answeredMeanwhile += big->running() && contains(r.out, "hello");
        }
        EXPECT_EQ(big->wait(), 0) << big->err();
        return big->out();
    }
};

TEST_F(Memory, LargeArraysAreEchoedOrRefusedAndOthersAreAnswered)
{
    /* The sanitizer's quarantine would hold every freed block: without it
     * the figures are the bridge's own. */
    const char* asan = std::getenv("ASAN_OPTIONS");
    startBridge({}, {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
    int meanwhile = 0;
    /* Every road once, small. */
    EXPECT_EQ(bigCalls("[dbus.ByteArray(b'\\x07' * 4096)]", 2, meanwhile), "return ay 4096\nreturn ay 4096\n");
    EXPECT_EQ(bigCalls("[dbus.Array([7] * 4096, signature='i')]", 2, meanwhile), "return ai 4096\nreturn ai 4096\n");

    std::ofstream(("/proc/" + std::to_string(bridge_->pid()) + "/clear_refs").c_str()) << "5"; /* peak = now */
    long idle = status("VmRSS");
    ASSERT_GT(idle, 0);

    std::string out = bigCalls("[dbus.ByteArray(b'\\x07' * 1048576)]", 8, meanwhile);
    EXPECT_EQ(daemon_test::lines(out), std::vector<std::string>(8, "return ay 1048576"));
    long afterBytes = status("VmRSS");

    out = bigCalls("[dbus.Array([7] * 250000, signature='i')]", 4, meanwhile);
    EXPECT_EQ(daemon_test::lines(out),
              std::vector<std::string>(
                  4, "error org.freedesktop.DBus.Error.Failed Too many values in one message (limit 131072)"));
    long peak = status("VmHWM");
    long after = status("VmRSS");
    std::printf("bridge memory (KiB): idle %ld, peak %ld, after the byte arrays %ld, at the end %ld; %d calls of"
                " another caller answered meanwhile\n",
                idle, peak, afterBytes, after, meanwhile);
}

} // namespace
