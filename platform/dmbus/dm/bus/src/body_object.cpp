// Object items: a served object with its parameters, functions, children and
// instances, rebuilt on the receiving side in a data model of the item's own.
//
// object: [name, key, index, attrs, state, ancestors, params, functions,
//          children, instances]
// ancestor: [name, key, index, attrs]      (top object of an item only)
// param: [name, type, attrs, state, variant | nil]
// function: [name, type, [[name, type, attrs], ...]]
#include <cstring>

#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/function.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>

#include "bus_internal.h"
#include "bus_select.h"

namespace dmbus::bus {

using wire::Reader;
using wire::Writer;

// Nested trees deeper than this are cut to stubs, which keeps the receiver's
// recursion bounded.
constexpr int kMaxObjectNesting = 24;

static void encodeParams(Writer& w, object_t* obj, const ObjectFilter& f)
{
    std::vector<parameter_t*> params;
    for (parameter_t* p = object_firstParameter(obj); p; p = object_nextParameter(p))
        if (parameterSelected(p, f))
            params.push_back(p);
    w.arr(uint32_t(params.size()));
    for (parameter_t* p : params) {
        w.arr(5);
        w.s(parameter_name(p));
        w.u(parameter_type(p));
        w.u(parameter_attributes(p));
        w.u(parameter_state(p));
        variant_t v{};
        variant_initialize(&v, variant_type_unknown);
        if (parameter_readValue(p, f.uid, &v))
            w.variant(&v);
        else
            w.nil();
        variant_cleanup(&v);
    }
}

static void encodeFunctions(Writer& w, object_t* obj, const ObjectFilter& f)
{
    std::vector<function_t*> fns;
    if (f.attrs & request_get_functions)
        for (function_t* fn = object_firstFunction(obj); fn; fn = object_nextFunction(fn))
            if (function_canExecute(fn, f.uid))
                fns.push_back(fn);
    w.arr(uint32_t(fns.size()));
    for (function_t* fn : fns) {
        w.arr(3);
        w.s(function_name(fn));
        w.u(function_type(fn));
        uint32_t n = 0;
        for (auto* a = function_firstArgument(fn); a; a = function_nextArgument(a))
            n++;
        w.arr(n);
        for (auto* a = function_firstArgument(fn); a; a = function_nextArgument(a)) {
            w.arr(3);
            w.s(function_argumentName(a));
            w.u(function_argumentType(a));
            w.u(function_argumentAttributes(a));
        }
    }
}

static void encodeHead(Writer& w, object_t* obj)
{
    bool inst = object_isInstance(obj);
    w.s(object_name(obj, 0));
    w.s(inst ? object_name(obj, path_attr_key_notation) : "");
    w.u(inst ? object_index(obj) : 0);
    w.u(object_attributes(obj) | (inst ? uint32_t(object_attr_instance) : 0u));
}

static void encodeStub(Writer& w, object_t* obj)
{
    w.arr(10);
    encodeHead(w, obj);
    w.u(object_state(obj));
    for (int k = 0; k < 5; k++)
        w.arr(0);
}

static void encodeObject(Writer& w, object_t* obj, uint32_t depth, bool nested, const ObjectFilter& f, int level,
                         bool top)
{
    Selection sel(f.attrs);
    w.arr(10);
    encodeHead(w, obj);
    w.u(object_state(obj));
    if (top) {
        std::vector<object_t*> chain;
        for (object_t* a = object_parent(obj); a && object_parent(a); a = object_parent(a))
            chain.push_back(a);
        w.arr(uint32_t(chain.size()));
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            w.arr(4);
            encodeHead(w, *it);
        }
    } else {
        w.arr(0);
    }
    // A template's parameters are template information.
    if (sel.params && (!object_isTemplate(obj) || sel.templates || top))
        encodeParams(w, obj, f);
    else
        w.arr(0);
    encodeFunctions(w, obj, f);

    std::vector<object_t*> children, instances;
    bool stubs = depth == 0 || level >= kMaxObjectNesting;
    if (stubs || nested) {
        for (object_t* c = object_firstChild(obj); c; c = object_nextSibling(c))
            if (childSelected(c, sel, stubs) && object_canRead(c, f.uid))
                children.push_back(c);
        if (object_isTemplate(obj) && sel.instances)
            for (object_t* i = object_firstInstance(obj); i; i = object_nextInstance(i))
                if (object_canRead(i, f.uid))
                    instances.push_back(i);
    }
    for (auto* list : {&children, &instances}) {
        w.arr(uint32_t(list->size()));
        for (object_t* c : *list) {
            if (stubs)
                encodeStub(w, c);
            else
                encodeObject(w, c, depth == 0xFFFFFFFFu ? depth : depth - 1, true, f, level + 1, false);
        }
    }
}

void encodeObjectItem(Writer& w, object_t* obj, uint32_t depth, bool nested, const ObjectFilter& f)
{
    w.arr(2);
    w.u(reply_type_object);
    encodeObject(w, obj, depth, nested, f, 0, true);
}

// ---- decoding -----------------------------------------------------------------

// Views into the frame: a check reads the whole reply without a copy.
struct Head {
    std::string_view name, key;
    uint32_t index = 0, attrs = 0;
};

static bool readHead(Reader& r, Head& h)
{
    return r.str(h.name) && r.str(h.key) && r.u32(h.index) && r.u32(h.attrs);
}

