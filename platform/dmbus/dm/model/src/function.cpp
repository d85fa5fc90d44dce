// Functions and their declared arguments.
#include "model.h"

namespace {

// Copies keep no arguments of their own: they read the origin's.
const function_t* origin(const function_t* fn)
{
    // Follows the def chain to the first function that has no def, e.g. copy → copy → origin.
    while (fn->def)
        fn = fn->def;
    return fn;
}

} // namespace

extern "C" function_t* object_addFunction(object_t* obj, const char* name, function_type_t type,
                                         function_handler handler)
{
    if (!obj || !dm::alive(obj) || type < function_type_void || type > function_type_variant) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    if (!dm::validName(name)) {
        dm::fail(dmbus_error_invalid_name);
        return nullptr;
    }
    if (dm::findFunction(obj, name)) {
        dm::fail(dmbus_error_already_exists);
        return nullptr;
    }
    return guarded<function_t*>(nullptr, [&] {
        auto f = std::make_unique<function_t>();
        // Counts what was made in the model before the function is linked to its object.
        obj->dm->made++;
        f->owner = obj;
        f->name = name;
        f->type = type;
        f->handler = handler;
        dm::linkFunction(obj, f.get());
        // Ownership passes to the object's function list once linked. Only then is the function
        // handed on to the object's copies.
        function_t* fn = f.release();
        dm::propagateFunction(obj, fn);
        return fn;
    });
}

extern "C" function_t* object_getFunction(object_t* obj, const char* name)
{
    if (!obj || !name) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    if (function_t* fn = dm::findFunction(obj, name))
        return fn;
    dm::fail(dmbus_error_not_found);
    return nullptr;
}

extern "C" bool function_setHandler(function_t* fn, function_handler handler)
{
    if (!fn)
        return dm::fail(dmbus_error_invalid_parameter);
    fn->handler = handler;
    return true;
}

extern "C" function_handler function_getHandler(const function_t* fn)
{
    // A copy with no handler of its own uses the nearest one up its def chain, or NULL if none has
    // one.
    for (; fn; fn = fn->def) {
        if (fn->handler)
            return fn->handler;
    }
    return nullptr;
}

extern "C" const char* function_name(const function_t* fn)
{
    return fn ? fn->name.c_str() : nullptr;
}

extern "C" function_type_t function_type(const function_t* fn)
{
    return fn ? fn->type : function_type_void;
}

extern "C" object_t* function_owner(const function_t* fn)
{
    return fn ? fn->owner : nullptr;
}

extern "C" function_argument_t* function_addArgument(function_t* fn, const char* name, argument_type_t type,
                                                    uint32_t attributes)
{
    if (!fn || type < argument_type_unknown || type > argument_type_variant ||
        (attributes & ~(uint32_t) (argument_attr_in | argument_attr_out))) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    if (!name || !*name) {
        dm::fail(dmbus_error_invalid_name);
        return nullptr;
    }
    // Arguments always go onto the origin, so an argument added through a copy is seen by the
    // origin and all its copies. Names must be unique there.
    function_t* target = const_cast<function_t*>(origin(fn));
    for (const auto& a : target->args) {
        if (a->name == name) {
            dm::fail(dmbus_error_already_exists);
            return nullptr;
        }
    }
    return guarded<function_argument_t*>(nullptr, [&] {
        auto arg = std::make_unique<function_argument_t>();
        if (target->owner)
            target->owner->dm->made++;
        arg->fn = target;
        // pos is the argument's place in the origin's list, which function_nextArgument steps by.
        arg->pos = target->args.size();
        arg->name = name;
        arg->type = type;
        // Attributes of 0 mean an input argument. Only the in and out bits are accepted.
        arg->attrs = attributes ? attributes : static_cast<uint32_t>(argument_attr_in);
        target->args.push_back(std::move(arg));
        return target->args.back().get();
    });
}

extern "C" function_argument_t* function_firstArgument(const function_t* fn)
{
    if (!fn)
        return nullptr;
    const function_t* o = origin(fn);
    return o->args.empty() ? nullptr : o->args.front().get();
}

extern "C" function_argument_t* function_nextArgument(const function_argument_t* arg)
{
    // Steps to pos + 1 in the owning function's list. The last argument gives NULL.
    if (!arg || arg->pos + 1 >= arg->fn->args.size())
        return nullptr;
    return arg->fn->args[arg->pos + 1].get();
}

extern "C" const char* function_argumentName(const function_argument_t* arg)
{
    return arg ? arg->name.c_str() : nullptr;
}

extern "C" argument_type_t function_argumentType(const function_argument_t* arg)
{
    return arg ? arg->type : argument_type_unknown;
}

extern "C" uint32_t function_argumentAttributes(const function_argument_t* arg)
{
    return arg ? arg->attrs : 0;
}

// Gives each unnamed (positional) value, in list order, the name of the next declared input
// argument not already used by a named value. For example, with inputs a, b, c declared and values
// b="x", 1, 2, the values 1 and 2 become a and c. Output-only arguments are never given to
// positional values.
extern "C" bool function_nameArguments(const function_t* fn, argument_value_list_t* args)
{
    if (!fn || !args)
        return dm::fail(dmbus_error_invalid_parameter);
    return guarded(false, [&] {
        std::vector<argument_value_t*> positional;
        std::vector<std::string> used;
        for (argument_value_t* v = argument_valueFirstArgument(args); v; v = argument_valueNextArgument(v)) {
            if (*v->name)
                used.emplace_back(v->name);
            else
                positional.push_back(v);
        }
        std::vector<const char*> names;
        for (const auto& a : origin(fn)->args) {
            if (!(a->attrs & argument_attr_in))
                continue;
            bool taken = false;
            for (const auto& u : used)
                taken = taken || u == a->name;
            if (!taken)
                names.push_back(a->name.c_str());
        }
        // More positional values than free input names fail with dmbus_error_invalid_argument
        // before any value is renamed.
        if (positional.size() > names.size())
            return dm::fail(dmbus_error_invalid_argument);
        for (size_t i = 0; i < positional.size(); ++i) {
            // A rename failure stops here, and values renamed before it keep their new names.
            if (!argument_valueSetName(positional[i], names[i]))
                return false;
        }
        return true;
    });
}
