// Object items: a served object with its parameters, functions, children and
// instances (the layout is in the wire layer's body.h), rebuilt on the
// receiving side in a data model of the item's own.
#include <cstring>
#include <iterator>
#include <vector>

#include <dmbus/dm/datamodel.h>
#include <dmbus/dm/function.h>
#include <dmbus/dm/object.h>
#include <dmbus/dm/parameter.h>

#include "answer.h"
#include "bus_internal.h"
#include "bus_select.h"

namespace dmbus::bus {

using wire::Reader;
using wire::Writer;

using wire::kMaxObjectNesting;

// Values whose copy holds nothing but their bytes: written where they are.
static bool plainValue(variant_type_t type)
{
    switch (type) {
    case variant_type_unknown:
    case variant_type_string:
    case variant_type_int8:
    case variant_type_int16:
    case variant_type_int32:
    case variant_type_int64:
    case variant_type_uint8:
    case variant_type_uint16:
    case variant_type_uint32:
    case variant_type_uint64:
    case variant_type_bool:
    case variant_type_double:
    case variant_type_date_time:
    case variant_type_byte_array:
        return true;
    default:
        return false;
    }
}

// The parameter's value (the caller may read it: see encodeParams); nil
// when it cannot be copied.
static void encodeValue(Writer& w, parameter_t* p)
{
    const variant_t* value = parameter_getValue(p);
    if (value && plainValue(value->type)) {
        w.variant(value);
        return;
    }
    variant_t v{};
    variant_initialize(&v, variant_type_unknown);
    if (value && variant_copy(&v, value))
        w.variant(&v);
    else
        w.nil();
    variant_cleanup(&v);
}

static void encodeParams(Writer& w, object_t* obj, const ObjectFilter& f)
{
    // The list's room is kept for the next answer (a modest one only).
    static thread_local std::vector<parameter_t*> spare;
    std::vector<parameter_t*> params;
    params.swap(spare);
    params.clear();
    struct Keep {
        std::vector<parameter_t*>& params;
        ~Keep()
        {
            if (params.capacity() <= 256 && spare.capacity() < params.capacity())
                spare.swap(params);
        }
    } keep{params};
    // A value the caller may not read is left out with its parameter (the
    // selection takes only those): sent without a value it would arrive as
    // an empty or zero value that looks real. The account listings leave
    // such keys out the same way.
    selectParameters(obj, f, params);
    w.arr(uint32_t(params.size()));
    for (parameter_t* p : params) {
        w.arr(5);
        w.s(parameter_name(p));
        w.u(parameter_type(p));
        w.u(parameter_attributes(p));
        w.u(parameter_state(p));
        encodeValue(w, p);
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

static wire::ObjectHead headOf(object_t* obj)
{
    auto text = [](const char* s) { return std::string_view(s ? s : ""); };
    bool inst = object_isInstance(obj);
    wire::ObjectHead h;
    h.name = text(object_name(obj, 0));
    h.key = inst ? text(object_name(obj, path_attr_key_notation)) : "";
    h.index = inst ? object_index(obj) : 0;
    h.attrs = object_attributes(obj) | (inst ? uint32_t(object_attr_instance) : 0u);
    return h;
}

static void encodeHead(Writer& w, object_t* obj)
{
    wire::encodeObjectHead(w, headOf(obj));
}

static void encodeStub(Writer& w, object_t* obj)
{
    wire::encodeStub(w, headOf(obj), object_state(obj));
}

static void encodeObject(Writer& w, object_t* obj, uint32_t depth, bool nested, const ObjectFilter& f, int level,
                         bool top)
{
    Selection sel(f.attrs);
    w.arr(10);
    encodeHead(w, obj);
    w.u(object_state(obj));
    if (top) {
        // The ancestors below the root, from the top down; a path's depth
        // mostly fits on the stack.
        size_t n = 0;
        for (object_t* a = object_parent(obj); a && object_parent(a); a = object_parent(a))
            n++;
        object_t* near[16];
        std::vector<object_t*> far;
        object_t** chain = near;
        if (n > std::size(near)) {
            far.resize(n);
            chain = far.data();
        }
        size_t i = n;
        for (object_t* a = object_parent(obj); i; a = object_parent(a))
            chain[--i] = a;
        w.arr(uint32_t(n));
        for (i = 0; i < n; i++) {
            w.arr(4);
            encodeHead(w, chain[i]);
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
    w.u(wire::kItemObject);
    encodeObject(w, obj, depth, nested, f, 0, true);
}

// ---- decoding -----------------------------------------------------------------

static_assert(wire::kObjectStateLast == object_state_deleted && wire::kObjectStateReady == object_state_ready);
static_assert(wire::kParameterTypeLast == parameter_type_reference);
static_assert(wire::kParameterStateLast == parameter_state_validate_created);
static_assert(wire::kFunctionTypeLast == function_type_variant && wire::kArgumentTypeLast == argument_type_variant);

// The object a head names under parent, made when missing. Instances of a
// template may have come with the template already (copied children).
static object_t* place(object_t* parent, const wire::ObjectHead& h)
{
    if (!parent)
        return nullptr;
    if ((h.attrs & object_attr_instance) && object_isTemplate(parent))
        return dm::answerInstance(parent, h.index, h.key);
    if (h.name.empty())
        return nullptr;
    return dm::answerChild(parent, h.name, h.attrs & object_attr_template);
}

bool ObjectBuilder::start()
{
    dm::giveAnswerModel(dm_);
    top_ = nullptr;
    fn_ = nullptr;
    slot_ = nullptr;
    depth_ = 0;
    dm_ = dm::takeAnswerModel();
    anchor_ = dm_ ? datamodel_root(dm_) : nullptr;
    return dm_ != nullptr;
}

datamodel_t* ObjectBuilder::takeModel()
{
    datamodel_t* dm = dm_;
    dm_ = nullptr;
    return dm;
}

ObjectBuilder::~ObjectBuilder()
{
    dm::giveAnswerModel(dm_);
}

bool ObjectBuilder::ancestor(const wire::ObjectHead& h)
{
    anchor_ = place(anchor_, h);
    return anchor_ != nullptr;
}

bool ObjectBuilder::begin(const wire::ObjectHead& h, bool top, uint32_t ancestors)
{
    object_t* parent = top ? anchor_ : (depth_ ? stack_[depth_ - 1] : nullptr);
    // The root itself: no name, no ancestors.
    object_t* obj = (top && ancestors == 0 && h.name.empty() && h.index == 0) ? parent : place(parent, h);
    if (!obj || depth_ == stack_.size())
        return false;
    if (top)
        top_ = obj;
    stack_[depth_++] = obj;
    return true;
}

variant_t* ObjectBuilder::valueSlot(const wire::ParamHead& ph)
{
    // A parameter new in this answer has its value read straight into it:
    // a text goes into the room a kept parameter has for it. One already
    // there (a template's copy, a name twice) and a refused name take the
    // usual way in parameter().
    bool made = false;
    parameter_t* p = dm::answerParameter(stack_[depth_ - 1], ph.name, parameter_type_t(ph.type), ph.attrs, true, made);
    slot_ = p && made ? p : nullptr;
    return slot_ ? &slot_->value : nullptr;
}

bool ObjectBuilder::parameter(const wire::ParamHead& ph, bool hasValue, variant_t* value)
{
    parameter_t* p = slot_ && value == &slot_->value ? slot_ : nullptr;
    slot_ = nullptr;
    if (p) {
        // A value that does not convert leaves the type's empty value, as
        // on the usual way.
        dm::answerValueRead(p);
    } else {
        // Mostly new in this model; the one already there (a template's
        // copy) is taken when it exists.
        bool made = false;
        p = dm::answerParameter(stack_[depth_ - 1], ph.name, parameter_type_t(ph.type), ph.attrs, false, made);
        if (!p)
            return false;
        variant_t* own = hasValue ? parameter_getValue(p) : nullptr;
        if (own && value->type == own->type && value->type != variant_type_reference) {
            // Decoded as the parameter's own type: it moves in, so that a
            // large text is not copied a second time.
            variant_cleanup(own);
            *own = *value;
            std::memset(value, 0, sizeof *value);
        } else if (hasValue) {
            parameter_setInitialValue(p, value);
        }
    }
    parameter_setAttributes(p, ph.attrs);
    parameter_setState(p, parameter_state_t(ph.state));
    return true;
}

bool ObjectBuilder::function(std::string_view name, uint32_t type)
{
    object_t* obj = stack_[depth_ - 1];
    std::string fname(name);
    fn_ = nullptr;
    if (object_getFunction(obj, fname.c_str()))
        return true;
    fn_ = object_addFunction(obj, fname.c_str(), function_type_t(type), nullptr);
    return fn_ != nullptr;
}

bool ObjectBuilder::functionArgument(std::string_view name, uint32_t type, uint32_t attrs)
{
    return !fn_ || function_addArgument(fn_, std::string(name).c_str(), argument_type_t(type), attrs);
}

bool ObjectBuilder::end(uint32_t attrs, uint32_t state)
{
    object_t* obj = stack_[--depth_];
    object_setAttributes(obj, attrs);
    object_setState(obj, object_state_t(state));
    return true;
}

}  // namespace dmbus::bus
