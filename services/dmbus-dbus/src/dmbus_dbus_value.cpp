/* Bus values as D-Bus arguments. Every container is opened with a signature
 * computed from what it will hold, and what goes in always matches it: a
 * mismatch, an empty signature or invalid UTF-8 makes libdbus abort or
 * write a message the dbus-daemon disconnects us for. */
#include "dmbus_dbus.h"

#include "dbus_dmbus.h"
#include "dmbus_bridge.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

/* Containers nested deeper than this are written as an empty text: D-Bus
 * refuses messages nested past 32 levels. */
constexpr int kMaxDepth = 20;

// Deleter for the malloc'd text that variant_char returns; HeapText frees it on every return path.
struct FreeText {
    void operator()(char* text) const { free(text); }
};
using HeapText = std::unique_ptr<char, FreeText>;

/* A reference stands for what it refers to (NULL: nothing). */
const variant_t* resolved(const variant_t* value)
{
    // References are followed at most 32 links deep, so a cycle gives NULL instead of looping; a
    // NULL value stays NULL.
    for (int links = 0; value && variant_type(value) == variant_type_reference; links++) {
        if (links >= 32) {
            return nullptr;
        }
        value = value->data.ref;
    }
    return value;
}

bool is_container(variant_type_t type)
{
    return type == variant_type_array || type == variant_type_map || type == variant_type_array_reference ||
           type == variant_type_map_reference || type == variant_type_byte_array;
}

bool is_scalar(variant_type_t type)
{
    // Relies on the enum order: every type up to date-time counts as a scalar.
    return type <= variant_type_date_time;
}

/* What a top-level argument can be: a reference, a list or map reference
 * and a descriptor are written only inside a container, where leaving a
 * value out would break its signature; a byte array is ay anywhere. */
bool has_argument_form(variant_type_t type)
{
    // Again by enum order: every type up to map, plus the byte array.
    return type <= variant_type_map || type == variant_type_byte_array;
}

const char* scalar_signature(variant_type_t type)
{
    switch (type) {
    case variant_type_int8:
    // int8 is written as "n" because D-Bus has no signed 8-bit type; write_scalar reads it with
    // variant_int16 to match.
    case variant_type_int16: return "n";
    case variant_type_int32: return "i";
    case variant_type_int64: return "x";
    case variant_type_uint8: return "y";
    case variant_type_uint16: return "q";
    case variant_type_uint32: return "u";
    case variant_type_uint64: return "t";
    case variant_type_bool: return "b";
    case variant_type_double: return "d";
    default: return "s"; /* unknown, string, date-time, file descriptor: text */
    }
}

std::string signature(const variant_t* value, int depth);

/* How the items of a list are written. */
struct ElementPlan {
    // convert writes each item in the first item's scalar type, own writes each in the signature
    // all items share, and wrap puts each in a variant.
    enum Mode { convert, own, wrap } mode = wrap;
    variant_type_t type = variant_type_unknown; /* convert: the first item's type */
    std::string sig = "v";
};

/* An empty list, or -L: variants. A first item of a plain type: every item
 * in that type. Otherwise the items' common signature, or variants when
 * they differ. `depth` is the items' own. */
ElementPlan element_plan(const variant_list_t* list, int depth)
{
    // The default plan is wrap with "v", so an empty or null list gives "av".
    ElementPlan plan;
    variant_list_iterator_t* first = list ? variant_list_first(list) : nullptr;
    if (appconfig.varlist2arrayvar || !first) {
        return plan;
    }
    const variant_t* head = resolved(&first->data);
    variant_type_t type = variant_type(head);
    // Example: [int32 5, string "7"] gives "ai", and the string is written through variant_int32.
    if (head && is_scalar(type)) {
        plan.mode = ElementPlan::convert;
        plan.type = type;
        plan.sig = scalar_signature(type);
        return plan;
    }
    // Container heads: all items must share one signature, e.g. two lists of int32 give "aai". A
    // single mismatch falls back to "av".
    std::string sig = signature(head, depth);
    for (variant_list_iterator_t* it = variant_list_iterator_next(first); it; it = variant_list_iterator_next(it)) {
        if (signature(resolved(&it->data), depth) != sig) {
            return plan;
        }
    }
    plan.mode = ElementPlan::own;
    plan.sig = sig;
    return plan;
}

