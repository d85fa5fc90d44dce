// The flash library reports failures as "ERROR : <func>,<line>, <text>" lines.
#pragma once

#include <string>
#include <vector>

namespace gw::test {

// Captures stderr for its lifetime; lines() ends the capture.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // The captured text split at '\n' (a message that holds "\n\n" gives an
    // empty line after it). Ends the capture on the first call.
    const std::vector<std::string>& lines();
    const std::string& text();

private:
    bool active_ = true;
    std::string text_;
    std::vector<std::string> lines_;
};

// True when `line` is "ERROR : <func>,<digits>, <text>" exactly.
bool is_error(const std::string& line, const std::string& func, const std::string& text);
// Number of captured lines that are that error.
int count_errors(const std::vector<std::string>& lines, const std::string& func, const std::string& text);

}  // namespace gw::test
