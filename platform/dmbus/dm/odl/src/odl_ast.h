// Definition files: the parsed form shared by the parser, loader and saver.
#ifndef DMBUS_DM_ODL_AST_H
#define DMBUS_DM_ODL_AST_H

#include "odl_limits.h"
#include "odl_resolve.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace odl {

struct Token {
    const char* text = nullptr; // unquoted, NUL-terminated
    uint32_t size = 0;
    uint32_t col : 31 = 0;
    uint32_t quoted : 1 = 0;
    std::string_view view() const { return {text, size}; }
};

struct Stmt;

// The statements of a block, without those of blocks nested in them.
class Body {
public:
    class iterator {
    public:
        explicit iterator(const Stmt* s) : s_(s) {}
        const Stmt& operator*() const { return *s_; }
        iterator& operator++();
        bool operator!=(const iterator& o) const { return s_ != o.s_; }

    private:
        const Stmt* s_;
    };
    Body(const Stmt* first, const Stmt* last) : first_(first), last_(last) {}
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(last_); }
    bool empty() const { return first_ == last_; }

private:
    const Stmt* first_;
    const Stmt* last_;
};

// One line. Statements are stored in file order; a block statement (object,
// template, instance, function) is followed by the lines up to its "end",
// an include by the included file's lines.
//
// A statement keeps only where its line is: its words are lexed again from
// the file's text when asked for, into buffers of the thread that asks,
// which hold the words of one line at a time. So a load holds its files
// and a few bytes per statement, however short the lines; a span or text
// from a statement stays valid until the words of another line are asked
// for.
struct Stmt {
    const char* at = nullptr; // the line in its file's text, which ends in '\n'
    uint32_t line = 0;
    uint32_t skip = 1; // this statement and the ones of its body

    std::span<const Token> toks() const;
    std::span<const Token> lexAgain() const;
    std::string_view word(size_t i) const { return toks()[i].view(); }
    const char* cword(size_t i) const { return toks()[i].text; }
    std::string text(size_t i) const { return std::string(toks()[i].view()); }
    bool is(size_t i, std::string_view kw) const
    {
        if (i == 0)
            return keywordIs(kw);
        std::span<const Token> t = toks();
        return i < t.size() && !t[i].quoted && t[i].view() == kw;
    }
    // Whether its keyword is kw, read straight from the line: a walk that
    // looks for one kind of statement lexes none of the others.
    bool keywordIs(std::string_view kw) const;
    Body body() const { return Body(this + 1, this + skip); }
};

// The words of the line last asked for, on this thread (see Stmt). Made on
// first use and dropped with the document; reached through a plain pointer
// in the static TLS block, since a statement asks for its words many times.
struct LexedLine {
    const char* at = nullptr;
    std::string text;
    std::vector<std::pair<size_t, Token>> words;
    std::vector<Token> toks;
};
extern constinit thread_local LexedLine* lexed __attribute__((tls_model("initial-exec")));

inline std::span<const Token> Stmt::toks() const
{
    const LexedLine* w = lexed;
    return w && w->at == at ? std::span<const Token>(w->toks) : lexAgain();
}

inline Body::iterator& Body::iterator::operator++()
{
    s_ += s_->skip;
    return *this;
}

struct Error {
    std::string file;
    int line = 0;
    int col = 0;
    std::string msg;
    std::string text() const;
};

// The directory of the file a load opened last, kept open for the next:
// includes mostly share one.
struct OpenDir {
    std::string path;
    Place place;
};

// A file as read, in the order the load opened it (an include after the
// file that includes it), ending in '\n'.
struct Text {
    std::string bytes;
    const std::string* name = nullptr;
};

struct Document {
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    // Its texts go: no thread keeps words lexed from them.
    ~Document();

    std::deque<std::string> files; // stable names, one per path
    std::unordered_map<std::string, const std::string*> names;
    std::deque<Text> texts;
    std::vector<Stmt> stmts; // made at the size a first pass counted
    // Where each file's statements start (again after an include), in order.
    std::vector<std::pair<size_t, const std::string*>> runs;
    size_t bytes = 0;  // read so far by this load
    size_t opened = 0; // files read so far by this load
    LoadLimits limits;
    OpenDir dir;
    Body top() const { return Body(stmts.data(), stmts.data() + stmts.size()); }
    // The stable name of path, made on first use.
    const std::string* name(const std::string& path);
    // The file a statement of stmts is in.
    const std::string& fileOf(const Stmt& s) const;
};

// Reads path and its includes completely. False with err set.
bool parseFile(const std::string& path, Document& doc, Error& err);

// A string literal for any bytes except NUL.
std::string quote(std::string_view bytes);
// A bare word when it needs no quotes, else a literal.
std::string nameToken(std::string_view name);

// The directory part of a path ("." when it has none).
std::string dirOf(const std::string& path);

} // namespace odl

#endif
