// Definition files: the parsed form shared by the parser, loader and saver.
#ifndef DMBUS_DM_ODL_AST_H
#define DMBUS_DM_ODL_AST_H

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace odl {

struct Token {
    std::string text; // unquoted
    bool quoted = false;
    int col = 0;
};

// One line; block statements (object, template, instance, function) own
// the lines up to their "end", an include owns the included file's lines.
struct Stmt {
    const std::string* file = nullptr;
    int line = 0;
    std::vector<Token> toks;
    std::vector<Stmt> body;
    const std::string& word(size_t i) const { return toks[i].text; }
    bool is(size_t i, std::string_view kw) const { return i < toks.size() && !toks[i].quoted && toks[i].text == kw; }
};

struct Error {
    std::string file;
    int line = 0;
    int col = 0;
    std::string msg;
    std::string text() const;
};

struct Document {
    std::deque<std::string> files; // stable names for Stmt::file
    std::vector<Stmt> top;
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
