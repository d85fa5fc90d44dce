// Test helpers: a model as comparable text, and files in a private directory.
#ifndef ODL_TEST_DUMP_H
#define ODL_TEST_DUMP_H

#include <dmbus/dm/dm.h>
#include <dmbus/dm/odl.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace odltest {

// Writes each entry as " [id:flags]", so id 5 with flags 3 gives " [5:3]"; n of 0 gives an empty
// string.
inline std::string acl(const acl_entry_t* e, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += " [" + std::to_string(e[i].id) + ":" + std::to_string(e[i].flags) + "]";
    return out;
}

inline std::string value(parameter_t* p)
{
    char* text = variant_char(parameter_getValue(p));
    std::string out = text ? text : "<none>";
    std::free(text);
    return out;
}

// Writes one line per object, indented two blanks per level. Parameters and functions follow at
// one further level. Children come next, then a template's instances. Each line carries
// attributes, types, values and access entries as numbers, so two dumps compare as plain strings.
inline void dumpObject(object_t* obj, int in, std::string& out)
{
    std::string pad(static_cast<size_t>(in) * 2, ' ');
    size_t n = 0;
    const acl_entry_t* e = object_aclEntries(obj, &n);
    out += pad + object_name(obj, 0) + " key=" + object_name(obj, path_attr_key_notation) + " attrs=" +
           std::to_string(object_attributes(obj)) + acl(e, n);
    // Only templates show their next instance index.
    if (object_isTemplate(obj))
        out += " next=" + std::to_string(object_nextIndex(obj));
    out += "\n";
    for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p)) {
        e = parameter_aclEntries(p, &n);
        out += pad + "  param " + parameter_name(p) + " t" + std::to_string(parameter_type(p)) + " a" +
               std::to_string(parameter_attributes(p)) + " = " + value(p) + acl(e, n) + "\n";
    }
    for (function_t* f = object_firstFunction(obj); f; f = object_nextFunction(f)) {
        e = function_aclEntries(f, &n);
        out += pad + "  function " + function_name(f) + " t" + std::to_string(function_type(f)) + acl(e, n) + " (";
        for (function_argument_t* a = function_firstArgument(f); a; a = function_nextArgument(a))
            out += std::string(function_argumentName(a)) + ":" + std::to_string(function_argumentType(a)) + ":" +
                   std::to_string(function_argumentAttributes(a)) + " ";
        out += ")\n";
    }
    for (object_t* c = object_firstChild(obj); c; c = object_nextSibling(c))
        dumpObject(c, in + 1, out);
    // Instances are dumped after the template's children, at the same depth as a child.
    if (object_isTemplate(obj)) {
        for (object_t* i = object_firstInstance(obj); i; i = object_nextInstance(i))
            dumpObject(i, in + 1, out);
    }
}

// Starts at the root at indent 0, so the dump covers the whole model.
inline std::string dump(datamodel_t* dm)
{
    std::string out;
    dumpObject(datamodel_root(dm), 0, out);
    return out;
}

// A model of its own, and its objects by path (key notation).
struct Model {
    datamodel_t* dm = datamodel_create();
    ~Model() { datamodel_destroy(dm); }
    // path is resolved from the root in key notation.
    object_t* get(const char* path) { return object_getObject(datamodel_root(dm), path, path_attr_key_notation, 0); }
};

// A private directory, removed with its files.
struct TempDir {
    std::string path;
    // mkdtemp fills in the X characters of name in place and creates the directory for this user
    // only.
    TempDir()
    {
        char name[] = "/tmp/odltest.XXXXXX";
        path = mkdtemp(name);
    }
    // Removed through the shell's rm -rf, so files the test left inside go with it.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text) const
    {
        std::string file = path + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        chmod(file.c_str(), 0644); // whatever the umask: the loader refuses files others may write
        return file;
    }
    // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
    std::string read(const std::string& name) const
    {
        std::ifstream in(path + "/" + name, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

} // namespace odltest

#endif
