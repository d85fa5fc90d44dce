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
    const char* text = nullptr; // unquoted, NUL-terminated, in the document's store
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
struct Stmt {
    const std::string* file = nullptr;
    uint32_t line = 0;
    uint32_t skip = 1; // this statement and the ones of its body
    std::span<const Token> toks;

    std::string_view word(size_t i) const { return toks[i].view(); }
    const char* cword(size_t i) const { return toks[i].text; }
    std::string text(size_t i) const { return std::string(toks[i].view()); }
    bool is(size_t i, std::string_view kw) const { return i < toks.size() && !toks[i].quoted && toks[i].view() == kw; }
    Body body() const { return Body(this + 1, this + skip); }
};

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

// Token arrays and texts of a document: allocated in blocks, never moved.
class Store {
public:
    void* take(size_t size, size_t align);

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* at_ = nullptr;
    size_t left_ = 0;
};

// The directory of the file a load opened last, kept open for the next:
// includes mostly share one.
struct OpenDir {
    std::string path;
    Place place;
};

struct Document {
    std::deque<std::string> files; // stable names for Stmt::file, one per path
    std::unordered_map<std::string, const std::string*> names;
    std::vector<Stmt> stmts;
    Store store;
    size_t bytes = 0;  // read so far by this load
    size_t opened = 0; // files read so far by this load
    LoadLimits limits;
    OpenDir dir;
    Body top() const { return Body(stmts.data(), stmts.data() + stmts.size()); }
    // The stable name of path, made on first use.
    const std::string* name(const std::string& path);
};

// Reads path and its includes completely. False with err set.
bool parseFile(const std::string& path, Document& doc, Error& err);
// Parses text as if read from name (includes resolve against name's directory).
bool parseText(std::string_view text, const std::string& name, Document& doc, Error& err);

// A string literal for any bytes except NUL.
std::string quote(std::string_view bytes);
// A bare word when it needs no quotes, else a literal.
std::string nameToken(std::string_view name);

// The directory part of a path ("." when it has none).
std::string dirOf(const std::string& path);

} // namespace odl

#endif
