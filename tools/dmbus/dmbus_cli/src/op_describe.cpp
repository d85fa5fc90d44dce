/* describe: what an object offers, read from the definition the bus sends
 * with the object (parameters with their types and attributes, functions
 * with their arguments), as the definition files write it. */
#include <stdio.h>

#include <iterator>
#include <string>
#include <vector>

#include <dmbus/dm/function.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>

#include "ops.h"
#include "output.h"
#include "printable.h"
#include "report.h"
#include "resolve.h"

namespace {

/* The definition files' words: types by number, "any" for no type and
 * "void" for a function without a result. */
constexpr const char* type_words[] = {"any",    "string", "int8", "int16",    "int32", "int64",
                                      "uint8",  "uint16", "uint32", "uint64", "bool",  "datetime",
                                      "list",   "fd",     "bytes",  "map",    "variant"};

// Pairs a parameter attribute bit with the word printed for it.
struct flag_word {
    uint32_t bit;
    const char* word;
};
// The flags are printed in this order, whatever order the bits have.
constexpr flag_word parameter_flags[] = {
    {parameter_attr_persistent, "persistent"},
    {parameter_attr_template_only, "template_only"},
    {parameter_attr_volatile, "volatile"},
};

// A type past the end of the table gives "unknown": 16 gives "variant", 17 gives "unknown".
const char* type_word(uint32_t type)
{
    return type < std::size(type_words) ? type_words[type] : "unknown";
}

const char* parameter_type_word(parameter_type_t type)
{
    /* Parameter type 12 is a path, not a list. */
    return type == parameter_type_reference ? "reference" : type_word(type);
}

// A function without a result shows "void" instead of a type word.
const char* result_type_word(function_type_t type)
{
    return type == function_type_void ? "void" : type_word(type);
}

// An argument with neither bit set counts as in: attrs 0 gives "in", both bits give "inout", and
// the out bit alone gives "out".
const char* direction_word(uint32_t attrs)
{
    bool out = attrs & argument_attr_out;
    bool in = (attrs & argument_attr_in) || !out;
    return in && out ? "inout" : out ? "out" : "in";
}

/* What a watch of the object gets about the object itself. */
std::vector<const char*> events_of(object_t* obj)
{
    // A template reports only that instances are added or deleted, whatever its parameters are.
    if (object_isTemplate(obj)) {
        return {"added", "deleted"};
    }
    std::vector<const char*> events;
    // At most one "changed", added at the first parameter that is not volatile. An object whose
    // parameters are all volatile, or that has none, gets no "changed".
    for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p)) {
        /* A volatile value is made when read: it never changes on its own. */
        if (!(parameter_attributes(p) & parameter_attr_volatile)) {
            events.push_back("changed");
            break;
        }
    }
    // An instance can also be deleted; a plain object that is neither a template nor an instance
    // may end up with no events at all.
    if (object_isInstance(obj)) {
        events.push_back("deleted");
    }
    return events;
}

std::string parameter_line(parameter_t* p)
{
    // Builds a line such as "parameter uint32 Count rw persistent": type, name, rights, then the
    // flags that are set.
    std::string line = std::string("parameter ") + parameter_type_word(parameter_type(p)) + " " +
                       printable(parameter_name(p)) + (parameter_isReadOnly(p) ? " r" : " rw");
    for (const flag_word& f : parameter_flags) {
        if (parameter_attributes(p) & f.bit) {
            line += std::string(" ") + f.word;
        }
    }
    return line;
}

// Builds a line such as "function void Reset(in string name, out int32 code)", or "function void
// Reset()" when there are no arguments.
std::string function_line(function_t* fn)
{
    std::string line =
        std::string("function ") + result_type_word(function_type(fn)) + " " + printable(function_name(fn)) + "(";
    for (function_argument_t* a = function_firstArgument(fn); a; a = function_nextArgument(a)) {
        // Every argument after the first is preceded by a comma.
        if (a != function_firstArgument(fn)) {
            line += ", ";
        }
        line += std::string(direction_word(function_argumentAttributes(a))) + " " +
                type_word(function_argumentType(a)) + " " + printable(function_argumentName(a));
    }
    return line + ")";
}

/* A JSON object being built; what is not moved into another is freed. */
struct json_map {
    variant_t value{};
    variant_map_t* map;
    // The comma expression initializes value before map takes its inner map; value is declared
    // before map, so it is set up first.
    json_map() : map((variant_initialize(&value, variant_type_map), variant_da_map(&value))) {}
    ~json_map() { variant_cleanup(&value); }
    json_map(const json_map&) = delete;
    json_map& operator=(const json_map&) = delete;
    void print()
    {
        print_json(&value);
        fputc('\n', stdout);
    }
};

// Owns a list until it is moved into a map; the cleanup still runs when the list goes out of
// scope.
struct json_list {
    variant_list_t list;
    json_list() { variant_list_initialize(&list); }
    ~json_list() { variant_list_cleanup(&list); }
    json_list(const json_list&) = delete;
    json_list& operator=(const json_list&) = delete;
};

