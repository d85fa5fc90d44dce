/*
 * Captures stderr and matches the library's error lines. The first text or lines call ends gtest's
 * capture and splits it once; later calls return the stored copies. The destructor ends a capture
 * never read.
 */
#include "gw_test/stderr.h"

#include <gtest/gtest.h>

#include <regex>

namespace gw::test {

StderrCapture::StderrCapture() { testing::internal::CaptureStderr(); }

StderrCapture::~StderrCapture()
{
    if (active_)
        testing::internal::GetCapturedStderr();
}

const std::string& StderrCapture::text()
{
    if (active_) {
        active_ = false;
        text_ = testing::internal::GetCapturedStderr();
        size_t start = 0;
        while (start < text_.size()) {
            size_t nl = text_.find('\n', start);
            // A last line without '\n' is kept; text ending in '\n' adds no empty final line.
            if (nl == std::string::npos) {
                lines_.push_back(text_.substr(start));
                break;
            }
            lines_.push_back(text_.substr(start, nl - start));
            start = nl + 1;
        }
    }
    return text_;
}

const std::vector<std::string>& StderrCapture::lines()
{
    text();
    return lines_;
}

bool is_error(const std::string& line, const std::string& func, const std::string& text)
{
    const std::string prefix = "ERROR : " + func + ",";
    if (line.compare(0, prefix.size(), prefix) != 0)
        return false;
    // E.g. "ERROR : f,42, bad" matches func "f" and text "bad"; at least one digit, then ", ", is
    // required.
    static const std::regex number("^[0-9]+, ");
    std::smatch m;
    std::string rest = line.substr(prefix.size());
    if (!std::regex_search(rest, m, number))
        return false;
    return rest.substr(m.length(0)) == text;
}

int count_errors(const std::vector<std::string>& lines, const std::string& func, const std::string& text)
{
    int n = 0;
    for (const auto& l : lines)
        n += is_error(l, func, text);
    return n;
}

}  // namespace gw::test
