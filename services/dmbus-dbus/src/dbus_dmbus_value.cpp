/* D-Bus arguments as bus values, and object paths as bus paths. libdbus has
 * validated every message it hands us, so texts here are well-formed. */
#include "dbus_dmbus.h"

#include "dmbus_bridge.h"
#include "dmbus_dbus.h"

#include <cctype>
#include <cstdlib>
#include <memory>

namespace {

// Reads a basic value into a zero-initialised T. T must have the D-Bus type's own width, for
// example dbus_int16_t for INT16, because libdbus writes that many bytes into it.
template <class T>
T basic(DBusMessageIter* arg)
{
    T value{};
    dbus_message_iter_get_basic(arg, &value);
    return value;
}

// Logs a failed setter with the type's name and passes its result through, so each variant_set_*
// returns what the setter returned.
bool checked(bool ok, const char* what)
{
    if (!ok) {
        TRACE_ERROR("Failed to set %s into variant", what);
    }
    return ok;
}

/* One member per basic D-Bus type: the value read in the type's own width
 * and stored with the framework's setter. */
bool variant_set_string(variant_t* value, DBusMessageIter* arg)
{
    return checked(variant_setChar(value, basic<const char*>(arg)), "string");
}
bool variant_set_int16(variant_t* value, DBusMessageIter* arg)
{
    return checked(variant_setInt16(value, basic<dbus_int16_t>(arg)), "int16");
}
bool variant_set_int32(variant_t* value, DBusMessageIter* arg)
{
    return checked(variant_setInt32(value, basic<dbus_int32_t>(arg)), "int32");
}
bool variant_set_int64(variant_t* value, DBusMessageIter* arg)
{
    return checked(variant_setInt64(value, basic<dbus_int64_t>(arg)), "int64");
}
bool variant_set_uint8(variant_t* value, DBusMessageIter* arg)
{
    return checked(variant_setUInt8(value, basic<unsigned char>(arg)), "uint8");
}
bool variant_set_uint16(variant_t* value, DBusMessageIter* arg)
{
    return checked(variant_setUInt16(value, basic<dbus_uint16_t>(arg)), "uint16");
}
bool variant_set_uint32(variant_t* value, DBusMessageIter* arg)
{
    return checked(variant_setUInt32(value, basic<dbus_uint32_t>(arg)), "uint32");
}
bool variant_set_uint64(variant_t* value, DBusMessageIter* arg)
{
    return checked(variant_setUInt64(value, basic<dbus_uint64_t>(arg)), "uint64");
}
bool variant_set_bool(variant_t* value, DBusMessageIter* arg)
{
    // dbus_bool_t is read in its full width; any non-zero value becomes true.
    return checked(variant_setBool(value, basic<dbus_bool_t>(arg) != 0), "bool");
}
bool variant_set_double(variant_t* value, DBusMessageIter* arg)
{
    return checked(variant_setDouble(value, basic<double>(arg)), "double");
}

/* ay: the bus's byte array, one copy of the bytes, no value per byte. */
bool variant_set_bytes(variant_t* value, DBusMessageIter* arg)
{
    DBusMessageIter sub;
    dbus_message_iter_recurse(arg, &sub);
    const unsigned char* data = nullptr;
    int count = 0;
    // An empty ay has no BYTE element to point at, so data stays null and count 0, which gives an
    // empty byte array.
    if (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_BYTE) {
        dbus_message_iter_get_fixed_array(&sub, &data, &count);
    }
    return checked(variant_setByteArray(value, data, size_t(count)), "byte array");
}

bool variant_add_array_elements(variant_list_t* list, DBusMessageIter* elm);
bool variant_add_map_elements(variant_map_t* map, DBusMessageIter* elm);

// Serves both ARRAY and STRUCT. A struct has no element type (INVALID here), so its members become
// a list, just as for an array. ay goes to the byte-array path, and a{..} becomes a map even when
// it is empty.
bool variant_set_array(variant_t* value, DBusMessageIter* arg)
{
    DBusMessageIter sub;
    bool array = dbus_message_iter_get_arg_type(arg) == DBUS_TYPE_ARRAY;
    int element = array ? dbus_message_iter_get_element_type(arg) : DBUS_TYPE_INVALID;
    if (element == DBUS_TYPE_BYTE) {
        return variant_set_bytes(value, arg);
    }
    dbus_message_iter_recurse(arg, &sub);
    TRACE_INFO("arg type = %c", dbus_message_iter_get_arg_type(&sub) ? dbus_message_iter_get_arg_type(&sub) : '0');
    // Whatever `value` held before is dropped before it is initialised as a map or list.
    variant_cleanup(value);
    if (element == DBUS_TYPE_DICT_ENTRY) {
        /* Also an empty a{..}: a map, not a list. */
        return variant_initialize(value, variant_type_map) && variant_add_map_elements(value->data.map, &sub);
    }
    return variant_initialize(value, variant_type_array) && variant_add_array_elements(value->data.list, &sub);
}

// An element that fails to convert, such as a descriptor, is logged and skipped rather than
// failing the array. Only a failed iterator allocation returns false, and then the list keeps the
// elements appended so far.
bool variant_add_array_elements(variant_list_t* list, DBusMessageIter* elm)
{
    for (; dbus_message_iter_get_arg_type(elm) != DBUS_TYPE_INVALID; dbus_message_iter_next(elm)) {
        variant_list_iterator_t* item = variant_list_iterator_create(nullptr);
        if (!item) {
            return false;
        }
        if (!dbus_arg_to_dmbus_variant(elm, variant_list_iterator_data(item))) {
            TRACE_ERROR("Failed to add variant to variant list");
            variant_list_iterator_destroy(item);
            continue;
        }
        variant_list_append(list, item);
    }
    return true;
}

// Each key is converted and then turned into text; a key that fails or gives no text is stored
// under "". A value that fails to convert drops its whole entry. Returns false only when a map
// iterator cannot be made.
bool variant_add_map_elements(variant_map_t* map, DBusMessageIter* elm)
{
    for (; dbus_message_iter_get_arg_type(elm) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(elm)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(elm, &entry);
        variant_t key{};
        if (!dbus_arg_to_dmbus_variant(&entry, &key)) {
            TRACE_ERROR("Failed to convert key value");
        }
        char* text = variant_char(&key);
        variant_cleanup(&key);
        variant_map_iterator_t* item = variant_map_iterator_create(text ? text : "", nullptr);
        free(text);
        if (!item) {
            return false;
        }
        // Moves the entry's iterator from the key to its value.
        dbus_message_iter_next(&entry);
        if (!dbus_arg_to_dmbus_variant(&entry, variant_map_iterator_data(item))) {
            TRACE_ERROR("Failed to add variant to variant list");
            variant_map_iterator_destroy(item);
            continue;
        }
        variant_map_append(map, item);
    }
    return true;
}

// A D-Bus variant is unwrapped in place: the value inside is converted into `value`, so no variant
// layer is left on the bus side.
bool variant_set_dbus_variant(variant_t* value, DBusMessageIter* arg)
{
    DBusMessageIter inner;
    dbus_message_iter_recurse(arg, &inner);
    return dbus_arg_to_dmbus_variant(&inner, value);
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else; for example 'B' becomes
// 11.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

} // namespace

// Converts one D-Bus argument by its type. Object paths and signatures become texts, as strings
// do. Any other type, including descriptors and INVALID, cleans `value` and returns false.
bool dbus_arg_to_dmbus_variant(DBusMessageIter* arg, variant_t* value)
{
    int type = dbus_message_iter_get_arg_type(arg);
    TRACE_INFO("Convert dbus type %c", type ? type : '0');
    switch (type) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: return variant_set_string(value, arg);
    case DBUS_TYPE_INT16: return variant_set_int16(value, arg);
    case DBUS_TYPE_INT32: return variant_set_int32(value, arg);
    case DBUS_TYPE_INT64: return variant_set_int64(value, arg);
    case DBUS_TYPE_BYTE: return variant_set_uint8(value, arg);
    case DBUS_TYPE_UINT16: return variant_set_uint16(value, arg);
    case DBUS_TYPE_UINT32: return variant_set_uint32(value, arg);
    case DBUS_TYPE_UINT64: return variant_set_uint64(value, arg);
    case DBUS_TYPE_BOOLEAN: return variant_set_bool(value, arg);
    case DBUS_TYPE_DOUBLE: return variant_set_double(value, arg);
    case DBUS_TYPE_ARRAY:
    case DBUS_TYPE_STRUCT: return variant_set_array(value, arg);
    case DBUS_TYPE_VARIANT: return variant_set_dbus_variant(value, arg);
    default:
        /* A descriptor means nothing in another process. */
        TRACE_INFO("Conversion not yet supported (type = %c)", type ? type : '0');
        variant_cleanup(value);
        return false;
    }
}