std::string signature(const variant_t* value, int depth)
{
    variant_type_t type = variant_type(value);
    // A NULL value, or a container at kMaxDepth or deeper, gives "s"; write_value writes "" in the
    // same cases, so signature and content agree.
    if (!value || (is_container(type) && depth >= kMaxDepth)) {
        return "s";
    }
    switch (type) {
    case variant_type_array:
    // Recursive through element_plan. Example: a list of lists of uint8 gives "a" + "a" + "y" =
    // "aay".
    case variant_type_array_reference: return "a" + element_plan(variant_da_list(value), depth + 1).sig;
    case variant_type_map:
    // Maps are always a{sv} whatever their values hold, because dbus_msg_add_dict wraps every
    // value in a variant.
    case variant_type_map_reference: return "a{sv}";
    case variant_type_byte_array: return "ay";
    default: return scalar_signature(type);
    }
}

/* One member per basic D-Bus type: appended with its code. */
template <class T>
bool append_basic(DBusMessageIter* arg, int code, T value, const char* what)
{
    // libdbus reads the value through a pointer, so the copy's address is passed; for strings T is
    // const char*, so it receives a pointer to the pointer.
    if (!dbus_message_iter_append_basic(arg, code, &value)) {
        TRACE_ERROR("Failed to add %s to dbus msg", what);
        return false;
    }
    return true;
}

/* value: valid UTF-8 (dbus_text), which libdbus takes without a check. */
bool dbus_msg_add_string(const char* value, DBusMessageIter* args)
{
    // `value` must not be NULL (strlen); its length is recorded before the append.
    dbus_dmbus_note_bytes(strlen(value));
    return append_basic(args, DBUS_TYPE_STRING, value, "string");
}
bool dbus_msg_add_int16(int16_t value, DBusMessageIter* args)
{
    return append_basic<dbus_int16_t>(args, DBUS_TYPE_INT16, value, "int16");
}
bool dbus_msg_add_int32(int32_t value, DBusMessageIter* args)
{
    return append_basic<dbus_int32_t>(args, DBUS_TYPE_INT32, value, "int32");
}
bool dbus_msg_add_int64(int64_t value, DBusMessageIter* args)
{
    return append_basic<dbus_int64_t>(args, DBUS_TYPE_INT64, value, "int64");
}
bool dbus_msg_add_byte(uint8_t value, DBusMessageIter* args)
{
    return append_basic<unsigned char>(args, DBUS_TYPE_BYTE, value, "byte");
}
bool dbus_msg_add_uint16(uint16_t value, DBusMessageIter* args)
{
    return append_basic<dbus_uint16_t>(args, DBUS_TYPE_UINT16, value, "uint16");
}
bool dbus_msg_add_uint32(uint32_t value, DBusMessageIter* args)
{
    return append_basic<dbus_uint32_t>(args, DBUS_TYPE_UINT32, value, "uint32");
}
bool dbus_msg_add_uint64(uint64_t value, DBusMessageIter* args)
{
    return append_basic<dbus_uint64_t>(args, DBUS_TYPE_UINT64, value, "uint64");
}
bool dbus_msg_add_bool(bool value, DBusMessageIter* args)
{
    // dbus_bool_t is written as 0 or 1 only.
    return append_basic<dbus_bool_t>(args, DBUS_TYPE_BOOLEAN, value ? 1 : 0, "boolean");
}
bool dbus_msg_add_double(double value, DBusMessageIter* args)
{
    return append_basic<double>(args, DBUS_TYPE_DOUBLE, value, "double");
}

