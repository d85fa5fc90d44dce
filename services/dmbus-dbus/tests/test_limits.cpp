// What one D-Bus message may become: values and bytes counted as the
// conversion would make them, before anything is converted.
#include "dbus_dmbus.h"
#include "units.hpp"

#include <dbus/dbus.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Fixture for the tests that call dbus_msg_over_limits directly.
class Limits : public BridgeUnit {};

using Fill = std::function<void(DBusMessageIter*)>;

// Builds a method call with placeholder names, lets fill append the arguments, and returns the
// limit check's text. An empty string means the message is accepted.
std::string over(const Fill& fill)
{
    DBusMessage* msg = dbus_message_new_method_call("a.b", "/a", "a.b", "m");
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    fill(&it);
    std::string text = dbus_msg_over_limits(msg);
    dbus_message_unref(msg);
    return text;
}

void fixed(DBusMessageIter* it, int code, const char* sig, size_t count, size_t width)
{
    // A zero-filled buffer of count times width bytes. For example, 131071 int32 values take
    // 524284 bytes.
    std::vector<unsigned char> zeros(count * width);
    const unsigned char* data = zeros.data();
    DBusMessageIter sub;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, sig, &sub);
    // The element count is passed to libdbus as an int.
    dbus_message_iter_append_fixed_array(&sub, code, &data, int(count));
    dbus_message_iter_close_container(it, &sub);
}

void strings(DBusMessageIter* it, size_t count, const std::string& text)
{
    DBusMessageIter sub;
    // Appends the same text count times, which gives an array of count strings.
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &sub);
    const char* p = text.c_str();
    for (size_t i = 0; i < count; i++) {
        dbus_message_iter_append_basic(&sub, DBUS_TYPE_STRING, &p);
    }
    dbus_message_iter_close_container(it, &sub);
}

/* a{sv} of `count` entries, each an int32 in a variant. */
void dict(DBusMessageIter* it, size_t count)
{
    DBusMessageIter sub;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &sub);
    // Every entry uses the same key "k" and the value 1.
    const char* key = "k";
    dbus_int32_t one = 1;
    for (size_t i = 0; i < count; i++) {
        DBusMessageIter entry, value;
        dbus_message_iter_open_container(&sub, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "i", &value);
        dbus_message_iter_append_basic(&value, DBUS_TYPE_INT32, &one);
        dbus_message_iter_close_container(&entry, &value);
        dbus_message_iter_close_container(&sub, &entry);
    }
    dbus_message_iter_close_container(it, &sub);
}

TEST_F(Limits, EachMessageIsMeasuredAgainstBothLimits)
{
    const std::string values = "Too many values in one message (limit 131072)";
    const std::string bytes = "Message too large (limit 8388608 bytes)";
    // Equal to the 131072 named in the expected message.
    const size_t most = DBUS_DMBUS_MAX_VALUES;
    struct Case {
        const char* name;
        Fill fill;
        std::string refused;
    };
    // The array itself counts as one value. So most - 1 elements add up to exactly most and pass,
    // while most elements make 131073 and are refused.
    const Case cases[] = {
        {"no arguments", [](DBusMessageIter*) {}, ""},
        /* The list is a value of its own. */
        {"ai at the limit", [&](DBusMessageIter* it) { fixed(it, DBUS_TYPE_INT32, "i", most - 1, 4); }, ""},
        {"ai past it", [&](DBusMessageIter* it) { fixed(it, DBUS_TYPE_INT32, "i", most, 4); }, values},
        {"250,000 int32", [](DBusMessageIter* it) { fixed(it, DBUS_TYPE_INT32, "i", 250000, 4); }, values},
        {"two arguments that add up past it",
         [&](DBusMessageIter* it) {
             // Two arrays of 65536 doubles count 65537 values each, 131074 in all, which is past
             // 131072.
             fixed(it, DBUS_TYPE_DOUBLE, "d", most / 2, 8);
             fixed(it, DBUS_TYPE_DOUBLE, "d", most / 2, 8);
         },
         values},
        {"entries: their values count, not the keys", [&](DBusMessageIter* it) { dict(it, most - 1); }, ""},
        {"entries past it", [&](DBusMessageIter* it) { dict(it, most); }, values},
        /* Bytes are one value, however many. */
        {"ay of 8 MiB", [](DBusMessageIter* it) { fixed(it, DBUS_TYPE_BYTE, "y", DBUS_DMBUS_MAX_BYTES, 1); }, ""},
        {"ay past 8 MiB", [](DBusMessageIter* it) { fixed(it, DBUS_TYPE_BYTE, "y", DBUS_DMBUS_MAX_BYTES + 1, 1); },
         bytes},
        {"texts past 8 MiB", [](DBusMessageIter* it) { strings(it, 9, std::string(1024 * 1024, 'x')); }, bytes},
        {"texts and bytes together",
         [](DBusMessageIter* it) {
             // 4 MiB of text plus 5 MiB of bytes make 9 MiB, which is over the 8388608-byte limit
             // although neither part is on its own.
             strings(it, 4, std::string(1024 * 1024, 'x'));
             fixed(it, DBUS_TYPE_BYTE, "y", 5 * 1024 * 1024, 1);
         },
         bytes},
        {"ay in a variant past 8 MiB",
         [](DBusMessageIter* it) {
             DBusMessageIter v;
             dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "ay", &v);
             // The byte array sits inside a variant and is still measured.
             fixed(&v, DBUS_TYPE_BYTE, "y", DBUS_DMBUS_MAX_BYTES + 1, 1);
             dbus_message_iter_close_container(it, &v);
         },
         bytes},
    };
    for (const Case& c : cases) {
        // Each case is labelled with its name, so a failure shows which fill was judged wrongly.
        EXPECT_EQ(over(c.fill), c.refused) << c.name;
    }
}

} // namespace