// With a prefix configured, only "/", "/<prefix>" and paths under "/<prefix>/" are accepted; the
// first two map to "/", and the others lose the prefix. For example, with prefix "acme",
// "/acme/Foo" becomes "/Foo". The rest is then unescaped.
bool dbus_path_to_dmbus_path(const char* objectPath, std::string& busPath)
{
    std::string path = objectPath ? objectPath : "/";
    if (appconfig.prefix) {
        std::string prefix = "/" + dmbus_dbus_prefix();
        if (path == "/" || path == prefix) {
            path = "/";
        } else if (path.compare(0, prefix.size() + 1, prefix + "/") == 0) {
            path.erase(0, prefix.size());
        } else {
            return false; /* not one of our objects */
        }
    }
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size();) {
        // "0x0x" stands for a literal "0x"; for example "0x0x41" becomes "0x41" and is not read as
        // a byte.
        if (path.compare(i, 4, "0x0x") == 0) {
            out += "0x";
            i += 4;
            continue;
        }
        // "0x" followed by two hex digits is one byte; i + 3 < size makes sure both digits exist.
        // A decoded zero byte is dropped. A "0x" without two hex digits is copied as it stands.
        if (path.compare(i, 2, "0x") == 0 && i + 3 < path.size() && hex_digit(path[i + 2]) >= 0 &&
            hex_digit(path[i + 3]) >= 0) {
            char byte = char(hex_digit(path[i + 2]) * 16 + hex_digit(path[i + 3]));
            if (byte != 0) {
                out += byte;
            }
            i += 4;
            continue;
        }
        out += path[i++];
    }
    // The result can only be empty when every character was a dropped zero byte such as "0x00"; it
    // then becomes "/".
    busPath = out.empty() ? "/" : out;
    return true;
}

bool dbus_msg_bus_path(DBusMessage* message, std::string& busPath)
{
    // A message without a path is taken as "/".
    return dbus_path_to_dmbus_path(dbus_message_get_path(message), busPath);
}