/* The text form of any value ("" when it has none). */
bool append_text_form(const variant_t* value, DBusMessageIter* arg)
{
    // A string's own data is used without allocating; any other type is converted by variant_char
    // and freed by HeapText.
    if (variant_type(value) == variant_type_string) {
        return dbus_msg_add_string(dbus_text(variant_da_char(value)).c_str(), arg);
    }
    // A NULL value gives NULL text, which dbus_text turns into "".
    HeapText text(value ? variant_char(value) : nullptr);
    return dbus_msg_add_string(dbus_text(text.get()).c_str(), arg);
}

bool write_value(const variant_t* value, int depth, DBusMessageIter* arg);

bool write_wrapped(const variant_t* value, int depth, DBusMessageIter* arg)
{
    // The signature is computed at depth + 1, the depth write_value is then given, so the
    // variant's declared type matches its content.
    std::string sig = signature(value, depth + 1);
    DBusMessageIter inner;
    if (!dbus_message_iter_open_container(arg, DBUS_TYPE_VARIANT, sig.c_str(), &inner)) {
        return false;
    }
    if (!write_value(value, depth + 1, &inner)) {
        // Abandoning the variant releases it when its content could not be written; the caller
        // then abandons its own container in turn.
        dbus_message_iter_abandon_container(arg, &inner);
        return false;
    }
    return dbus_message_iter_close_container(arg, &inner);
}

bool write_scalar(const variant_t* value, variant_type_t type, DBusMessageIter* arg)
{
    switch (type) {
    case variant_type_int8:
    case variant_type_int16: return dbus_msg_add_int16(variant_int16(value), arg);
    case variant_type_int32: return dbus_msg_add_int32(variant_int32(value), arg);
    case variant_type_int64: return dbus_msg_add_int64(variant_int64(value), arg);
    case variant_type_uint8: return dbus_msg_add_byte(variant_uint8(value), arg);
    case variant_type_uint16: return dbus_msg_add_uint16(variant_uint16(value), arg);
    case variant_type_uint32: return dbus_msg_add_uint32(variant_uint32(value), arg);
    case variant_type_uint64: return dbus_msg_add_uint64(variant_uint64(value), arg);
    case variant_type_bool: return dbus_msg_add_bool(variant_bool(value), arg);
    case variant_type_double: return dbus_msg_add_double(variant_double(value), arg);
    // String, date-time, unknown and anything else is written as text, matching "s" from
    // scalar_signature.
    default: return append_text_form(value, arg);
    }
}

/* The items as element_plan says; `depth` is the array's own. */
bool dbus_msg_add_array(const variant_list_t* list, DBusMessageIter* args, int depth = 0)
{
    // Items sit one level below the array; element_plan and the writes below use that same depth +
    // 1, so the plan's signature holds for every item.
    ElementPlan plan = element_plan(list, depth + 1);
    TRACE_INFO("Contained signature = [%s]", plan.sig.c_str());
    DBusMessageIter items;
    if (!dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, plan.sig.c_str(), &items)) {
        return false;
    }
    bool ok = true;
    size_t count = 0;
    // Stops at the first failed item.
    for (variant_list_iterator_t* it = list ? variant_list_first(list) : nullptr; it && ok;
         it = variant_list_iterator_next(it)) {
        const variant_t* item = resolved(&it->data);
        switch (plan.mode) {
        case ElementPlan::wrap: ok = write_wrapped(item, depth + 1, &items); break;
        case ElementPlan::convert: ok = write_scalar(item, plan.type, &items); break;
        case ElementPlan::own: ok = write_value(item, depth + 1, &items); break;
        }
        count++;
    }
    // Records a rough 16 bytes per item, counting a failed one too.
    dbus_dmbus_note_bytes(count * 16);
    if (!ok) {
        dbus_message_iter_abandon_container(args, &items);
        return false;
    }
    return dbus_message_iter_close_container(args, &items);
}

