/*
 * Writes one data-model object, or the children of a parentless root, as compact JSON on a stdio
 * stream. object_writeJSON checks its arguments and picks the root or the object form. The
 * anonymous writer then walks the tree recursively. object() writes the info map, then each
 * parameter through parameter(), then the children and instances through objects(). objects()
 * lowers the remaining depth and raises the nesting level for each step down. Any failure sets
 * dmbus_error and returns at once, leaving the text written so far on the stream. Errors that put
 * and fprintf ignore show up only in the final ferror check.
 */
#include <dmbus/jsondump/object_json.h>

#include <stdlib.h>

#include <iterator>
#include <new>

#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>
#include <dmbus/utils/error.h>
#include <dmbus/utils/string.h>
#include <dmbus/utils/variant.h>
#include <dmbus_jsonvp.h>

namespace {

/* Each object level nests two JSON containers (its map and a list): the
 * document stays within what the JSON parser reads back. */
constexpr unsigned max_levels = (JSONVP_MAX_DEPTH - 4) / 2;

// Looked up by position with the value of parameter_type, through name_of; any value at or past
// the 13 entries is written as "unknown".
constexpr const char* type_names[] = {"unknown", "string", "int8",   "int16",  "int32",    "int64",    "uint8",
                                      "uint16",  "uint32", "uint64", "bool",   "datetime", "reference"};

// Pairs one attribute bit with the JSON key that flags() writes for it.
struct flag_name {
    uint32_t bit;
    const char* name;
};

// Written in this order, each as true or false, so every object dump carries all five keys; bits
// not listed here are not written.
constexpr flag_name object_flags[] = {
    {0x1, "read_only"}, {0x2, "template"}, {0x4, "accept_parameters"}, {0x100, "instance"}, {0x800, "remote"},
};
constexpr flag_name parameter_flags[] = {
    {0x1, "read_only"}, {0x2, "persistent"}, {0x8, "template_only"}, {0x10, "volatile"},
};
// Indexed by the object or parameter state value; a value past the table becomes "unknown".
constexpr const char* state_names[] = {"invalid", "created", "ready", "modified", "validated", "deleted"};

// Holds only the stream and writes straight onto it, with nothing buffered, so a failed dump
// leaves its partial text on the stream.
class writer {
public:
    explicit writer(FILE* f) : f_(f) {}

    // level counts object levels from where the dump starts: 0 for the starting object, 1 for a
    // root's children. key is written as a JSON string.
    bool object(object_t* obj, uint32_t depth, unsigned level, const char* key)
    {
        // Checked before any text of this object is written, so max_levels is the deepest level
        // accepted. The test expects a 2000-level chain to be refused here with out_of_range,
        // while depth 100 passes.
        if (level > max_levels) {
            dmbus_error = dmbus_error_out_of_range;
            return false;
        }
        put("{\"objectInfo\":{\"key\":");
        if (!text(key)) {
            return false;
        }
        put(",\"attributes\":{");
        flags(object_attributes(obj), object_flags);
        put("\"state\":");
        text(name_of(object_state(obj), state_names));
        // object_name(obj, 1) gives the key the instance was created with; in the test, index 1
        // pairs with instanceKey "alice".
        if (object_isInstance(obj)) {
            put(",\"index\":");
            fprintf(f_, "%u", object_index(obj));
            put(",\"instanceKey\":");
            text(object_name(obj, 1));
        }
        put("}},\"parameters\":[");
        // A comma goes before every parameter but the first, found by comparing with
        // object_firstParameter again.
        for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p)) {
            if (p != object_firstParameter(obj)) {
                put(",");
            }
            if (!parameter(p)) {
                return false;
            }
        }
        put("],\"children\":[");
        // Children and instances are both one level down; when depth is 0, objects() writes
        // nothing and both lists stay "[]".
        if (!objects(object_firstChild(obj), object_nextSibling, depth, level + 1)) {
            return false;
        }
        put("],\"instances\":[");
        if (!objects(object_firstInstance(obj), object_nextInstance, depth, level + 1)) {
            return false;
        }
        put("]}");
        return true;
    }

    /* The root has no name: its children, as a list. */
    bool root(object_t* obj, uint32_t depth)
    {
        put("[");
        if (!objects(object_firstChild(obj), object_nextSibling, depth, 1)) {
            return false;
        }
        put("]");
        return true;
    }

