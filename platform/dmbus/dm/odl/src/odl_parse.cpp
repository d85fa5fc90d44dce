// Definition files: lines into tokens, tokens into blocks, includes inlined.
#include "odl_ast.h"
#include "odl_open.h"

#include <algorithm>
#include <cstdio>

namespace odl {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The words of one line, decoded into a buffer reused line after line,
// each followed by a NUL.
struct Lexer {
    const std::string& file;
    int line;
    Error& err;
    std::string& text;
    std::vector<std::pair<size_t, Token>>& words; // offset in text, token

    bool fail(int col, std::string msg)
    {
        err = Error{file, line, col, std::move(msg)};
        return false;
    }

    // The quoted literal starting at in[i] == '"'; i ends after the quote.
    bool literal(std::string_view in, size_t& i)
    {
        const int start = static_cast<int>(i) + 1;
        static constexpr std::string_view special("\"\\\0", 3);
        for (++i; i < in.size(); ++i) {
            // Plain bytes up to the next quote, escape or NUL, at once.
            const size_t stop = std::min(in.find_first_of(special, i), in.size());
            text.append(in.substr(i, stop - i));
            i = stop;
            if (i == in.size())
                break;
            if (in[i] == '"') {
                ++i;
                return true;
            }
            if (in[i] == '\0')
                return fail(static_cast<int>(i) + 1, "a string cannot hold a NUL byte");
            if (++i >= in.size())
                break;
            switch (in[i]) {
            case '"': text += '"'; break;
            case '\\': text += '\\'; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            case 'x': {
                int hi = i + 1 < in.size() ? hexDigit(in[i + 1]) : -1;
                int lo = i + 2 < in.size() ? hexDigit(in[i + 2]) : -1;
                if (hi < 0 || lo < 0)
                    return fail(static_cast<int>(i), "\\x needs two hex digits");
                if (hi == 0 && lo == 0)
                    return fail(static_cast<int>(i), "a string cannot hold a NUL byte");
                text += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                return fail(static_cast<int>(i), "unknown escape \\" + std::string(1, in[i]));
            }
        }
        return fail(start, "unterminated string");
    }

    bool tokens(std::string_view in)
    {
        text.clear();
        words.clear();
        size_t i = 0;
        while (i < in.size()) {
            if (isBlank(in[i])) {
                ++i;
                continue;
            }
            if (in[i] == '#')
                break;
            Token t;
            t.col = static_cast<uint32_t>(i) + 1;
            const size_t at = text.size();
            if (in[i] == '"') {
                t.quoted = 1;
                if (!literal(in, i))
                    return false;
                if (i < in.size() && !isBlank(in[i]) && in[i] != '#')
                    return fail(static_cast<int>(i) + 1, "expected a blank after the closing quote");
            } else {
                const size_t from = i;
                while (i < in.size() && !isBlank(in[i])) {
                    if (in[i] == '"')
                        return fail(static_cast<int>(i) + 1, "a quote inside a word");
                    if (in[i] == '\0')
                        return fail(static_cast<int>(i) + 1, "a word cannot hold a NUL byte");
                    ++i;
                }
                text.append(in.substr(from, i - from));
            }
            t.size = static_cast<uint32_t>(text.size() - at);
            text += '\0';
            words.emplace_back(at, t);
        }
        return true;
    }
};

std::string moreFiles(const Document& doc)
{
    return "the load opens more files than its limit of " + limitText(Limit::files, doc.limits);
}

std::string tooLarge(const std::string& path, const Document& doc)
{
    return path + " takes the load past its limit of " + limitText(Limit::bytes, doc.limits);
}

bool isBlock(const Stmt& s)
{
    return s.is(0, "object") || s.is(0, "template") || s.is(0, "instance") || s.is(0, "function");
}

// A statement that starts with no keyword is refused on its own line: read
// on, a misspelled block keyword would only show at a later "end".
bool isKeyword(const Stmt& s)
{
    static const char* const keywords[] = {"object", "template", "instance", "function", "end",
                                           "include", "plugin", "param", "set", "arg", "on",
                                           "grant", "revoke", "complete"};
    for (const char* kw : keywords) {
        if (s.is(0, kw))
            return true;
    }
    return false;
}

struct Parser {
    Document& doc;
    Error& err;
    std::string text;                              // the current line's words
    std::vector<std::pair<size_t, Token>> words;