/* Under key, one JSON object per member from first along next, each made
 * by fill. */
template <typename Member, typename Next, typename Fill>
void add_objects(variant_map_t* out, const char* key, Member* first, Next next, Fill fill)
{
    // One list per key: each member's map is filled, moved into the list, and the list is then
    // moved under key in out.
    json_list list;
    for (Member* m = first; m; m = next(m)) {
        // A fresh map for every member, destroyed at the end of each pass after its move.
        json_map one;
        fill(m, one.map);
        variant_list_addMapMove(&list.list, one.map);
    }
    variant_map_addListMove(out, key, &list.list);
}

void argument_json(function_argument_t* a, variant_map_t* out)
{
    variant_map_addChar(out, "name", function_argumentName(a));
    variant_map_addChar(out, "type", type_word(function_argumentType(a)));
    variant_map_addChar(out, "direction", direction_word(function_argumentAttributes(a)));
}

void parameter_json(parameter_t* p, variant_map_t* out)
{
    variant_map_addChar(out, "name", parameter_name(p));
    variant_map_addChar(out, "type", parameter_type_word(parameter_type(p)));
    variant_map_addChar(out, "rights", parameter_isReadOnly(p) ? "r" : "rw");
    // The flags list is always present, and empty when no flag is set.
    json_list flags;
    for (const flag_word& f : parameter_flags) {
        if (parameter_attributes(p) & f.bit) {
            variant_list_addChar(&flags.list, f.word);
        }
    }
    variant_map_addListMove(out, "flags", &flags.list);
}

void function_json(function_t* fn, variant_map_t* out)
{
    variant_map_addChar(out, "name", function_name(fn));
    variant_map_addChar(out, "type", result_type_word(function_type(fn)));
    add_objects(out, "arguments", function_firstArgument(fn), function_nextArgument, argument_json);
}

void describe_json(object_t* obj, const std::string& path)
{
    // The JSON object holds path, kind, key (instances only), read_only, parameters, functions and
    // events, printed on one line.
    json_map all;
    variant_map_addChar(all.map, "path", path.c_str());
    variant_map_addChar(all.map, "kind", object_kind(obj));
    if (object_isInstance(obj)) {
        variant_map_addChar(all.map, "key", object_name(obj, path_attr_key_notation));
    }
    variant_map_addBool(all.map, "read_only", object_isReadOnly(obj));
    add_objects(all.map, "parameters", object_firstParameter(obj), object_nextParameter, parameter_json);
    add_objects(all.map, "functions", object_firstFunction(obj), object_nextFunction, function_json);
    json_list events;
    // The same events that the text output prints.
    for (const char* e : events_of(obj)) {
        variant_list_addChar(&events.list, e);
    }
    variant_map_addListMove(all.map, "events", &events.list);
    all.print();
}

void describe_text(object_t* obj, const std::string& path)
{
    std::string head = std::string(object_kind(obj)) + " " + printable(path.c_str());
    if (object_isInstance(obj)) {
        head += " key " + printable(object_name(obj, path_attr_key_notation));
    }
    if (object_isReadOnly(obj)) {
        head += " read_only";
    }
    printf("%s\n", head.c_str());
    for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p)) {
        printf("%s\n", parameter_line(p).c_str());
    }
    for (function_t* fn = object_firstFunction(obj); fn; fn = object_nextFunction(fn)) {
        printf("%s\n", function_line(fn).c_str());
    }
    for (const char* e : events_of(obj)) {
        printf("event %s\n", e);
    }
}

/* describe PATH MEMBER: the parameter or function of that name alone. */
int print_member(object_t* obj, const cli_options& options)
{
    // Parameters are searched first, so when a parameter and a function share the name, the
    // parameter is the one shown.
    const std::string& name = options.second;
    // Both the JSON form and the text line are built; only the one that -j selects is printed.
    json_map one;
    std::string line;
    if (parameter_t* p = object_getParameter(obj, name.c_str())) {
        parameter_json(p, one.map);
        line = parameter_line(p);
    } else if (function_t* fn = object_getFunction(obj, name.c_str())) {
        function_json(fn, one.map);
        line = function_line(fn);
    } else {
        say("%s %s: no parameter or function %s that you may see", options.verb, options.target.c_str(),
            printable(name.c_str()).c_str());
        return exit_failure;
    }
    if (options.json) {
        one.print();
    } else {
        printf("%s\n", line.c_str());
    }
    return exit_ok;
}

} // namespace

int op_describe(bus_session& bus, const cli_options& options)
{
    /* The object alone with its definition: a template's own parameters
     * are template information. */
    const uint32_t attrs = request_get_parameters | request_get_functions | request_get_template_info;
    bus_object found;
    if (!resolve_object(bus, options.verb, options.target, 0, attrs, found)) {
        return exit_failure;
    }
    // With a MEMBER operand only that member is printed, and the object's head line and events are
    // left out.
    if (options.has_second) {
        return print_member(found.obj, options);
    }
    if (options.json) {
        describe_json(found.obj, found.path);
    } else {
        describe_text(found.obj, found.path);
    }
    return exit_ok;
}
