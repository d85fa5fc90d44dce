// When glibc's fnmatch(FNM_EXTMATCH) can serve as the reference for a
// pattern: not where its answer is known to be wrong.
//
// - A '*' directly before a +( @( !( group (after more '*' or '?') never
//   lets the star reach the end of the text: "a*@()" does not match "a".
// - ?( ) and @( ) are matched by appending the rest of the pattern to each
//   alternative as text, so an alternative that ends in ?*+@! or holds a
//   backslash or a bracket can join with what follows into other syntax:
//   "?(*?)(aa*)" then matches "".
// - A *( ) or ?( ) group right after a '*' is skipped by a scan that
//   miscounts nested groups: "**(!())" matches "]|(-".
// - Once a bracket has matched, the rest of it is skipped by a scan that
//   reads "[:", "[=" and "[." differently from the matching one, so a
//   malformed class, equivalence or collating element there decides on
//   its own: "[)[=]" does not match ")". Only well-formed ones are trusted,
//   and none right after a '-', where the matching scan takes the '[' as
//   the end of a range, nor a range that runs into the end of the pattern
//   ("[a-" does not match "[a-" in glibc, though the bracket never closes).
#pragma once

#include <string_view>

namespace dmbus::match {

inline bool wellFormedElement(std::string_view p, size_t i)
{
    char d = p[i + 1];
    size_t close = p.find(std::string_view{&d, 1}, i + 2);
    while (close != std::string_view::npos && (close + 1 >= p.size() || p[close + 1] != ']'))
        close = p.find(d, close + 1);
    if (close == std::string_view::npos)
        return false;
    std::string_view name = p.substr(i + 2, close - i - 2);
    if (d != ':')
        return name.size() == 1;
    for (const char* known : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print",
                              "punct", "space", "upper", "xdigit"})
        if (name == known)
            return true;
    return false;
}

inline bool oracleTrusted(std::string_view p)
{
    if (p.find("-[") != std::string_view::npos || p.ends_with("-") || p.ends_with("-\\"))
        return false;
    for (size_t i = 0; i + 1 < p.size(); ++i)
        if (p[i] == '[' && (p[i + 1] == ':' || p[i + 1] == '=' || p[i + 1] == '.') && !wellFormedElement(p, i))
            return false;
    auto ext = [](char c) { return c == '?' || c == '*' || c == '+' || c == '@' || c == '!'; };
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '*')
            continue;
        size_t j = i + 1;
        while (j < p.size() && (p[j] == '*' || p[j] == '?'))
            ++j;
        if (j > i + 1 && j < p.size() && p[j] == '(')
            return false;  // "**(" or "*?(": a group right after the star
        if (j + 1 < p.size() && ext(p[j]) && p[j + 1] == '(')
            return false;
    }
    bool joins = false;
    for (size_t i = 0; i + 1 < p.size(); ++i)
        if ((p[i] == '?' || p[i] == '@') && p[i + 1] == '(')
            joins = true;
    if (!joins)
        return true;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' || p[i] == '[')
            return false;
        if ((p[i] == '|' || p[i] == ')') && i > 0 && ext(p[i - 1]))
            return false;
    }
    return true;
}

}  // namespace dmbus::match