    std::vector<Token> scratch;

    // The line just lexed, its words still in the buffers.
    std::span<const Token> view()
    {
        scratch.clear();
        for (auto& [at, t] : words) {
            scratch.push_back(t);
            scratch.back().text = text.data() + at;
        }
        return scratch;
    }

    // The same words, copied into the document's store to stay.
    std::span<const Token> keep()
    {
        char* chars = static_cast<char*>(doc.store.take(text.size(), 1));
        std::copy(text.begin(), text.end(), chars);
        auto* toks = static_cast<Token*>(doc.store.take(words.size() * sizeof(Token), alignof(Token)));
        for (size_t i = 0; i < words.size(); ++i) {
            toks[i] = words[i].second;
            toks[i].text = chars + words[i].first;
        }
        return {toks, words.size()};
    }

    bool include(size_t at, int nesting, int depth);
    bool file(std::string_view in, const std::string* name, int nesting, int depth);
};

bool Parser::include(size_t at, int nesting, int depth)
{
    const Stmt& s = doc.stmts[at];
    if (s.toks.size() != 2 || !s.toks[1].quoted) {
        err = Error{*s.file, static_cast<int>(s.line), static_cast<int>(s.toks[0].col), "include needs one quoted file name"};
        return false;
    }
    if (!within(Limit::includes, static_cast<uint64_t>(depth) + 1, doc.limits)) {
        err = Error{*s.file, static_cast<int>(s.line), static_cast<int>(s.toks[1].col),
                    "includes nested deeper than the limit of " + limitText(Limit::includes, doc.limits)};
        return false;
    }
    std::string path = s.text(1);
    if (path.empty() || path[0] != '/')
        path = dirOf(*s.file) + "/" + path;
    auto refuse = [&](std::string why) {
        const Stmt& again = doc.stmts[at];
        err = Error{*again.file, static_cast<int>(again.line), static_cast<int>(again.toks[1].col), std::move(why)};
        return false;
    };
    if (!within(Limit::files, uint64_t(doc.opened) + 1, doc.limits))
        return refuse(moreFiles(doc));
    std::string in, why;
    switch (readDefinitionFile(path, doc.limits, doc.bytes, in, why, doc.dir)) {
    case ReadStatus::read:
        break;
    case ReadStatus::tooLarge:
        return refuse(tooLarge(path, doc));
    case ReadStatus::refused:
        return refuse(why);
    }
    doc.opened++;
    doc.bytes += in.size();
    if (!file(in, doc.name(path), nesting, depth + 1))
        return false;
    doc.stmts[at].skip = static_cast<uint32_t>(doc.stmts.size() - at);
    return true;
}

bool Parser::file(std::string_view in, const std::string* name, int nesting, int depth)
{
    // A statement per line at most: room made at once for a large file, but
    // never to the exact size, so that many includes still cost linear time.
    const size_t want = doc.stmts.size() + static_cast<size_t>(std::count(in.begin(), in.end(), '\n')) + 1;
    if (want > doc.stmts.capacity())
        doc.stmts.reserve(std::max(want, doc.stmts.capacity() * 2));
    std::vector<size_t> open; // blocks not yet ended
    int line = 0;
    size_t pos = 0;
    while (pos <= in.size()) {
        size_t nl = in.find('\n', pos);
        std::string_view lineText = in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? in.size() + 1 : nl + 1;
        ++line;
        if (!within(Limit::line, lineText.size(), doc.limits)) {
            err = Error{*name, line, 1, "line longer than the limit of " + limitText(Limit::line, doc.limits)};
            return false;
        }
        Lexer lex{*name, line, err, text, words};
        if (!lex.tokens(lineText))
            return false;
        if (words.empty())
            continue;
        Stmt s;
        s.file = name;
        s.line = static_cast<uint32_t>(line);
        s.toks = view();
        if (!isKeyword(s)) {
            err = Error{*name, line, static_cast<int>(s.toks[0].col),
                        s.toks[0].quoted ? "expected a keyword" : "unknown keyword " + s.text(0)};
            return false;
        }
        if (s.is(0, "end")) {
            if (s.toks.size() != 1) {
                err = Error{*name, line, static_cast<int>(s.toks[1].col), "nothing may follow end"};
                return false;
            }
            if (open.empty()) {
                err = Error{*name, line, static_cast<int>(s.toks[0].col), "end without an open block"};
                return false;
            }
            doc.stmts[open.back()].skip = static_cast<uint32_t>(doc.stmts.size() - open.back());
            open.pop_back();
            continue;
        }
        const bool block = isBlock(s);
        if (block && !within(Limit::nesting, static_cast<uint64_t>(nesting) + open.size() + 1, doc.limits)) {
            err = Error{*name, line, static_cast<int>(s.toks[0].col),
                        "blocks nested deeper than the limit of " + limitText(Limit::nesting, doc.limits)};
            return false;
        }
        s.toks = keep();
        doc.stmts.push_back(s);
        if (s.is(0, "include")) {
            if (!include(doc.stmts.size() - 1, nesting + static_cast<int>(open.size()), depth))
                return false;
            continue;
        }
        if (block)
            open.push_back(doc.stmts.size() - 1);
    }
    if (!open.empty()) {
        const Stmt& s = doc.stmts[open.back()];
        err = Error{*name, static_cast<int>(s.line), static_cast<int>(s.toks[0].col), s.text(0) + " without end"};
        return false;
    }
    return true;
}

} // namespace

std::string Error::text() const
{
    // A file that could not be read has no place in it: its reason names it.
    if (line == 0)
        return msg;
    return file + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " + msg;
}

std::string dirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

void* Store::take(size_t size, size_t align)
{
    size_t pad = reinterpret_cast<uintptr_t>(at_) % align ? align - reinterpret_cast<uintptr_t>(at_) % align : 0;
    if (pad + size > left_) {
        const size_t block = std::max<size_t>(size + align, size_t(64) << 10);
        blocks_.push_back(std::make_unique<char[]>(block));
        at_ = blocks_.back().get();
        left_ = block;
        pad = reinterpret_cast<uintptr_t>(at_) % align ? align - reinterpret_cast<uintptr_t>(at_) % align : 0;
    }
    void* p = at_ + pad;
    at_ += pad + size;
    left_ -= pad + size;
    return p;
}

const std::string* Document::name(const std::string& path)
{
    auto it = names.find(path);
    if (it != names.end())
        return it->second;
    files.push_back(path);
    names.emplace(path, &files.back());
    return &files.back();
}

bool parseText(std::string_view text, const std::string& name, Document& doc, Error& err)
{
    Parser parser{doc, err, {}, {}, {}};
    return parser.file(text, doc.name(name), 0, 0);
}

bool parseFile(const std::string& path, Document& doc, Error& err)
{
    std::string text, why;
    if (!within(Limit::files, uint64_t(doc.opened) + 1, doc.limits)) {
        err = Error{path, 1, 1, moreFiles(doc)};
        return false;
    }
    switch (readDefinitionFile(path, doc.limits, doc.bytes, text, why, doc.dir)) {
    case ReadStatus::read:
        break;
    case ReadStatus::tooLarge:
        // Too large is the file as a whole: named at its first line.
        err = Error{path, 1, 1, tooLarge(path, doc)};
        return false;
    case ReadStatus::refused:
        err = Error{path, 0, 0, why};
        return false;
    }
    doc.opened++;
    doc.bytes += text.size();
    return parseText(text, path, doc, err);
}

std::string quote(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    size_t plain = 0; // where the bytes written as they are start
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            continue;
        out.append(bytes.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        }
    }
    out.append(bytes.substr(plain));
    return out += '"';
}

std::string nameToken(std::string_view name)
{
    bool plain = !name.empty();
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        plain = plain && ok;
    }
    return plain ? std::string(name) : quote(name);
}

} // namespace odl