/* Every map as a{sv}. */
bool dbus_msg_add_dict(const variant_map_t* map, DBusMessageIter* arg, int depth = 0)
{
    DBusMessageIter entries;
    if (!dbus_message_iter_open_container(arg, DBUS_TYPE_ARRAY, "{sv}", &entries)) {
        return false;
    }
    bool ok = true;
    for (variant_map_iterator_t* it = map ? variant_map_first(map) : nullptr; it && ok;
         it = variant_map_iterator_next(it)) {
        DBusMessageIter entry;
        ok = dbus_message_iter_open_container(&entries, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        if (!ok) {
            break;
        }
        ok = dbus_msg_add_string(dbus_text(variant_map_iterator_key(it)).c_str(), &entry) &&
             write_wrapped(resolved(&it->data), depth + 2, &entry);
        // Closes the entry on success; otherwise abandons it and leaves ok false, which ends the
        // loop.
        ok = ok ? dbus_message_iter_close_container(&entries, &entry)
                : (dbus_message_iter_abandon_container(&entries, &entry), false);
    }
    if (!ok) {
        dbus_message_iter_abandon_container(arg, &entries);
        return false;
    }
    return dbus_message_iter_close_container(arg, &entries);
}

bool write_bytes(const variant_t* value, DBusMessageIter* arg)
{
    size_t size = 0;
    const auto* data = static_cast<const unsigned char*>(variant_da_byteArray(value, &size));
    DBusMessageIter bytes;
    if (!dbus_message_iter_open_container(arg, DBUS_TYPE_ARRAY, "y", &bytes)) {
        return false;
    }
    dbus_dmbus_note_bytes(size);
    // Nothing is appended for an empty array, and "ay" still closes empty.
    if (size > 0 && !dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, int(size))) {
        dbus_message_iter_abandon_container(arg, &bytes);
        return false;
    }
    return dbus_message_iter_close_container(arg, &bytes);
}

/* `value` as signature(value, depth) says. */
bool write_value(const variant_t* value, int depth, DBusMessageIter* arg)
{
    // Resolved here too, so callers may pass a reference.
    value = resolved(value);
    variant_type_t type = variant_type(value);
    if (!value || (is_container(type) && depth >= kMaxDepth)) {
        return dbus_msg_add_string("", arg);
    }
    switch (type) {
    case variant_type_array:
    case variant_type_array_reference: return dbus_msg_add_array(variant_da_list(value), arg, depth);
    case variant_type_map:
    case variant_type_map_reference: return dbus_msg_add_dict(variant_da_map(value), arg, depth);
    case variant_type_byte_array: return write_bytes(value, arg);
    default: return write_scalar(value, type, arg);
    }
}

/* Code points D-Bus takes: no overlong forms, no surrogates, at most
 * U+10FFFF. The length of a valid sequence at s, or 0. */
