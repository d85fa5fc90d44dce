// Definition files: lines into tokens, tokens into blocks, includes inlined.
#include "odl_ast.h"
#include "odl_open.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

// The keyword a statement starts with (its static spelling), or NULL. One
// that starts with none is refused on its own line: read on, a misspelled
// block keyword would only show at a later "end".
const char* keyword(const Token& first)
{
    static const char* const keywords[] = {"object", "template", "instance", "function", "end",
                                           "include", "plugin", "param", "set", "arg", "on",
                                           "grant", "revoke", "complete"};
    if (first.quoted)
        return nullptr;
    for (const char* kw : keywords) {
        if (first.view() == kw)
            return kw;
    }
    return nullptr;
}

bool isBlock(std::string_view kw)
{
    return kw == "object" || kw == "template" || kw == "instance" || kw == "function";
}

// The line at `at`, up to its '\n'.
std::string_view lineAt(const char* at)
{
    // Every text ends in '\n'; a comment may hold NUL bytes.
    return std::string_view(at, static_cast<size_t>(static_cast<const char*>(rawmemchr(at, '\n')) - at));
}

// Two passes over the same texts: the first reads the files (includes where
// they stand), judges every line and counts the statements; the second,
// which finds nothing left to refuse, makes the statements in a list of
// that size. No list grows while a load runs: a load holds its files and a
// record of a few bytes per statement (see Stmt).
struct Parser {
    Document& doc;
    Error& err;
    bool build = false;
    size_t statements = 0; // counted by the first pass
    size_t nextText = 1;   // the text the second pass's next include takes
    std::string text{};    // the current line's words
    std::vector<std::pair<size_t, Token>> words{};

    struct Open {
        size_t at; // in stmts (second pass)
        uint32_t line, col;
        const char* kw;
    };

    Token word(size_t i) const
    {
        Token t = words[i].second;
        t.text = text.data() + words[i].first;
        return t;
    }

    bool include(const std::string& name, int line, const Token& path, int nesting, int depth);
    bool file(size_t t, int nesting, int depth);
};

bool Parser::include(const std::string& name, int line, const Token& pathTok, int nesting, int depth)
{
    if (build) {
        const size_t at = doc.stmts.size() - 1;
        if (!file(nextText++, nesting, depth + 1))
            return false;
        doc.stmts[at].skip = static_cast<uint32_t>(doc.stmts.size() - at);
        doc.runs.emplace_back(doc.stmts.size(), &name);
        return true;
    }
    auto refuse = [&](int col, std::string why) {
        err = Error{name, line, col, std::move(why)};
        return false;
    };
    if (words.size() != 2 || !pathTok.quoted)
        return refuse(static_cast<int>(words[0].second.col), "include needs one quoted file name");
    const int col = static_cast<int>(pathTok.col);
    if (!within(Limit::includes, static_cast<uint64_t>(depth) + 1, doc.limits))
        return refuse(col, "includes nested deeper than the limit of " + limitText(Limit::includes, doc.limits));
    std::string path(pathTok.view());
    if (path.empty() || path[0] != '/')
        path = dirOf(name) + "/" + path;
    if (!within(Limit::files, uint64_t(doc.opened) + 1, doc.limits))
        return refuse(col, moreFiles(doc));
    std::string in, why;
    switch (readDefinitionFile(path, doc.limits, doc.bytes, in, why, doc.dir)) {
    case ReadStatus::read:
        break;
    case ReadStatus::tooLarge:
        return refuse(col, tooLarge(path, doc));
    case ReadStatus::refused:
        return refuse(col, why);
    }
    doc.opened++;
    doc.bytes += in.size();
    if (in.empty() || in.back() != '\n')
        in += '\n';
    doc.texts.push_back(Text{std::move(in), doc.name(path)});
    return file(doc.texts.size() - 1, nesting, depth + 1);
}