// The object a head names under parent, made when missing. Instances of a
// template may have come with the template already (copied children).
static object_t* place(object_t* parent, const Head& h)
{
    if (!parent)
        return nullptr;
    if ((h.attrs & object_attr_instance) && object_isTemplate(parent)) {
        std::string idx = std::to_string(h.index);
        if (object_t* have = object_getObject(parent, idx.c_str(), path_attr_index_notation, 0))
            return have;
        std::string key(h.key);
        object_t* inst = object_createInstance(parent, h.index, key.empty() ? nullptr : key.c_str());
        if (!inst || !object_commit(parent))
            return nullptr;
        return inst;
    }
    if (h.name.empty())
        return nullptr;
    std::string name(h.name);
    if (object_t* have = object_getObject(parent, name.c_str(), path_attr_index_notation, 0))
        if (object_parent(have) == parent)
            return have;
    return object_addObject(parent, name.c_str(), h.attrs & object_attr_template);
}

static bool readParams(Reader& r, object_t* obj)
{
    uint32_t n;
    if (!r.arr(n))
        return false;
    for (uint32_t k = 0; k < n; k++) {
        std::string_view name;
        uint32_t type, attrs, state;
        if (!r.arrExactly(5) || !r.str(name) || !r.u32(type) || !r.u32(attrs) || !r.u32(state))
            return false;
        // Numbers outside the enumerations are refused before they become one.
        if (type > parameter_type_reference || state > parameter_state_validate_created)
            return r.fail();
        variant_t v{};
        variant_initialize(&v, variant_type_unknown);
        bool hasValue = !r.isNil();
        bool ok = !hasValue || r.variant(obj ? &v : nullptr);
        if (ok && obj) {
            std::string pname(name);
            parameter_t* p = object_getParameter(obj, pname.c_str());
            if (!p)
                p = object_addParameter(obj, pname.c_str(), parameter_type_t(type), attrs);
            ok = p != nullptr;
            if (ok) {
                parameter_setAttributes(p, attrs);
                if (hasValue)
                    parameter_setInitialValue(p, &v);
                parameter_setState(p, parameter_state_t(state));
            }
            if (!ok)
                r.fail();
        }
        variant_cleanup(&v);
        if (!ok)
            return false;
    }
    return true;
}

static bool readFunctions(Reader& r, object_t* obj)
{
    uint32_t n;
    if (!r.arr(n))
        return false;
    for (uint32_t k = 0; k < n; k++) {
        std::string_view name;
        uint32_t type, nargs;
        if (!r.arrExactly(3) || !r.str(name) || !r.u32(type) || !r.arr(nargs))
            return false;
        if (type > function_type_variant)
            return r.fail();
        function_t* fn = nullptr;
        std::string fname(obj ? name : std::string_view());
        if (obj && !object_getFunction(obj, fname.c_str())) {
            fn = object_addFunction(obj, fname.c_str(), function_type_t(type), nullptr);
            if (!fn)
                return r.fail();
        }
        for (uint32_t a = 0; a < nargs; a++) {
            std::string_view aname;
            uint32_t atype, aattrs;
            if (!r.arrExactly(3) || !r.str(aname) || !r.u32(atype) || !r.u32(aattrs))
                return false;
            if (atype > argument_type_variant)
                return r.fail();
            if (fn && !function_addArgument(fn, std::string(aname).c_str(), argument_type_t(atype), aattrs))
                return r.fail();
        }
    }
    return true;
}

// parent NULL: check only.
static object_t* readObject(Reader& r, object_t* parent, bool checkOnly, int level, bool top)
{
    if (level > kMaxObjectNesting + 1) {
        r.fail();
        return nullptr;
    }
    Head h;
    uint32_t state, nanc;
    if (!r.arrExactly(10) || !readHead(r, h) || !r.u32(state) || !r.arr(nanc))
        return nullptr;
    if (state > object_state_deleted) {
        r.fail();
        return nullptr;
    }
    if (!top && nanc) {
        r.fail();
        return nullptr;
    }
    for (uint32_t k = 0; k < nanc; k++) {
        Head a;
        if (!r.arrExactly(4) || !readHead(r, a))
            return nullptr;
        if (!checkOnly && !(parent = place(parent, a))) {
            r.fail();
            return nullptr;
        }
    }
    object_t* obj = nullptr;
    if (!checkOnly) {
        // The root itself: no name, no ancestors.
        obj = (top && nanc == 0 && h.name.empty() && h.index == 0) ? parent : place(parent, h);
        if (!obj) {
            r.fail();
            return nullptr;
        }
    }
    if (!readParams(r, obj) || !readFunctions(r, obj))
        return nullptr;
    for (int list = 0; list < 2; list++) {
        uint32_t n;
        if (!r.arr(n))
            return nullptr;
        for (uint32_t k = 0; k < n; k++)
            if (!readObject(r, obj, checkOnly, level + 1, false) && !r.ok())
                return nullptr;
    }
    if (obj) {
        object_setAttributes(obj, h.attrs);
        object_setState(obj, object_state_t(state));
    }
    return checkOnly ? nullptr : obj;
}

bool decodeObject(Reader& r, reply_item_t* item)
{
    if (!item) {
        readObject(r, nullptr, true, 0, true);
        return r.ok();
    }
    item->dm = datamodel_create();
    if (!item->dm)
        return r.fail();
    item->obj = readObject(r, datamodel_root(item->dm), false, 0, true);
    return r.ok() && item->obj;
}

}  // namespace dmbus::bus
