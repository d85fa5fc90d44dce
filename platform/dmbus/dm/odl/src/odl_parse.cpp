// Definition files: lines into tokens, tokens into blocks, includes inlined.
#include "odl_ast.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace odl {

namespace {

constexpr int maxNesting = 64;
constexpr int maxIncludeDepth = 8;

// A definition may name code to load and sets account data, and saved ones
// live in shared directories: a file that someone else could have written is
// refused.
bool readTrusted(const std::string& path, std::string& out, std::string& why)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot read " + path;
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        why = "not a regular file: " + path;
    } else if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & S_IWOTH)) {
        why = "refusing " + path + ": owned by another user or writable by others";
        ok = false;
    }
    char buf[65536];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = "read error on " + path;
            ok = false;
        }
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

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

struct Lexer {
    const std::string& file;
    int line;
    Error& err;

    bool fail(int col, std::string msg)
    {
        err = Error{file, line, col, std::move(msg)};
        return false;
    }

    // The quoted literal starting at text[i] == '"'; i ends after the quote.
    bool literal(std::string_view text, size_t& i, std::string& out)
    {
        const int start = static_cast<int>(i) + 1;
        for (++i; i < text.size(); ++i) {
            char c = text[i];
            if (c == '"') {
                ++i;
                return true;
            }
            if (c == '\0')
                return fail(static_cast<int>(i) + 1, "a string cannot hold a NUL byte");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (++i >= text.size())
                break;
            switch (text[i]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'x': {
                int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
                int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
                if (hi < 0 || lo < 0)
                    return fail(static_cast<int>(i), "\\x needs two hex digits");
                if (hi == 0 && lo == 0)
                    return fail(static_cast<int>(i), "a string cannot hold a NUL byte");
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                return fail(static_cast<int>(i), "unknown escape \\" + std::string(1, text[i]));
            }
        }
        return fail(start, "unterminated string");
    }

    bool tokens(std::string_view text, std::vector<Token>& out)
    {
        size_t i = 0;
        while (i < text.size()) {
            if (isBlank(text[i])) {
                ++i;
                continue;
            }
            if (text[i] == '#')
                break;
            Token t;
            t.col = static_cast<int>(i) + 1;
            if (text[i] == '"') {
                t.quoted = true;
                if (!literal(text, i, t.text))
                    return false;
                if (i < text.size() && !isBlank(text[i]) && text[i] != '#')
                    return fail(static_cast<int>(i) + 1, "expected a blank after the closing quote");
            } else {
                while (i < text.size() && !isBlank(text[i])) {
                    if (text[i] == '"')
                        return fail(static_cast<int>(i) + 1, "a quote inside a word");
                    if (text[i] == '\0')
                        return fail(static_cast<int>(i) + 1, "a word cannot hold a NUL byte");
                    t.text += text[i++];
                }
            }
            out.push_back(std::move(t));
        }
        return true;
    }
};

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

bool parseInto(std::string_view text, const std::string* name, Document& doc, std::vector<Stmt>& top, int depth,
               Error& err);

bool includeFile(const Stmt& s, Document& doc, Stmt& into, int depth, Error& err)
{
    if (s.toks.size() != 2 || !s.toks[1].quoted) {
        err = Error{*s.file, s.line, s.toks[0].col, "include needs one quoted file name"};
        return false;
    }
    if (depth >= maxIncludeDepth) {
        err = Error{*s.file, s.line, s.toks[1].col, "includes nested too deep"};
        return false;
    }
    std::string path = s.word(1);
    if (path.empty() || path[0] != '/')
        path = dirOf(*s.file) + "/" + path;
    std::string text, why;
    if (!readTrusted(path, text, why)) {
        err = Error{*s.file, s.line, s.toks[1].col, why};
        return false;
    }
    doc.files.push_back(path);
    return parseInto(text, &doc.files.back(), doc, into.body, depth + 1, err);
}

bool parseInto(std::string_view text, const std::string* name, Document& doc, std::vector<Stmt>& top, int depth,
               Error& err)
{
    std::vector<Stmt*> open; // blocks not yet ended
    int line = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view lineText = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++line;
        Stmt s;
        s.file = name;
        s.line = line;
        Lexer lex{*name, line, err};
        if (!lex.tokens(lineText, s.toks))
            return false;
        if (s.toks.empty())
            continue;
        if (!isKeyword(s)) {
            err = Error{*name, line, s.toks[0].col,
                        s.toks[0].quoted ? "expected a keyword" : "unknown keyword " + s.word(0)};
            return false;
        }
        std::vector<Stmt>& into = open.empty() ? top : open.back()->body;
        if (s.is(0, "end")) {
            if (s.toks.size() != 1) {
                err = Error{*name, line, s.toks[1].col, "nothing may follow end"};
                return false;
            }
            if (open.empty()) {
                err = Error{*name, line, s.toks[0].col, "end without an open block"};
                return false;
            }
            open.pop_back();
            continue;
        }
        if (s.is(0, "include")) {
            into.push_back(std::move(s));
            if (!includeFile(into.back(), doc, into.back(), depth, err))
                return false;
            continue;
        }
        const bool block = isBlock(s);
        into.push_back(std::move(s));
        if (block) {
            if (open.size() >= maxNesting) {
                err = Error{*name, line, into.back().toks[0].col, "blocks nested too deep"};
                return false;
            }
            open.push_back(&into.back());
        }
    }
    if (!open.empty()) {
        const Stmt& s = *open.back();
        err = Error{*name, s.line, s.toks[0].col, s.word(0) + " without end"};
        return false;
    }
    return true;
}

} // namespace

std::string Error::text() const
{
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

bool parseText(std::string_view text, const std::string& name, Document& doc, Error& err)
{
    doc.files.push_back(name);
    return parseInto(text, &doc.files.back(), doc, doc.top, 0, err);
}

bool parseFile(const std::string& path, Document& doc, Error& err)
{
    std::string text, why;
    if (!readTrusted(path, text, why)) {
        err = Error{path, 0, 0, why};
        return false;
    }
    return parseText(text, path, doc, err);
}

std::string quote(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out + "\"";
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