private:
    /* The objects from first along next, comma-separated, one level down
     * from a parent dumped with depth; none when depth is 0. */
    bool objects(object_t* first, object_t* (*next)(object_t*), uint32_t depth, unsigned level)
    {
        // Example: a dump of Device with depth 1 passes 0 to User, so User's instance list stays
        // empty; depth 2 reaches alice.
        if (depth == 0) {
            return true;
        }
        for (object_t* o = first; o; o = next(o)) {
            if (o != first) {
                put(",");
            }
            // object_name(o, 0) is the child's own name, or the index text for an instance, as in
            // "key":"1".
            if (!object(o, depth - 1, level, object_name(o, 0))) {
                return false;
            }
        }
        return true;
    }

    bool parameter(parameter_t* p)
    {
        put("{\"name\":");
        if (!text(parameter_name(p))) {
            return false;
        }
        put(",\"value\":");
        /* A failed read handler leaves no value: null. */
        if (!jsonvp_writeStream(f_, parameter_getValue(p))) {
            // Any failure of the value write is reported as invalid_value.
            dmbus_error = dmbus_error_invalid_value;
            return false;
        }
        put(",\"attributes\":{\"type\":");
        text(name_of(parameter_type(p), type_names));
        put(",");
        flags(parameter_attributes(p), parameter_flags);
        put("\"state\":");
        // parameter_state_validate_created is written as "validated" rather than looked up in
        // state_names.
        text(parameter_state(p) == parameter_state_validate_created ? "validated"
                                                                      : name_of(parameter_state(p), state_names));
        put("}}");
        return true;
    }

    // Each entry ends in a comma, so the caller writes "state" right after with no comma of its
    // own.
    template <size_t N>
    void flags(uint32_t bits, const flag_name (&names)[N])
    {
        for (const flag_name& flag : names) {
            put("\"");
            put(flag.name);
            put((bits & flag.bit) ? "\":true," : "\":false,");
        }
    }

    template <size_t N>
    static const char* name_of(uint32_t value, const char* const (&names)[N])
    {
        return value < N ? names[value] : "unknown";
    }

    // Passing the text through a string variant lets jsonvp do the quoting and escaping; NULL is
    // written as "". Any failure is reported as no_memory.
    bool text(const char* s)
    {
        variant_t v;
        variant_initialize(&v, variant_type_string);
        bool ok = variant_setChar(&v, s ? s : "") && jsonvp_writeStream(f_, &v);
        variant_cleanup(&v);
        if (!ok) {
            dmbus_error = dmbus_error_no_memory;
        }
        return ok;
    }

    // The fputs result is not checked; stream errors are caught only by the ferror test in
    // object_writeJSON.
    void put(const char* s) { fputs(s, f_); }

    FILE* f_;
};

} // namespace

// A parentless object is the root and gives a list. Any other object gets its whole dotted path
// from object_pathChar as the key (for example "Device.Info"), freed after the write.
bool object_writeJSON(FILE* f, object_t* obj, uint32_t depth)
{
    if (!f || !obj) {
        dmbus_error = dmbus_error_invalid_parameter;
        return false;
    }
    try {
        writer w(f);
        bool ok;
        if (!object_parent(obj)) {
            ok = w.root(obj, depth);
        } else {
            char* path = object_pathChar(obj, 0);
            if (!path) {
                dmbus_error = dmbus_error_no_memory;
                return false;
            }
            ok = w.object(obj, depth, 0, path);
            free(path);
        }
        // ferror is sticky, so an error already set on the stream before the call also makes this
        // return false.
        if (ok && ferror(f)) {
            dmbus_error = dmbus_error_invalid_state;
            ok = false;
        }
        return ok;
    } catch (const std::bad_alloc&) {
        dmbus_error = dmbus_error_no_memory;
        return false;
    } catch (...) {
        dmbus_error = dmbus_error_invalid_state;
        return false;
    }
}
