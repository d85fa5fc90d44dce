// Parameter values reached through their object.
#include "model.h"

#include <cstdlib>

namespace {

// Shared by every accessor here. Null arguments set dmbus_error_invalid_parameter and an unknown
// name sets dmbus_error_not_found; both return null.
parameter_t* lookup(object_t* obj, const char* name)
{
    if (!obj || !name) {
        dm::fail(dmbus_error_invalid_parameter);
        return nullptr;
    }
    parameter_t* p = dm::findParameter(obj, name);
    if (!p)
        dm::fail(dmbus_error_not_found);
    return p;
}

// The lookup comes first, so a missing parameter fails before any variant is built. The value goes
// into a temporary variant through the matching setter (variant_setInt32 for an int32_t, say). A
// failed setter skips parameter_setValue, and the temporary is cleaned up on every path.
template <typename Set, typename T> bool stage(object_t* obj, const char* name, Set set, T value)
{
    parameter_t* p = lookup(obj, name);
    if (!p)
        return false;
    variant_t v{};
    bool ok = set(&v, value) && parameter_setValue(p, &v);
    variant_cleanup(&v);
    return ok;
}

} // namespace

extern "C" parameter_t* object_getParameter(object_t* obj, const char* name)
{
    return lookup(obj, name);
}

extern "C" const variant_t* object_parameterValue(object_t* obj, const char* name)
{
    parameter_t* p = lookup(obj, name);
    return p ? parameter_getValue(p) : nullptr;
}

// A value that variant_char cannot render as text sets dmbus_error_invalid_value. A failed lookup
// keeps the error it already set.
extern "C" char* object_parameterCharValue(object_t* obj, const char* name)
{
    const variant_t* v = object_parameterValue(obj, name);
    if (!v)
        return nullptr;
    char* text = variant_char(v);
    if (!text)
        dm::fail(dmbus_error_invalid_value);
    return text;
}

extern "C" bool object_parameterSetValue(object_t* obj, const char* name, const variant_t* value)
{
    parameter_t* p = lookup(obj, name);
    return p && parameter_setValue(p, value);
}

extern "C" bool object_parameterSetCharValue(object_t* obj, const char* name, const char* text)
{
    if (!text)
        return dm::fail(dmbus_error_invalid_parameter);
    return stage(obj, name, variant_setChar, text);
}

// The string's buffer is passed to variant_setChar, so it is set exactly as plain char text would
// be.
extern "C" bool object_parameterSetStringValue(object_t* obj, const char* name, const string_t* text)
{
    if (!text)
        return dm::fail(dmbus_error_invalid_parameter);
    return stage(obj, name, variant_setChar, string_buffer(text));
}

// Each typed setter goes through stage with its matching variant setter. Their failures are
// therefore the lookup's, the setter's or parameter_setValue's.
extern "C" bool object_parameterSetBoolValue(object_t* obj, const char* name, bool value)
{
    return stage(obj, name, variant_setBool, value);
}

extern "C" bool object_parameterSetInt32Value(object_t* obj, const char* name, int32_t value)
{
    return stage(obj, name, variant_setInt32, value);
}

extern "C" bool object_parameterSetInt64Value(object_t* obj, const char* name, int64_t value)
{
    return stage(obj, name, variant_setInt64, value);
}

extern "C" bool object_parameterSetUInt32Value(object_t* obj, const char* name, uint32_t value)
{
    return stage(obj, name, variant_setUInt32, value);
}

extern "C" bool object_parameterSetUInt64Value(object_t* obj, const char* name, uint64_t value)
{
    return stage(obj, name, variant_setUInt64, value);
}
