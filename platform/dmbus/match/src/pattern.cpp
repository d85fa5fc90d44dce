// Pattern compilation and matching.
//
// A pattern becomes a Thompson automaton. Most of it is one *unit*, walked
// forward with the set of states reached so far: O(states) per text byte.
// A !( ) group matches a stretch of text that none of its alternatives
// matches, which a set of states cannot express, so each !( ) group gets a
// unit of its own that runs from every start position at once: a state's
// entry in such a unit is a bitset over start positions (a *context* per
// start), so a step costs O(states * text length / 64). A context that
// does not accept at a position lets the waiting threads of the enclosing
// unit go on there; which threads wait on which context is kept per context
// (a bitset over the enclosing unit's contexts). Contexts nobody waits on
// are dropped at once; a context whose threads all died keeps answering
// "not matched" for good and is folded into one bitset.
#include "pattern.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace dmbus::match {
namespace {

using CharSet = std::array<uint64_t, 4>;

void add(CharSet& s, unsigned c) { s[c >> 6] |= uint64_t(1) << (c & 63); }
bool has(const CharSet& s, unsigned c) { return (s[c >> 6] >> (c & 63)) & 1; }

CharSet allChars()
{
    CharSet s;
    s.fill(~uint64_t(0));
    return s;
}

bool isExt(char c) { return c == '?' || c == '*' || c == '+' || c == '@' || c == '!'; }

struct Item;
using Seq = std::vector<Item>;
struct Item {
    enum Kind { chars, star, never, group } kind = chars;
    CharSet set{};
    char op = 0;  // group: ? * + @ !
    std::vector<Seq> alts;
};

Item charsItem(CharSet s)
{
    Item i;
    i.set = s;
    return i;
}

Item literal(unsigned char c)
{
    CharSet s{};
    add(s, c);
    return charsItem(s);
}

// Character classes of the C locale.
bool addClass(CharSet& s, const std::string& name)
{
    static const std::pair<const char*, int (*)(int)> classes[] = {
        {"alnum", [](int c) { return int((c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z')); }},
        {"alpha", [](int c) { return int((c | 32) >= 'a' && (c | 32) <= 'z'); }},
        {"blank", [](int c) { return int(c == ' ' || c == '\t'); }},
        {"cntrl", [](int c) { return int(c < 32 || c == 127); }},
        {"digit", [](int c) { return int(c >= '0' && c <= '9'); }},
        {"graph", [](int c) { return int(c > 32 && c < 127); }},
        {"lower", [](int c) { return int(c >= 'a' && c <= 'z'); }},
        {"print", [](int c) { return int(c >= 32 && c < 127); }},
        {"punct", [](int c) { return int(c > 32 && c < 127 && !((c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z'))); }},
        {"space", [](int c) { return int(c == ' ' || (c >= 9 && c <= 13)); }},
        {"upper", [](int c) { return int(c >= 'A' && c <= 'Z'); }},
        {"xdigit", [](int c) { return int((c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'f')); }},
    };
    for (const auto& [n, f] : classes)
        if (name == n) {
            for (int c = 0; c < 128; ++c)
                if (f(c))
                    add(s, unsigned(c));
            return true;
        }
    return false;
}

// A bracket expression starting at p[i] == '['. Unterminated: the '['
// stands for itself. Malformed inside (an unknown class, a collating
// symbol of more than one character, a trailing escape): matches nothing.
struct Bracket {
    enum { ok, unterminated, broken } state = ok;
    CharSet set{};
    size_t end = 0;
};

Bracket parseBracket(std::string_view p, size_t i)
{
    Bracket b;
    auto at = [&](size_t k) -> unsigned { return k < p.size() ? (unsigned char) p[k] : 0u; };
    size_t q = i + 1;
    bool negate = false;
    if (at(q) == '!' || at(q) == '^') {
        negate = true;
        ++q;
    }
    // A collating symbol [.x.] at q ('[' already read): its character, or
    // -1 when it names more than one character or does not end.
    auto collating = [&](size_t& k) -> int {
        size_t start = k, len = 0;
        for (;;) {
            unsigned ch = at(++k);
            if (ch == '.' && at(k + 1) == ']') {
                k += 2;
                break;
            }
            if (ch == 0)
                return -1;
            ++len;
        }
        return len == 1 ? int(at(start + 1)) : -1;
    };
    // After a range's start cold and its '-': the range's end.
    // False with b.state set when the range cannot end.
    auto rangeTail = [&](unsigned cold) -> bool {
        unsigned cend = at(q++);
        if (cend == '\\')
            cend = at(q++);
        if (cend == 0) {
            b.state = Bracket::unterminated;  // the pattern ends inside it
            return false;
        }
        if (cend == '[' && at(q) == '.') {
            int e = collating(q);
            if (e < 0) {
                b.state = Bracket::broken;
                return false;
            }
            cend = unsigned(e);
        }
        for (unsigned x = cold; x <= cend; ++x)
            add(b.set, x);
        return true;
    };
    unsigned c = at(q++);
    for (;;) {
        bool normal = false;
        if (c == '\\') {
            if (at(q) == 0) {
                b.state = Bracket::broken;
                return b;
            }
            c = at(q++);
            normal = true;
        } else if (c == '[' && at(q) == ':') {
            size_t start = q;
            std::string name;
            bool isClass = true;
            for (;;) {
                if (name.size() == 256) {
                    b.state = Bracket::broken;
                    return b;
                }
                unsigned ch = at(++q);
                if (ch == ':' && at(q + 1) == ']') {
                    q += 2;
                    break;
                }
                if (ch < 'a' || ch >= 'z') {
                    q = start;
                    isClass = false;
                    break;
                }
                name += char(ch);
            }
            if (isClass) {
                if (!addClass(b.set, name)) {
                    b.state = Bracket::broken;
                    return b;
                }
                c = at(q++);
            } else {
                normal = true;
            }
        } else if (c == '[' && at(q) == '=') {
            size_t start = q;
            unsigned eq = at(++q);
            if (eq != 0 && at(q + 1) == '=' && at(q + 2) == ']') {
                q += 3;
                add(b.set, eq);
                c = at(q++);
            } else {
                q = start;
                normal = true;
            }
        } else if (c == 0) {
            b.state = Bracket::unterminated;
            return b;
        } else if (c == '[' && at(q) == '.') {
            int sym = collating(q);
            if (sym < 0) {
                b.state = Bracket::broken;
                return b;
            }
            // Here a '-' before ']' still counts as a range's start.
            if (!(at(q) == '-' && at(q + 1) != 0))
                add(b.set, unsigned(sym));
            c = at(q++);
            if (c == '-' && at(q) != ']') {
                if (!rangeTail(unsigned(sym)))
                    return b;
                c = at(q++);
            }
        } else {
            normal = true;
        }
        if (normal) {
            if (!(at(q) == '-' && at(q + 1) != 0 && at(q + 1) != ']'))
                add(b.set, c);
            unsigned cold = c;
            c = at(q++);
            if (c == '-' && at(q) != ']') {
                if (!rangeTail(cold))
                    return b;
                c = at(q++);
            }
        }
        if (c == ']')
            break;
    }
    if (negate)
        for (auto& w : b.set)
            w = ~w;
    b.end = q;
    return b;
}

// The alternatives of a group whose '(' is at p[open], found the way the
// shell finds them: brackets are skipped, nested groups counted, and a
// backslash does not protect '|' or ')'.
bool scanGroup(std::string_view p, size_t open, std::vector<std::string_view>& alts, size_t& end)
{
    int level = 0;
    size_t start = open + 1;
    for (size_t q = open + 1;; ++q) {
        if (q >= p.size())
            return false;
        char c = p[q];
        if (c == '[') {
            ++q;
            if (q < p.size() && (p[q] == '!' || p[q] == '^'))
                ++q;
            if (q < p.size() && p[q] == ']')
                ++q;
            while (q < p.size() && p[q] != ']')
                ++q;
            if (q >= p.size())
                return false;
        } else if (isExt(c) && q + 1 < p.size() && p[q + 1] == '(') {
            ++level;
        } else if (c == ')') {
            if (level-- == 0) {
                alts.push_back(p.substr(start, q - start));
                end = q + 1;
                return true;
            }
        } else if (c == '|' && level == 0) {
            alts.push_back(p.substr(start, q - start));
            start = q + 1;
        }
    }
}

// The pattern's items. Where it reads a character otherwise than written
// (an unended group or bracket as itself, a trailing backslash or a broken
// bracket as nothing), the first such reason goes to *why.
Seq parseSeq(std::string_view p, const char** why)
{
    auto note = [why](const char* reason) {
        if (!*why)
            *why = reason;
    };
    Seq out;
    size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        if (isExt(c) && i + 1 < p.size() && p[i + 1] == '(') {
            std::vector<std::string_view> alts;
            size_t end = 0;
            if (scanGroup(p, i + 1, alts, end)) {
                Item g;
                g.kind = Item::group;
                g.op = c;
                for (std::string_view a : alts)
                    g.alts.push_back(parseSeq(a, why));
                out.push_back(std::move(g));
                i = end;
                continue;
            }
            note("a group without its ')'");
        }
        if (c == '?') {
            out.push_back(charsItem(allChars()));
            ++i;
        } else if (c == '*') {
            Item s;
            s.kind = Item::star;
            out.push_back(s);
            ++i;
        } else if (c == '\\') {
            if (i + 1 < p.size()) {
                out.push_back(literal((unsigned char) p[i + 1]));
                i += 2;
            } else {
                note("a backslash at the end");
                Item n;
                n.kind = Item::never;
                out.push_back(n);
                ++i;
            }
        } else if (c == '[') {
            Bracket b = parseBracket(p, i);
            if (b.state == Bracket::unterminated) {
                note("a '[' without its ']'");
                out.push_back(literal('['));
                ++i;
            } else if (b.state == Bracket::broken) {
                note("a bracket expression that matches nothing");
                Item n;
                n.kind = Item::never;
                out.push_back(n);
                return out;  // nothing after it can be reached
            } else {
                // A reversed range ([z-a]) is well formed, yet nothing can match it.
                if (b.set == CharSet{})
                    note("a bracket expression that matches nothing");
                out.push_back(charsItem(b.set));
                i = b.end;
            }
        } else {
            out.push_back(literal((unsigned char) c));
            ++i;
        }
    }
    return out;
}

bool nullable(const Seq& s);

bool nullableAlts(const std::vector<Seq>& alts)
{
    return std::any_of(alts.begin(), alts.end(), [](const Seq& a) { return nullable(a); });
}

bool nullable(const Seq& s)
{
    for (const Item& i : s) {
        switch (i.kind) {
        case Item::chars:
        case Item::never:
            return false;
        case Item::star:
            break;
        case Item::group:
            if (i.op == '!' ? nullableAlts(i.alts) : (i.op == '@' || i.op == '+') && !nullableAlts(i.alts))
                return false;
            break;
        }
    }
    return true;
}

}  // namespace

struct Node {
    int set = -1;   // index into Program::sets: a byte in it leads to next
    int next = -1;
    std::vector<int> eps;
    int neg = -1;   // a !( ) group's unit entered here
};

struct Unit {
    int parent = -1;
    int depth = 0;
    int start = -1, accept = -1;
    std::vector<int> nodes;                // global ids
    std::vector<int> children;             // !( ) groups entered from this unit
    int cont = -1;                         // !( ) groups: where the enclosing unit resumes
    std::vector<std::vector<int>> order;   // strongly connected parts over eps, in topological order
};

struct Program {
    std::vector<Node> nodes;
    std::vector<int> nodeUnit, nodeLocal;
    std::vector<CharSet> sets;
    std::vector<Unit> units;
    std::vector<int> unitOrder;  // deepest first

    // Without !( ) groups: each node's closure over empty moves, so a step
    // costs the states reached, not the whole automaton.
    size_t words = 0;
    std::vector<uint64_t> closure;  // per node, `words` words

    void closeOver()
    {
        size_t n = nodes.size();
        words = (n + 63) / 64;
        closure.assign(n * words, 0);
        std::vector<int> stack;
        for (size_t v = 0; v < n; ++v) {
            uint64_t* c = closure.data() + v * words;
            stack.assign(1, int(v));
            c[v >> 6] |= uint64_t(1) << (v & 63);
            while (!stack.empty()) {
                int x = stack.back();
                stack.pop_back();
                for (int e : nodes[size_t(x)].eps)
                    if (!((c[size_t(e) >> 6] >> (e & 63)) & 1)) {
                        c[size_t(e) >> 6] |= uint64_t(1) << (e & 63);
                        stack.push_back(e);
                    }
            }
        }
    }

    int node(int unit)
    {
        nodes.emplace_back();
        nodeUnit.push_back(unit);
        nodeLocal.push_back(int(units[size_t(unit)].nodes.size()));
        units[size_t(unit)].nodes.push_back(int(nodes.size() - 1));
        return int(nodes.size() - 1);
    }
    int set(const CharSet& s)
    {
        for (size_t i = 0; i < sets.size(); ++i)
            if (sets[i] == s)
                return int(i);
        sets.push_back(s);
        return int(sets.size() - 1);
    }
    int newUnit(int parent)
    {
        Unit u;
        u.parent = parent;
        u.depth = parent < 0 ? 0 : units[size_t(parent)].depth + 1;
        units.push_back(std::move(u));
        int id = int(units.size() - 1);
        int s = node(id), a = node(id);
        units[size_t(id)].start = s;
        units[size_t(id)].accept = a;
        return id;
    }
    void eps(int from, int to) { nodes[size_t(from)].eps.push_back(to); }

    int compile(const Seq& seq, int unit, int from)
    {
        for (const Item& it : seq) {
            switch (it.kind) {
            case Item::chars: {
                int a = node(unit), b = node(unit);
                nodes[size_t(a)].set = set(it.set);
                nodes[size_t(a)].next = b;
                eps(from, a);
                from = b;
                break;
            }
            case Item::star: {
                int a = node(unit);
                nodes[size_t(a)].set = set(allChars());
                nodes[size_t(a)].next = a;
                eps(from, a);
                from = a;
                break;
            }
            case Item::never:
                from = node(unit);  // unreachable from here on
                break;
            case Item::group:
                if (it.op == '!') {
                    int g = newUnit(unit);
                    for (const Seq& alt : it.alts)
                        eps(compile(alt, g, units[size_t(g)].start), units[size_t(g)].accept);
                    int entry = node(unit), cont = node(unit);
                    nodes[size_t(entry)].neg = g;
                    units[size_t(g)].cont = cont;
                    units[size_t(unit)].children.push_back(g);
                    if (!nullableAlts(it.alts))
                        eps(entry, cont);  // the empty stretch is none of them
                    eps(from, entry);
                    from = cont;
                } else {
                    int entry = node(unit), exit = node(unit);
                    eps(from, entry);
                    for (const Seq& alt : it.alts)
                        eps(compile(alt, unit, entry), exit);
                    if (it.op == '?' || it.op == '*')
                        eps(entry, exit);
                    if (it.op == '*' || it.op == '+')
                        eps(exit, entry);
                    from = exit;
                }
                break;
            }
        }
        return from;
    }

    // Tarjan's algorithm over one unit's eps edges; it yields the parts in
    // reverse topological order.
    void orderUnit(Unit& u)
    {
        size_t n = u.nodes.size();
        std::vector<int> index(n, -1), low(n, 0);
        std::vector<bool> onStack(n, false);
        std::vector<int> stack;
        int counter = 0;
        std::function<void(int)> visit = [&](int v) {
            index[size_t(v)] = low[size_t(v)] = counter++;
            stack.push_back(v);
            onStack[size_t(v)] = true;
            for (int w : nodes[size_t(u.nodes[size_t(v)])].eps) {
                int lw = nodeLocal[size_t(w)];
                if (index[size_t(lw)] < 0) {
                    visit(lw);
                    low[size_t(v)] = std::min(low[size_t(v)], low[size_t(lw)]);
                } else if (onStack[size_t(lw)]) {
                    low[size_t(v)] = std::min(low[size_t(v)], index[size_t(lw)]);
                }
            }
            if (low[size_t(v)] == index[size_t(v)]) {
                std::vector<int> part;
                int w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    onStack[size_t(w)] = false;
                    part.push_back(w);
                } while (w != v);
                u.order.push_back(std::move(part));
            }
        };
        for (size_t v = 0; v < n; ++v)
            if (index[v] < 0)
                visit(int(v));
        std::reverse(u.order.begin(), u.order.end());
    }
};

namespace {

// The state of one unit during a match: per local node a bitset over the
// unit's contexts.
struct UnitRun {
    size_t words = 1;
    std::vector<uint64_t> cur, nxt;
    uint64_t* at(int local) { return cur.data() + size_t(local) * words; }
    // !( ) units: contexts somebody waits on; the ones among them that have
    // ended without a match at this position; the ones whose threads all
    // died; per waited context, which enclosing contexts wait on it
    // (nested units only: the top unit has one context).
    std::vector<uint64_t> waited, notMatched, deadWaiters;
    std::vector<std::vector<uint64_t>> waiters;
    std::vector<uint64_t> entering;  // enclosing contexts entering at this position
};

bool any(const uint64_t* w, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (w[i])
            return true;
    return false;
}

void orInto(uint64_t* dst, const uint64_t* src, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        dst[i] |= src[i];
}

}  // namespace

Pattern::Pattern() = default;
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

size_t literalPrefixLength(std::string_view pattern)
{
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '?' || c == '*' || c == '[' || c == '\\' || (isExt(c) && i + 1 < pattern.size() && pattern[i + 1] == '('))
            return i;
    }
    return pattern.size();
}

const char* malformed(std::string_view pattern)
{
    if (pattern.size() > kMaxPatternLength)
        return "more than 256 bytes";
    if (pattern.find('\0') != std::string_view::npos)
        return "a NUL byte";
    const char* why = nullptr;
    parseSeq(pattern, &why);
    return why;
}

bool Pattern::compile(std::string_view pattern)
{
    prog_.reset();
    if (pattern.size() > kMaxPatternLength || pattern.find('\0') != std::string_view::npos)
        return false;
    auto p = std::make_unique<Program>();
    int top = p->newUnit(-1);
    const char* why = nullptr;
    int end = p->compile(parseSeq(pattern, &why), top, p->units[0].start);
    p->eps(end, p->units[0].accept);
    for (Unit& u : p->units)
        p->orderUnit(u);
    for (size_t i = 0; i < p->units.size(); ++i)
        p->unitOrder.push_back(int(i));
    std::stable_sort(p->unitOrder.begin(), p->unitOrder.end(),
                     [&](int a, int b) { return p->units[size_t(a)].depth > p->units[size_t(b)].depth; });
    if (p->units.size() == 1)
        p->closeOver();
    prog_ = std::move(p);
    return true;
}

bool Pattern::matchesPlain(std::string_view text) const
{
    const Program& P = *prog_;
    const size_t W = P.words;
    cur_.assign(P.closure.begin() + long(size_t(P.units[0].start) * W),
                P.closure.begin() + long(size_t(P.units[0].start) * W + W));
    for (unsigned char c : text) {
        nxt_.assign(W, 0);
        bool moved = false;
        for (size_t w = 0; w < W; ++w) {
            uint64_t bits = cur_[w];
            cost_ += 1;
            while (bits) {
                size_t x = w * 64 + size_t(__builtin_ctzll(bits));
                bits &= bits - 1;
                const Node& nd = P.nodes[x];
                if (nd.set < 0 || !has(P.sets[size_t(nd.set)], c))
                    continue;
                orInto(nxt_.data(), P.closure.data() + size_t(nd.next) * W, W);
                cost_ += W;
                moved = true;
            }
        }
        if (!moved)
            return false;
        cur_.swap(nxt_);
    }
    size_t a = size_t(P.units[0].accept);
    return (cur_[a >> 6] >> (a & 63)) & 1;
}

bool Pattern::matches(std::string_view text) const
{
    cost_ = 0;
    if (!prog_)
        return false;
    const Program& P = *prog_;
    if (P.units.size() == 1)
        return matchesPlain(text);
    const size_t n = text.size();
    const size_t ctxWords = (n + 1 + 63) / 64;
    std::vector<UnitRun> runs(P.units.size());
    for (size_t u = 0; u < P.units.size(); ++u) {
        UnitRun& r = runs[u];
        r.words = u == 0 ? 1 : ctxWords;
        r.cur.assign(P.units[u].nodes.size() * r.words, 0);
        r.nxt = r.cur;
        if (u != 0) {
            size_t pw = runs[size_t(P.units[u].parent)].words;
            r.waited.assign(ctxWords, 0);
            r.notMatched.assign(ctxWords, 0);
            r.deadWaiters.assign(pw, 0);
            r.entering.assign(pw, 0);
            if (P.units[u].parent != 0)
                r.waiters.resize(n + 1);
        }
    }
    std::vector<uint64_t> scratch(ctxWords);

    for (size_t k = 0;; ++k) {
        const uint64_t kBit = uint64_t(1) << (k & 63);
        for (int ui : P.unitOrder) {
            const Unit& U = P.units[size_t(ui)];
            UnitRun& R = runs[size_t(ui)];
            const size_t W = R.words;
            if (ui != 0)
                R.at(P.nodeLocal[size_t(U.start)])[k >> 6] |= kBit;
            else if (k == 0)
                R.at(P.nodeLocal[size_t(U.start)])[0] |= 1;
            // Threads waiting on a !( ) group resume where one of its
            // earlier contexts has ended without a match.
            for (int g : U.children) {
                UnitRun& G = runs[size_t(g)];
                uint64_t* cont = R.at(P.nodeLocal[size_t(P.units[size_t(g)].cont)]);
                orInto(cont, G.deadWaiters.data(), W);
                for (size_t w = 0; w < ctxWords; ++w) {
                    uint64_t bits = G.notMatched[w];
                    cost_ += 1;
                    if (ui == 0) {
                        if (bits)
                            cont[0] |= 1;
                        continue;
                    }
                    while (bits) {
                        size_t j = w * 64 + size_t(__builtin_ctzll(bits));
                        bits &= bits - 1;
                        orInto(cont, G.waiters[j].data(), W);
                        cost_ += W;
                    }
                }
            }
            // Empty moves, one strongly connected part at a time.
            for (const auto& part : U.order) {
                if (part.size() > 1) {
                    std::fill(scratch.begin(), scratch.begin() + long(W), 0);
                    for (int l : part)
                        orInto(scratch.data(), R.at(l), W);
                    for (int l : part)
                        std::copy(scratch.begin(), scratch.begin() + long(W), R.at(l));
                    cost_ += 2 * part.size() * W;
                }
                for (int l : part) {
                    const Node& nd = P.nodes[size_t(U.nodes[size_t(l)])];
                    const uint64_t* bits = R.at(l);
                    if (nd.neg >= 0)
                        orInto(runs[size_t(nd.neg)].entering.data(), bits, W);
                    for (int e : nd.eps)
                        orInto(R.at(P.nodeLocal[size_t(e)]), bits, W);
                    cost_ += (nd.eps.size() + 1) * W;
                }
            }
            if (ui != 0) {
                // Earlier waited contexts that do not accept here.
                const uint64_t* acc = R.at(P.nodeLocal[size_t(U.accept)]);
                for (size_t w = 0; w < ctxWords; ++w)
                    R.notMatched[w] = R.waited[w] & ~acc[w];
                cost_ += ctxWords;
            }
        }
        // Contexts started here: kept if somebody entered them, else dropped.
        for (size_t ui = 1; ui < P.units.size(); ++ui) {
            const Unit& U = P.units[ui];
            UnitRun& R = runs[ui];
            if (any(R.entering.data(), R.entering.size())) {
                R.waited[k >> 6] |= kBit;
                if (U.parent != 0)
                    R.waiters[k] = R.entering;
            } else {
                for (size_t l = 0; l < U.nodes.size(); ++l)
                    R.at(int(l))[k >> 6] &= ~kBit;
            }
            std::fill(R.entering.begin(), R.entering.end(), 0);
        }
        if (k == n)
            return runs[0].at(P.nodeLocal[size_t(P.units[0].accept)])[0] & 1;
        // One byte.
        const unsigned c = (unsigned char) text[k];
        for (size_t ui = 0; ui < P.units.size(); ++ui) {
            const Unit& U = P.units[ui];
            UnitRun& R = runs[ui];
            std::fill(R.nxt.begin(), R.nxt.end(), 0);
            for (size_t l = 0; l < U.nodes.size(); ++l) {
                const Node& nd = P.nodes[size_t(U.nodes[l])];
                if (nd.set < 0 || !has(P.sets[size_t(nd.set)], c))
                    continue;
                orInto(R.nxt.data() + size_t(P.nodeLocal[size_t(nd.next)]) * R.words, R.at(int(l)), R.words);
            }
            cost_ += U.nodes.size() * R.words;
            R.cur.swap(R.nxt);
        }
        // A context with no thread left, neither its own nor one waiting on
        // a nested group, never matches again: its waiters resume at every
        // later position. Inner groups first, as outer ones wait on them.
        bool alive = false;
        for (int ui : P.unitOrder) {
            const Unit& U = P.units[size_t(ui)];
            UnitRun& R = runs[size_t(ui)];
            const size_t W = R.words;
            std::fill(scratch.begin(), scratch.begin() + long(W), 0);
            for (size_t l = 0; l < U.nodes.size(); ++l)
                orInto(scratch.data(), R.at(int(l)), W);
            for (int g : U.children) {
                const UnitRun& G = runs[size_t(g)];
                orInto(scratch.data(), G.deadWaiters.data(), W);
                for (size_t w = 0; w < ctxWords; ++w) {
                    uint64_t bits = G.waited[w];
                    if (ui == 0) {
                        if (bits)
                            scratch[0] |= 1;
                        continue;
                    }
                    while (bits) {
                        size_t j = w * 64 + size_t(__builtin_ctzll(bits));
                        bits &= bits - 1;
                        orInto(scratch.data(), G.waiters[j].data(), W);
                    }
                }
                cost_ += ctxWords * W;
            }
            cost_ += U.nodes.size() * W;
            if (ui == 0) {
                alive = scratch[0] & 1;
                continue;
            }
            for (size_t w = 0; w < ctxWords; ++w) {
                uint64_t dead = R.waited[w] & ~scratch[w];
                R.waited[w] &= ~dead;
                while (dead) {
                    size_t j = w * 64 + size_t(__builtin_ctzll(dead));
                    dead &= dead - 1;
                    if (U.parent == 0) {
                        R.deadWaiters[0] |= 1;
                    } else {
                        orInto(R.deadWaiters.data(), R.waiters[j].data(), R.deadWaiters.size());
                        std::vector<uint64_t>().swap(R.waiters[j]);
                    }
                }
            }
        }
        if (!alive)
            return false;
    }
}

}  // namespace dmbus::match
