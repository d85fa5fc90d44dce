#include "operands.h"

#include <algorithm>

#include "pattern.h"

const char* path_problem(std::string_view path)
{
    if (path.empty()) {
        return nullptr;
    }
    if (path.front() == '.' || path.back() == '.' || path.find("..") != std::string_view::npos) {
        return "a path has no empty element (a leading, trailing or doubled dot)";
    }
    return nullptr;
}

const char* key_problem(std::string_view key)
{
    if (key.find('.') != std::string_view::npos) {
        return "has a dot, which no path names back";
    }
    /* Paths name an instance by index first; a key that reads as one would
     * name another instance once that index exists. */
    if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return "is a whole number, which a path reads as an index";
    }
    return nullptr;
}

std::string pattern_problem(std::string_view pattern)
{
    /* The bus cuts a condition at the first '=' and takes the last element
     * before it as the name: path, name and value are patterns each. */
    size_t eq = pattern.find('=');
    std::string_view left = pattern.substr(0, eq);
    if (const char* why = path_problem(left)) {
        return why;
    }
    std::vector<std::string_view> parts{left};
    if (eq != std::string_view::npos) {
        if (left.empty()) {
            return "the condition NAME=VALUE has no NAME";
        }
        size_t cut = left.rfind('.');
        size_t name = cut == std::string_view::npos ? 0 : cut + 1;
        parts = {left.substr(0, name ? cut : 0), left.substr(name), pattern.substr(eq + 1)};
    }
    for (std::string_view part : parts) {
        if (const char* why = dmbus::match::malformed(part)) {
            return std::string("a pattern with ") + why;
        }
    }
    return "";
}

const std::string* repeated_name(const std::vector<assignment>& values)
{
    for (size_t i = 0; i < values.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            if (values[i].name == values[j].name) {
                return &values[i].name;
            }
        }
    }
    return nullptr;
}