size_t utf8_sequence(const unsigned char* s, size_t left)
{
    // Lead byte: below 0x80 one byte, C2–DF two (C0 and C1 could only be overlong), E0–EF three,
    // F0–F4 four; any other lead byte gives 0.
    unsigned char b0 = s[0];
    size_t len = b0 < 0x80 ? 1 : (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                                 : (b0 >= 0xF0 && b0 <= 0xF4)   ? 4
                                                                 : 0;
    // A sequence cut off by the end of the text is invalid.
    if (len == 0 || len > left) {
        return 0;
    }
    for (size_t i = 1; i < len; i++) {
        // Each continuation byte must have the form 10xxxxxx.
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    // E0 needs a second byte of at least A0 (else overlong); ED needs one below A0 (else a
    // surrogate); F0 needs at least 90 (overlong); F4 needs below 90 (else above U+10FFFF).
    if ((b0 == 0xE0 && s[1] < 0xA0) || (b0 == 0xED && s[1] >= 0xA0) || (b0 == 0xF0 && s[1] < 0x90) ||
        (b0 == 0xF4 && s[1] >= 0x90)) {
        return 0;
    }
    return len;
}

} // namespace

std::string dbus_text(const char* text)
{
    if (!text) {
        return {};
    }
    // Valid text is returned unchanged without a rebuild.
    if (dbus_validate_utf8(text, nullptr)) {
        return text;
    }
    std::string in(text);
    std::string out;
    out.reserve(in.size() + 16);
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    // Each invalid byte becomes U+FFFD and only that byte is skipped. Example: "a\xFFb" gives "a",
    // U+FFFD, "b".
    for (size_t i = 0; i < in.size();) {
        size_t len = utf8_sequence(s + i, in.size() - i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i++;
        } else {
            out.append(in, i, len);
            i += len;
        }
    }
    if (!dbus_validate_utf8(out.c_str(), nullptr)) {
        /* Should our idea of UTF-8 ever differ from libdbus's: ASCII only. */
        for (char& c : out) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                c = '?';
            }
        }
    }
    return out;
}

bool dmbus_variant_to_dbus_arg(const variant_t* value, DBusMessageIter* arg)
{
    return dmbus_variant_to_dbus_arg_typed(value, variant_type(value), arg);
}

bool dmbus_variant_to_dbus_arg_typed(const variant_t* value, variant_type_t type, DBusMessageIter* arg)
{
    // The check uses the type given, not the resolved value's type.
    if (!has_argument_form(type)) {
        TRACE_INFO("Conversion not yet supported");
        return false;
    }
    value = resolved(value);
    // Scalars are written in the requested type, converting the value.
    if (is_scalar(type)) {
        return write_scalar(value, type, arg);
    }
    // An array was requested but the value holds no list: a temporary list from variant_list is
    // written, then cleaned up and freed here.
    if (type == variant_type_array && !variant_da_list(value)) {
        variant_list_t* list = variant_array(value);
        bool ok = dbus_msg_add_array(list, arg);
        if (list) {
            variant_list_cleanup(list);
            free(list);
        }
        return ok;
    }
    if (type == variant_type_map && !variant_da_map(value)) {
        TRACE_ERROR("Can not be converted to a map");
        return false;
    }
    // The rest is written by the value's own resolved type, from depth 0.
    return write_value(value, 0, arg);
}

variant_list_t* variant_array(const variant_t* variant)
{
    return variant ? variant_list(variant) : nullptr;
}

bool dbus_msg_add_variant(const variant_t* data, DBusMessageIter* entry)
{
    // Always wrapped in a variant, at depth 0.
    return write_wrapped(resolved(data), 0, entry);
}

void dmbus_variant_type_to_dbus_signature(const variant_t* data, string_t* sig)
{
    // Appends to `sig`; same result as dmbus_variant_signature.
    string_append(sig, signature(resolved(data), 0).c_str());
}

std::string dmbus_variant_signature(const variant_t* data)
{
    return signature(resolved(data), 0);
}

dbus_args_writer::dbus_args_writer(DBusMessage* message)
{
    // New arguments go after any the message already has.
    dbus_message_iter_init_append(message, &it);
}

bool dbus_args_writer::add(const variant_t* value)
{
    if (!has_argument_form(variant_type(value))) {
        TRACE_INFO("Conversion not yet supported");
        return false;
    }
    std::string sig = signature(resolved(value), 0);
    // The signatures of all arguments added so far together must stay within the D-Bus signature
    // limit.
    if (signatureLength + sig.size() > DBUS_MAXIMUM_SIGNATURE_LENGTH) {
        TRACE_ERROR("Too many arguments for one D-Bus message");
        failed = true;
        return false;
    }
    signatureLength += sig.size();
    // `failed` is sticky: after one failure, later adds still write but return false.
    failed = !write_value(value, 0, &it) || failed;
    return !failed;
}
