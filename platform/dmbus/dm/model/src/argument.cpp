// Named argument values of a function call.
#include "model.h"

#include <cstdlib>
#include <cstring>

extern "C" argument_value_t* argument_valueCreate(const char* name)
{
    // calloc leaves the variant zeroed and the list link empty, so a new value is on no list. A
    // NULL name becomes an empty name, which function_nameArguments treats as positional. If
    // either allocation fails, both are freed (freeing NULL does nothing) and NULL is returned
    // with dmbus_error_no_memory.
    auto* v = static_cast<argument_value_t*>(std::calloc(1, sizeof(argument_value_t)));
    char* copy = strdup(name ? name : "");
    if (!v || !copy) {
        std::free(v);
        std::free(copy);
        dm::fail(dmbus_error_no_memory);
        return nullptr;
    }
    v->name = copy;
    return v;
}

extern "C" void argument_valueDestroy(argument_value_t* value)
{
    if (!value)
        return;
    // The value is unlinked from whatever list holds it before it is freed, so destroying a value
    // that is still listed leaves that list whole.
    llist_iterator_take(&value->it);
    variant_cleanup(&value->value);
    std::free(value->name);
    std::free(value);
}

extern "C" variant_t* argument_value(argument_value_t* value)
{
    return value ? &value->value : nullptr;
}

extern "C" const char* argument_valueName(const argument_value_t* value)
{
    return value ? value->name : nullptr;
}

extern "C" bool argument_valueSetName(argument_value_t* value, const char* name)
{
    if (!value)
        return dm::fail(dmbus_error_invalid_parameter);
    // The new name is copied before the old one is freed, so on failure the value keeps its old
    // name.
    char* copy = strdup(name ? name : "");
    if (!copy)
        return dm::fail(dmbus_error_no_memory);
    std::free(value->name);
    value->name = copy;
    return true;
}

extern "C" bool argument_valueAppend(argument_value_list_t* list, argument_value_t* value)
{
    if (!list || !value)
        return dm::fail(dmbus_error_invalid_parameter);
    return llist_append(list, &value->it);
}

extern "C" void argument_valueClear(argument_value_list_t* list)
{
    if (!list)
        return;
    // Takes values from the front until the list is empty, destroying each one.
    while (llist_iterator_t* it = llist_takeFirst(list))
        argument_valueDestroy(llist_item_data(it, argument_value_t, it));
}

extern "C" argument_value_t* argument_valueFirstArgument(const argument_value_list_t* list)
{
    llist_iterator_t* it = list ? llist_first(list) : nullptr;
    return it ? llist_item_data(it, argument_value_t, it) : nullptr;
}

extern "C" argument_value_t* argument_valueNextArgument(const argument_value_t* value)
{
    llist_iterator_t* it = value ? llist_iterator_next(&value->it) : nullptr;
    return it ? llist_item_data(it, argument_value_t, it) : nullptr;
}

extern "C" argument_value_t* argument_valueTakeArgumentFirst(argument_value_list_t* list)
{
    // The value is unlinked and handed over: the caller owns it and must destroy it.
    llist_iterator_t* it = list ? llist_takeFirst(list) : nullptr;
    return it ? llist_item_data(it, argument_value_t, it) : nullptr;
}

extern "C" bool argument_get(argument_value_t** out, argument_value_list_t* list, uint32_t attributes,
                             const char* name)
{
    if (!out || !list || !name)
        return dm::fail(dmbus_error_invalid_parameter);
    // Only the first value with the name is taken. Later duplicates stay on the list.
    for (argument_value_t* v = argument_valueFirstArgument(list); v; v = argument_valueNextArgument(v)) {
        if (std::strcmp(v->name, name) == 0) {
            // Unlinked here: the caller now owns the value. A missing name returns false with
            // dmbus_error_missing_argument.
            llist_iterator_take(&v->it);
            *out = v;
            return true;
        }
    }
    return dm::fail(dmbus_error_missing_argument);
}

extern "C" bool argument_getChar(char** out, argument_value_list_t* list, uint32_t attributes, const char* name,
                                 const char* def)
{
    if (!out || !list || !name)
        return dm::fail(dmbus_error_invalid_parameter);
    argument_value_t* v = nullptr;
    if (!argument_get(&v, list, attributes, name)) {
        // Without a default, a missing argument fails with the error argument_get set. With one,
        // the caller gets its own copy of the default to free.
        if (!def)
            return false;
        *out = strdup(def);
        return *out ? true : dm::fail(dmbus_error_no_memory);
    }
    char* text = nullptr;
    bool ok = variant_toChar(&text, &v->value) && text;
    // The argument was taken off the list, so it is destroyed whether or not it converted. A
    // failed conversion or a NULL text both count as dmbus_error_invalid_value.
    argument_valueDestroy(v);
    if (!ok) {
        std::free(text);
        return dm::fail(dmbus_error_invalid_value);
    }
    *out = text;
    return true;
}

extern "C" bool argument_getBool(bool* out, argument_value_list_t* list, uint32_t attributes, const char* name,
                                 bool def)
{
    if (!out || !list || !name)
        return dm::fail(dmbus_error_invalid_parameter);
    argument_value_t* v = nullptr;
    // A missing argument is not an error here: the default is used and the call succeeds.
    if (!argument_get(&v, list, attributes, name)) {
        *out = def;
        return true;
    }
    bool value = false;
    bool ok = variant_toBool(&value, &v->value);
    argument_valueDestroy(v);
    if (!ok)
        return dm::fail(dmbus_error_invalid_value);
    *out = value;
    return true;
}
