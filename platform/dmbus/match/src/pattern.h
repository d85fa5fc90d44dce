// Shell patterns with extended groups ?( ) *( ) +( ) @( ) !( ), brackets
// and escapes, matched without backtracking: the pattern is compiled once
// into an automaton whose states are walked as sets, one text byte at a
// time, so a hostile pattern costs at most pattern length times text length
// (times text length / 64 for the parts inside !( ), see pattern.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace dmbus::match {

// Longer patterns are refused: nothing on the bus needs them, and the cost
// of a match grows with the pattern.
constexpr size_t kMaxPatternLength = 256;

struct Program;

// How many leading characters of pattern are plain (no wildcard, bracket,
// escape or group starts among them): every text it matches starts with
// them, and a pattern that is plain throughout matches itself alone.
size_t literalPrefixLength(std::string_view pattern);

// Why the pattern is not read as it is written, or nullptr when it is: a
// '[' or a group without its end (then standing for itself), a bracket
// expression that matches nothing (an unknown class, a collating symbol of
// more than one character), a backslash at the end, a NUL byte, more than
// kMaxPatternLength bytes. For callers that would rather refuse such a
// pattern than have it match what it may not mean.
const char* malformed(std::string_view pattern);

class Pattern {
public:
    Pattern();
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;

    // False when the pattern is longer than kMaxPatternLength or holds a
    // NUL byte; a malformed pattern is not an error (unmatched brackets and
    // groups stand for themselves, the way the shell reads them).
    bool compile(std::string_view pattern);
    bool matches(std::string_view text) const;

    // Work done by the last matches() call, in bitset word operations, so
    // tests and the fuzzer can bound it.
    uint64_t lastCost() const { return cost_; }

private:
    bool matchesPlain(std::string_view text) const;

    std::unique_ptr<Program> prog_;
    mutable uint64_t cost_ = 0;
    mutable std::vector<uint64_t> cur_, nxt_;  // state sets of the last match
};

}  // namespace dmbus::match
