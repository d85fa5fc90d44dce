/*
 * Target runs target.py as a child with a new directory for each instance, waits for its first
 * line of output and takes it as the TCP port in "tcp" mode. It then reads back the requests and
 * other records the script leaves in that directory.
 */
#include "target.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

int targets = 0;

}  // namespace

Target::Target(Loop& loop, const std::string& mode)
{
    // Process id plus a counter keeps directories apart across test processes and across instances
    // in one process.
    dir = "/tmp/target-" + std::to_string(getpid()) + "-" + std::to_string(++targets);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", supportDir() + "/target.py", dir, mode});
    // Waits until the script exits or has written a whole first line, for up to 30 s.
    bool up = loop.until([&] { return child_->poll() || child_->out.find('\n') != std::string::npos; }, 30000);
    EXPECT_TRUE(up && child_->out.find('\n') != std::string::npos) << child_->err;
    std::string line = child_->out.substr(0, child_->out.find('\n'));
    port = mode == "tcp" ? line : "";
    // A non-tcp target that printed "ready" gets "-" in place of a port.
    if (mode != "tcp" && line == "ready")
        port = "-";
    EXPECT_TRUE(ready()) << child_->out << child_->err;
}

Target::~Target()
{
    child_->kill();
    std::filesystem::remove_all(dir);
}

std::vector<std::string> Target::requests() const
{
    std::vector<std::string> out;
    // Requests are numbered from 1, and the first missing file ends the list.
    for (int n = 1;; ++n) {
        std::string path = dir + "/" + std::to_string(n) + ".req";
        if (!std::filesystem::exists(path))
            break;
        out.push_back(readFile(path));
    }
    return out;
}

size_t Target::silentClosed() const
{
    return readFile(dir + "/silent-closed").size();
}

std::string targetPattern(size_t n)
{
    std::string block;
    // The block is 16 runs of the bytes 0 to 255, 4096 bytes; it is repeated and then cut to n,
    // e.g. n 5000 takes one whole block plus 904 bytes.
    for (int r = 0; r < 16; ++r)
        for (int i = 0; i < 256; ++i)
            block += static_cast<char>(i);
    std::string out;
    while (out.size() < n)
        out += block;
    return out.substr(0, n);
}