bool Parser::file(size_t t, int nesting, int depth)
{
    const std::string& name = *doc.texts[t].name;
    const std::string_view in = doc.texts[t].bytes;
    if (build)
        doc.runs.emplace_back(doc.stmts.size(), &name);
    std::vector<Open> open; // blocks not yet ended
    int line = 0;
    for (size_t pos = 0; pos < in.size();) {
        if (build && in[pos] == '\n') {
            // The second pass steps over an empty line without looking for its end.
            ++pos;
            ++line;
            continue;
        }
        const size_t nl = in.find('\n', pos);
        const std::string_view lineText = in.substr(pos, nl - pos);
        const char* at = in.data() + pos;
        pos = nl + 1;
        ++line;
        if (!build && !within(Limit::line, lineText.size(), doc.limits)) {
            err = Error{name, line, 1, "line longer than the limit of " + limitText(Limit::line, doc.limits)};
            return false;
        }
        // A blank or comment line holds no statement.
        size_t start = 0;
        while (start < lineText.size() && isBlank(lineText[start]))
            ++start;
        if (start == lineText.size() || lineText[start] == '#')
            continue;
        Token first;
        if (build) {
            // The first pass judged the line: it starts with a bare keyword.
            size_t end = start;
            while (end < lineText.size() && !isBlank(lineText[end]))
                ++end;
            first.text = lineText.data() + start;
            first.size = static_cast<uint32_t>(end - start);
            first.col = static_cast<uint32_t>(start) + 1;
        } else {
            Lexer lex{name, line, err, text, words};
            if (!lex.tokens(lineText))
                return false;
            first = word(0);
        }
        const char* kw = keyword(first);
        if (!kw) {
            err = Error{name, line, static_cast<int>(first.col),
                        first.quoted ? "expected a keyword" : "unknown keyword " + std::string(first.view())};
            return false;
        }
        if (std::strcmp(kw, "end") == 0) {
            if (!build && words.size() != 1) {
                err = Error{name, line, static_cast<int>(words[1].second.col), "nothing may follow end"};
                return false;
            }
            if (open.empty()) {
                err = Error{name, line, static_cast<int>(first.col), "end without an open block"};
                return false;
            }
            if (build)
                doc.stmts[open.back().at].skip = static_cast<uint32_t>(doc.stmts.size() - open.back().at);
            open.pop_back();
            continue;
        }
        const bool block = isBlock(kw);
        if (block && !within(Limit::nesting, static_cast<uint64_t>(nesting) + open.size() + 1, doc.limits)) {
            err = Error{name, line, static_cast<int>(first.col),
                        "blocks nested deeper than the limit of " + limitText(Limit::nesting, doc.limits)};
            return false;
        }
        if (build)
            doc.stmts.push_back(Stmt{at, static_cast<uint32_t>(line), 1});
        else
            statements++;
        if (std::strcmp(kw, "include") == 0) {
            const Token path = !build && words.size() > 1 ? word(1) : first;
            if (!include(name, line, path, nesting + static_cast<int>(open.size()), depth))
                return false;
            continue;
        }
        if (block)
            open.push_back(Open{build ? doc.stmts.size() - 1 : 0, static_cast<uint32_t>(line), first.col, kw});
    }
    if (!open.empty()) {
        const Open& o = open.back();
        err = Error{name, static_cast<int>(o.line), static_cast<int>(o.col), std::string(o.kw) + " without end"};
        return false;
    }
    return true;
}

} // namespace

constinit thread_local LexedLine* lexed = nullptr;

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

std::span<const Token> Stmt::lexAgain() const
{
    // The first pass judged this line: it lexes again without fault.
    if (!lexed)
        lexed = new LexedLine;
    LexedLine& w = *lexed;
    w.at = nullptr;
    static const std::string none;
    Error ignored;
    Lexer lex{none, 0, ignored, w.text, w.words};
    const bool ok = lex.tokens(lineAt(at));
    w.toks.clear();
    for (auto& [off, t] : w.words) {
        w.toks.push_back(t);
        w.toks.back().text = w.text.data() + off;
    }
    if (ok)
        w.at = at;
    return w.toks;
}

bool Stmt::keywordIs(std::string_view kw) const
{
    // A statement's line starts with a bare keyword (the parser judged it).
    const char* p = at;
    while (isBlank(*p))
        ++p;
    return std::strncmp(p, kw.data(), kw.size()) == 0 && (isBlank(p[kw.size()]) || p[kw.size()] == '\n');
}

Document::~Document()
{
    delete lexed;
    lexed = nullptr;
}

const std::string& Document::fileOf(const Stmt& s) const
{
    const size_t i = static_cast<size_t>(&s - stmts.data());
    auto it = std::upper_bound(runs.begin(), runs.end(), i,
                               [](size_t v, const std::pair<size_t, const std::string*>& r) { return v < r.first; });
    return *std::prev(it)->second;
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
    if (text.empty() || text.back() != '\n')
        text += '\n';
    doc.texts.push_back(Text{std::move(text), doc.name(path)});
    Parser parser{doc, err};
    if (!parser.file(0, 0, 0))
        return false;
    doc.stmts.reserve(parser.statements);
    parser.build = true;
    return parser.file(0, 0, 0);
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
