// Values both ways. Every message built here is marshalled and read back by
// libdbus: that succeeds only for a valid message, which is what the
// dbus-daemon would otherwise disconnect us for.
#include "dbus_dmbus.h"
#include "dmbus_dbus.h"
#include "units.hpp"

#include <dbus/dbus.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

class Values : public BridgeUnit {};

using Build = std::function<void(variant_t*)>;

// The destination, path, interface and member only need to be well formed; each test appends its
// arguments to this call, and the destructor drops the reference.
struct Message {
    DBusMessage* msg = dbus_message_new_method_call("a.b", "/a", "a.b", "m");
    ~Message() { dbus_message_unref(msg); }
};

/* Whether libdbus reads the marshalled message back. */
bool valid(DBusMessage* msg)
{
    char* data = nullptr;
    int len = 0;
    dbus_message_set_serial(msg, 1); /* a message on the wire has one */
    // Marshalling and then demarshalling runs libdbus's full validation. The result is whether
    // demarshal returned a message; the copy and the buffer are freed either way.
    if (!dbus_message_marshal(msg, &data, &len)) {
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* back = dbus_message_demarshal(data, len, &error);
    dbus_free(data);
    dbus_error_free(&error);
    if (back) {
        dbus_message_unref(back);
    }
    return back != nullptr;
}

/* The signature of the value as an argument, which is valid in a message
 * together with the value wrapped in a variant. */
std::string written_only(const variant_t* v)
{
    // The value is appended once as a plain argument and once wrapped, so the message signature is
    // the argument's signature followed by "v"; cutting the last character leaves the argument's.
    // For example, an int32 gives "iv" and so "i". Unlike `written`, it does not compare this with
    // the variant's inner signature or with dmbus_variant_signature.
    Message m;
    DBusMessageIter it;
    dbus_message_iter_init_append(m.msg, &it);
    EXPECT_TRUE(dmbus_variant_to_dbus_arg(v, &it));
    EXPECT_TRUE(dbus_msg_add_variant(v, &it));
    EXPECT_TRUE(valid(m.msg)) << dbus_message_get_signature(m.msg);
    std::string sig = dbus_message_get_signature(m.msg);
    return sig.substr(0, sig.size() - 1);
}

/* The value as an argument and, wrapped, as a variant: the signatures. */
std::string written(const variant_t* v, std::string* wrappedSig = nullptr)
{
    // Three signatures must agree: the argument as appended, the type inside the wrapping variant,
    // and dmbus_variant_signature. For a map the message is "a{sv}v", and all three are "a{sv}".
    Message m;
    DBusMessageIter it;
    dbus_message_iter_init_append(m.msg, &it);
    EXPECT_TRUE(dmbus_variant_to_dbus_arg(v, &it));
    EXPECT_TRUE(dbus_msg_add_variant(v, &it));
    EXPECT_TRUE(valid(m.msg)) << dbus_message_get_signature(m.msg);
    std::string sig = dbus_message_get_signature(m.msg);
    DBusMessageIter read;
    dbus_message_iter_init(m.msg, &read);
    // Moves past the plain argument to the variant, whose contents are then opened to read the
    // type it declares.
    dbus_message_iter_next(&read);
    DBusMessageIter inner;
    dbus_message_iter_recurse(&read, &inner);
    char* inside = dbus_message_iter_get_signature(&inner);
    if (wrappedSig) {
        *wrappedSig = inside;
    }
    std::string own = sig.substr(0, sig.size() - 1);
    EXPECT_EQ(own, inside) << "a wrapper declares what it holds";
    EXPECT_EQ(own, dmbus_variant_signature(v));
    dbus_free(inside);
    return own;
}

// Turns `v` into an empty array and returns it, so calls can be chained as list_of(v)->data.list.
variant_t* list_of(variant_t* v)
{
    variant_initialize(v, variant_type_array);
    return v;
}

struct Case {
    const char* name;
    Build build;
    const char* signature;
};

TEST_F(Values, EveryValueGivesAValidMessageWithOneSignature)
{
    // The expected signatures show the rules. A value never set and a date-time are both written
    // as "s", and int8 as "n". A list takes its first element's type ("ai" even with text after an
    // int32), and an empty list is "av". Nested lists are "aai" only when the inner signatures
    // match, since [[1],[]] mixes ai and av. Byte arrays, even empty ones, are "ay".
    const Case cases[] = {
        {"string", [](variant_t* v) { variant_setChar(v, "x"); }, "s"},
        {"untyped", [](variant_t*) {}, "s"},
        {"int8", [](variant_t* v) { variant_setInt8(v, -5); }, "n"},
        {"uint8", [](variant_t* v) { variant_setUInt8(v, 200); }, "y"},
        {"uint64", [](variant_t* v) { variant_setUInt64(v, UINT64_MAX); }, "t"},
        {"bool", [](variant_t* v) { variant_setBool(v, true); }, "b"},
        {"double", [](variant_t* v) { variant_setDouble(v, 1.5); }, "d"},
        {"date-time", [](variant_t* v) { struct tm t{}; t.tm_year = 124; t.tm_mday = 1; variant_setDateTime(v, &t); },
         "s"},
        {"list of int32", [](variant_t* v) { variant_list_addInt32(list_of(v)->data.list, 1); variant_list_addInt32(v->data.list, 2); },
         "ai"},
        {"int32 then text: in the first's type",
         [](variant_t* v) { variant_list_addInt32(list_of(v)->data.list, 1); variant_list_addChar(v->data.list, "2"); },
         "ai"},
        {"empty list", [](variant_t* v) { list_of(v); }, "av"},
        {"[[1],[]]",
         [](variant_t* v) {
             variant_t a{}, b{};
             variant_list_addInt32(list_of(&a)->data.list, 1);
             list_of(&b);
             variant_list_add(list_of(v)->data.list, &a);
             variant_list_add(v->data.list, &b);
             variant_cleanup(&a);
             variant_cleanup(&b);
         },
         "av"},
        {"[[1],[2]]",
         [](variant_t* v) {
             variant_t a{};
             variant_list_addInt32(list_of(&a)->data.list, 1);
             variant_list_add(list_of(v)->data.list, &a);
             variant_list_add(v->data.list, &a);
             variant_cleanup(&a);
         },
         "aai"},
        {"[[1],\"x\"]",
         [](variant_t* v) {
             variant_t a{};
             variant_list_addInt32(list_of(&a)->data.list, 1);
             variant_list_add(list_of(v)->data.list, &a);
             variant_list_addChar(v->data.list, "x");
             variant_cleanup(&a);
         },
         "av"},
        {"map",
         [](variant_t* v) {
             variant_initialize(v, variant_type_map);
             variant_map_addInt32(v->data.map, "a", 1);
             variant_map_addChar(v->data.map, "b", "x");
         },
         "a{sv}"},
        {"byte array", [](variant_t* v) { variant_setByteArray(v, "\0\xff", 2); }, "ay"},
        {"empty byte array", [](variant_t* v) { variant_setByteArray(v, "", 0); }, "ay"},
        {"list of byte arrays and text",
         [](variant_t* v) {
             variant_t b{};
             variant_setByteArray(&b, "ab", 2);
             variant_list_add(list_of(v)->data.list, &b);
             variant_list_addChar(v->data.list, "x");
             variant_cleanup(&b);
         },
         "av"},
    };
    // Each case builds its value into a fresh variant, checks the signature through `written`, and
    // frees the value.
    for (const Case& c : cases) {
        variant_t v{};
        c.build(&v);
        EXPECT_EQ(written(&v), c.signature) << c.name;
        variant_cleanup(&v);
    }
}

TEST_F(Values, ListsOfVariantsWithL)
{
    // With varlist2arrayvar set, the mixed list that gives "ai" in the table above is written as
    // "av".
    appconfig.varlist2arrayvar = true;
    variant_t v{};
    variant_list_addInt32(list_of(&v)->data.list, 1);
    variant_list_addChar(v.data.list, "2");
    EXPECT_EQ(written(&v), "av");
    variant_cleanup(&v);
}

/* The signature of the value wrapped in a variant, in a valid message. */
std::string wrapped_only(const variant_t* v)
{
    // Only the wrapped form is appended, so this works for kinds that the plain argument writer
    // refuses.
    Message m;
    DBusMessageIter it;
    dbus_message_iter_init_append(m.msg, &it);
    EXPECT_TRUE(dbus_msg_add_variant(v, &it));
    EXPECT_TRUE(valid(m.msg));
    DBusMessageIter read;
    dbus_message_iter_init(m.msg, &read);
    DBusMessageIter inner;
    dbus_message_iter_recurse(&read, &inner);
    char* inside = dbus_message_iter_get_signature(&inner);
    std::string sig = inside;
    dbus_free(inside);
    return sig;
}

TEST_F(Values, OwnKindsAreNoTopLevelArgumentsButAreWrittenInsideContainers)
{
    // These are static so that the capture-less lambdas in `cases` can refer to them without
    // capturing.
    static variant_t target{};
    static variant_t list{};
    static variant_t map{};
    variant_setInt32(&target, 7);
    variant_list_addInt32(list_of(&list)->data.list, 1);
    variant_initialize(&map, variant_type_map);
    variant_map_addInt32(map.data.map, "a", 1);
    struct OwnKind {
        const char* name;
        Build build;
        bool argument;      /* appended at the top of a message */
        const char* inside; /* the signature inside a variant */
    };
    // References, list and map references, and descriptors are refused as top-level arguments and
    // write nothing, while inside a variant a reference writes its target's type. A reference to
    // nothing and a descriptor are written as "s".
    const OwnKind cases[] = {
        {"reference", [](variant_t* v) { variant_setReference(v, &target); }, false, "i"},
        {"reference to nothing", [](variant_t* v) { variant_setReference(v, nullptr); }, false, "s"},
        {"list reference", [](variant_t* v) { variant_setArrayReference(v, list.data.list); }, false, "ai"},
        {"map reference", [](variant_t* v) { variant_setMapReference(v, map.data.map); }, false, "a{sv}"},
        {"descriptor", [](variant_t* v) { variant_setFd(v, 0); }, false, "s"},
        {"byte array", [](variant_t* v) { variant_setByteArray(v, "ab", 2); }, true, "ay"},
    };
    for (const OwnKind& c : cases) {
        variant_t v{};
        c.build(&v);
        Message m;
        DBusMessageIter it;
        dbus_message_iter_init_append(m.msg, &it);
        EXPECT_EQ(dmbus_variant_to_dbus_arg(&v, &it), c.argument) << c.name;
        EXPECT_EQ(std::string(dbus_message_get_signature(m.msg)), c.argument ? "ay" : "") << c.name;
        EXPECT_EQ(wrapped_only(&v), c.inside) << c.name;

        /* Among other arguments: left out, and the next one follows. */
        Message two;
        // dbus_args_writer skips a refused value without setting `failed`, so the next argument
        // still goes in; the signature is "ays" or just "s".
        dbus_args_writer args(two.msg);
        variant_t after{};
        variant_setChar(&after, "next");
        EXPECT_EQ(args.add(&v), c.argument) << c.name;
        EXPECT_TRUE(args.add(&after)) << c.name;
        EXPECT_FALSE(args.failed) << c.name;
        EXPECT_EQ(std::string(dbus_message_get_signature(two.msg)), c.argument ? "ays" : "s") << c.name;
        EXPECT_TRUE(valid(two.msg)) << c.name;
        variant_cleanup(&after);
        variant_cleanup(&v);
    }

    /* A list of references holds their targets. */
    variant_t refs{};
    variant_t ref{};
    variant_setReference(&ref, &target);
    variant_list_add(list_of(&refs)->data.list, &ref);
    // Inside a list each reference is written as its target, an int32, so the list is "ai".
    EXPECT_EQ(written(&refs), "ai");
    /* Named as the type to write: nothing either. */
    Message m;
    DBusMessageIter it;
    dbus_message_iter_init_append(m.msg, &it);
    // Asking for the reference type explicitly is refused in the same way and leaves the message
    // empty.
    EXPECT_FALSE(dmbus_variant_to_dbus_arg_typed(&target, variant_type_reference, &it));
    EXPECT_EQ(std::string(dbus_message_get_signature(m.msg)), "");
    variant_cleanup(&ref);
    variant_cleanup(&refs);
    variant_cleanup(&list);
    variant_cleanup(&map);
    variant_cleanup(&target);
}

TEST_F(Values, NestingPastTheLimitIsCutToText)
{
    variant_t v{};
    variant_setInt32(&v, 1);
    // Forty levels of lists, each wrapping the one before.
    for (int i = 0; i < 40; i++) {
        variant_t outer{};
        variant_list_add(list_of(&outer)->data.list, &v);
        variant_cleanup(&v);
        v = outer;
    }
    std::string sig = written_only(&v);
    // D-Bus allows at most 32 nested arrays, so the writer cuts the nesting short and writes the
    // innermost remaining level as a string, which ends the signature with 's'.
    EXPECT_LT(sig.size(), 32u);
    EXPECT_EQ(sig.back(), 's');
    variant_cleanup(&v);

    /* Maps nest through variants: the same limit. */
    variant_setInt32(&v, 1);
    for (int i = 0; i < 40; i++) {
        variant_t outer{};
        variant_initialize(&outer, variant_type_map);
        variant_map_add(outer.data.map, "k", &v);
        variant_cleanup(&v);
        v = outer;
    }
    // Each map level holds the next one as a variant value, so the top-level signature stays
    // "a{sv}" however deep the nesting goes.
    EXPECT_EQ(written_only(&v), "a{sv}");
    variant_cleanup(&v);
}

TEST_F(Values, TextBecomesValidUtf8)
{
    struct Text {
        const char* in;
        const char* out;
    };
    // Each invalid byte becomes its own U+FFFD sequence: the overlong pair gives two, the
    // surrogate three, the out-of-range four, and the cut sequence two. Valid multibyte characters
    // pass through unchanged.
    const Text cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9", "caf\xEF\xBF\xBD"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},             /* overlong NUL */
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, /* surrogate */
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, /* past U+10FFFF */
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Text& c : cases) {
        std::string out = dbus_text(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_TRUE(dbus_validate_utf8(out.c_str(), nullptr));
    }
    // A null pointer gives an empty string, not a crash.
    EXPECT_EQ(dbus_text(nullptr), "");

    variant_t latin{};
    variant_setChar(&latin, "caf\xE9");
    // A Latin-1 string is still written as "s" in a message that libdbus accepts.
    EXPECT_EQ(written(&latin), "s");
    variant_cleanup(&latin);
}

TEST_F(Values, TooManyArgumentsForOneMessageAreRefused)
{
    Message m;
    dbus_args_writer args(m.msg);
    variant_t v{};
    variant_setInt32(&v, 1);
    int added = 0;
    // Each int32 adds one character to the signature. The writer refuses once the signature
    // reaches libdbus's maximum length, and the message stays valid; the 1000 bound only stops the
    // loop if it never refuses.
    while (args.add(&v) && added < 1000) {
        added++;
    }
    EXPECT_EQ(added, DBUS_MAXIMUM_SIGNATURE_LENGTH);
    EXPECT_TRUE(valid(m.msg));
    variant_cleanup(&v);
}

/* ---- D-Bus to bus ------------------------------------------------------------- */

/* Converts the first argument of a message built by `append`. */
std::string read_back(const std::function<void(DBusMessageIter*)>& append, variant_type_t* type = nullptr)
{
    // The argument is read into a variant that already holds "previous", so the result shows that
    // a failed conversion leaves nothing of the old value.
    Message m;
    DBusMessageIter it;
    dbus_message_iter_init_append(m.msg, &it);
    append(&it);
    DBusMessageIter read;
    dbus_message_iter_init(m.msg, &read);
    variant_t v{};
    variant_setChar(&v, "previous");
    bool ok = dbus_arg_to_dmbus_variant(&read, &v);
    if (type) {
        *type = variant_type(&v);
    }
    std::string out;
    // The result is text that is easy to compare: "map N k=v…", "list N type:text…" with numeric
    // variant types, "bytes N" followed by at most four byte values, or the plain text. A
    // conversion that fails gets the prefix "failed ".
    if (variant_type(&v) == variant_type_map) {
        out = "map " + std::to_string(variant_map_size(v.data.map));
        for (variant_map_iterator_t* e = variant_map_first(v.data.map); e; e = variant_map_iterator_next(e)) {
            char* text = variant_char(&e->data);
            // An entry with no text form is shown as "?".
            out += std::string(" ") + variant_map_iterator_key(e) + "=" + (text ? text : "?");
            free(text);
        }
    } else if (variant_type(&v) == variant_type_array) {
        out = "list " + std::to_string(variant_list_size(v.data.list));
        for (variant_list_iterator_t* e = variant_list_first(v.data.list); e; e = variant_list_iterator_next(e)) {
            char* text = variant_char(&e->data);
            out += std::string(" ") + std::to_string(variant_type(&e->data)) + ":" + (text ? text : "?");
            free(text);
        }
    } else if (variant_type(&v) == variant_type_byte_array) {
        size_t size = 0;
        const auto* bytes = static_cast<const unsigned char*>(variant_da_byteArray(&v, &size));
        out = "bytes " + std::to_string(size);
        for (size_t i = 0; i < size && i < 4; i++) {
            out += " " + std::to_string(bytes[i]);
        }
    } else {
        char* text = variant_char(&v);
        out = text ? text : "";
        free(text);
    }
    variant_cleanup(&v);
    return (ok ? "" : "failed ") + out;
}

// append_basic takes the address of the value. For strings T is const char*, so the address of the
// pointer is passed, which is what libdbus expects for string types.
template <class T>
void basic(DBusMessageIter* it, int code, T value)
{
    dbus_message_iter_append_basic(it, code, &value);
}

// Opens a container, lets `fill` append its contents, then closes it; `sig` is the contained
// signature, and it is null for structs and dict entries.
void container(DBusMessageIter* it, int code, const char* sig, const std::function<void(DBusMessageIter*)>& fill)
{
    DBusMessageIter sub;
    dbus_message_iter_open_container(it, code, sig, &sub);
    fill(&sub);
    dbus_message_iter_close_container(it, &sub);
}

// An object path and a signature become plain strings, a byte becomes uint8, and a variant is
// unwrapped to its contents. A dictionary becomes a map even when empty, with an int32 key turned
// into the text "5". An empty array of strings becomes an empty list.
TEST_F(Values, DbusArgumentsBecomeBusValues)
{
    variant_type_t type{};
    EXPECT_EQ(read_back([](DBusMessageIter* it) { basic<const char*>(it, DBUS_TYPE_OBJECT_PATH, "/a/b"); }, &type),
              "/a/b");
    EXPECT_EQ(type, variant_type_string);
    EXPECT_EQ(read_back([](DBusMessageIter* it) { basic<const char*>(it, DBUS_TYPE_SIGNATURE, "a{sv}"); }), "a{sv}");
    EXPECT_EQ(read_back([](DBusMessageIter* it) { basic<unsigned char>(it, DBUS_TYPE_BYTE, 200); }, &type), "200");
    EXPECT_EQ(type, variant_type_uint8);
    EXPECT_EQ(read_back([](DBusMessageIter* it) { basic<dbus_bool_t>(it, DBUS_TYPE_BOOLEAN, 1); }), "true");
    EXPECT_EQ(read_back([](DBusMessageIter* it) {
                  container(it, DBUS_TYPE_VARIANT, "q", [](DBusMessageIter* v) { basic<dbus_uint16_t>(v, DBUS_TYPE_UINT16, 7); });
              }, &type),
              "7");
    EXPECT_EQ(type, variant_type_uint16);
    EXPECT_EQ(read_back([](DBusMessageIter* it) {
                  container(it, DBUS_TYPE_ARRAY, "{sv}", [](DBusMessageIter* a) {
                      container(a, DBUS_TYPE_DICT_ENTRY, nullptr, [](DBusMessageIter* e) {
                          basic<const char*>(e, DBUS_TYPE_STRING, "a");
                          container(e, DBUS_TYPE_VARIANT, "i", [](DBusMessageIter* v) { basic<dbus_int32_t>(v, DBUS_TYPE_INT32, 1); });
                      });
                  });
              }),
              "map 1 a=1");
    /* An empty dictionary is still a map. */
    EXPECT_EQ(read_back([](DBusMessageIter* it) { container(it, DBUS_TYPE_ARRAY, "{sv}", [](DBusMessageIter*) {}); }),
              "map 0");
    EXPECT_EQ(read_back([](DBusMessageIter* it) {
                  container(it, DBUS_TYPE_ARRAY, "{iv}", [](DBusMessageIter* a) {
                      container(a, DBUS_TYPE_DICT_ENTRY, nullptr, [](DBusMessageIter* e) {
                          basic<dbus_int32_t>(e, DBUS_TYPE_INT32, 5);
                          container(e, DBUS_TYPE_VARIANT, "s", [](DBusMessageIter* v) { basic<const char*>(v, DBUS_TYPE_STRING, "five"); });
                      });
                  });
              }),
              "map 1 5=five");
    EXPECT_EQ(read_back([](DBusMessageIter* it) { container(it, DBUS_TYPE_ARRAY, "s", [](DBusMessageIter*) {}); }),
              "list 0");
    /* Bytes stay one byte array, also inside a variant or a struct. */
    auto bytes = [](DBusMessageIter* a) {
        basic<unsigned char>(a, DBUS_TYPE_BYTE, 1);
        basic<unsigned char>(a, DBUS_TYPE_BYTE, 255);
    };
    EXPECT_EQ(read_back([&](DBusMessageIter* it) { container(it, DBUS_TYPE_ARRAY, "y", bytes); }, &type),
              "bytes 2 1 255");
    EXPECT_EQ(type, variant_type_byte_array);
    EXPECT_EQ(read_back([](DBusMessageIter* it) { container(it, DBUS_TYPE_ARRAY, "y", [](DBusMessageIter*) {}); }),
              "bytes 0");
    EXPECT_EQ(read_back([&](DBusMessageIter* it) {
                  container(it, DBUS_TYPE_VARIANT, "ay", [&](DBusMessageIter* v) { container(v, DBUS_TYPE_ARRAY, "y", bytes); });
              }),
              "bytes 2 1 255");
    // A struct becomes a list of its members. The byte array inside it stays one element with no
    // text form, shown as "?".
    EXPECT_EQ(read_back([&](DBusMessageIter* it) {
                  container(it, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* s) {
                      container(s, DBUS_TYPE_ARRAY, "y", bytes);
                      basic<dbus_int32_t>(s, DBUS_TYPE_INT32, 3);
                  });
              }),
              "list 2 19:? 4:3");
    EXPECT_EQ(read_back([](DBusMessageIter* it) {
                  container(it, DBUS_TYPE_STRUCT, nullptr, [](DBusMessageIter* s) {
                      basic<dbus_int32_t>(s, DBUS_TYPE_INT32, 1);
                      basic<const char*>(s, DBUS_TYPE_OBJECT_PATH, "/p");
                  });
              }),
              "list 2 4:1 1:/p");
}

// A Unix descriptor is not converted: the read fails, and the variant is left empty with type
// unknown instead of keeping "previous". The descriptor is closed here.
TEST_F(Values, DescriptorsAreNotConvertedAndLeaveNothingBehind)
{
    int fd = open("/dev/null", O_RDONLY);
    variant_type_t type{};
    EXPECT_EQ(read_back([fd](DBusMessageIter* it) { basic<int>(it, DBUS_TYPE_UNIX_FD, fd); }, &type), "failed ");
    EXPECT_EQ(type, variant_type_unknown);
    close(fd);
}

} // namespace
