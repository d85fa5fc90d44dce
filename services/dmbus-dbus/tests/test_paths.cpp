// Object paths, interface names and bus paths naming D-Bus objects.
#include "dbus_dmbus.h"
#include "dbus_interface.h"
#include "dmbus_dbus.h"
#include "units.hpp"

// Defined here as false; no test sets it.
bool exit_app = false;

namespace {

// Fixture for the tests that call the path and interface helpers directly.
class Paths : public BridgeUnit {};

// A refused path turns into the string "(refused)", so refusal is compared like any decoded
// result.
std::string decode(const char* path)
{
    std::string out;
    return dbus_path_to_dmbus_path(path, out) ? out : "(refused)";
}

struct RoundTrip {
    const char* name;
    const char* encoded;
};

TEST_F(Paths, NamesEncodeAndDecodeBack)
{
    // Characters outside letters, digits and '_' become "0x" plus two upper-case hex digits. A
    // literal "0x" becomes "0x0x". For example, "0x-1" gives "0x0x", then "0x2D" for '-', then
    // "1".
    const RoundTrip cases[] = {
        {"Wan-Port 1", "Wan0x2DPort0x201"}, {"a0xb", "a0x0xb"}, {"0x41", "0x0x41"},
        {"0x-1", "0x0x0x2D1"},              {"a:b", "a0x3Ab"},  {"plain_Name9", "plain_Name9"},
    };
    for (const RoundTrip& c : cases) {
        // With false, no service prefix is added even though the name is encoded.
        EXPECT_EQ(dmbus_dbus_path(c.name, false), c.encoded) << c.name;
        EXPECT_EQ(decode((std::string("/") + c.encoded).c_str()), std::string("/") + c.name) << c.name;
    }
    /* '/' separators pass; '.' is not turned into anything. */
    EXPECT_EQ(dmbus_dbus_path("Test/Wan-Port 1", false), "Test/Wan0x2DPort0x201");
}

TEST_F(Paths, DecodingTakesEitherCaseAndCopiesWhatIsNoEscape)
{
    // Lower-case hex is accepted and "0x00" decodes to nothing. A bad or cut-off escape is copied
    // as it stands, and "0x2F" yields a real '/'.
    const RoundTrip cases[] = {
        {"/Wan0x2dPort", "/Wan-Port"}, {"/a0x00b", "/ab"}, {"/a0xZZ", "/a0xZZ"},
        {"/end0x", "/end0x"},          {"/", "/"},         {"/a0x2F", "/a/"},
    };
    for (const RoundTrip& c : cases) {
        EXPECT_EQ(decode(c.name), c.encoded) << c.name;
    }
}

TEST_F(Paths, PrefixIsTheServiceNameAndMustBeThere)
{
    appconfig.prefix = true;
    // The prefix is added only when the call asks for it; appconfig.prefix alone does not add it.
    EXPECT_EQ(dmbus_dbus_path("UserManagement", true), "com/tevrano/dm/UserManagement");
    EXPECT_EQ(dmbus_dbus_path("UserManagement", false), "UserManagement");
    // The prefix must match whole path segments. A path without it is refused, and the bare prefix
    // decodes to "/".
    const RoundTrip cases[] = {
        {"/com/tevrano/dm/UserManagement", "/UserManagement"},
        {"/com/tevrano/dm/Test/Wan0x2DPort0x201", "/Test/Wan-Port 1"},
        {"/com/tevrano/dm", "/"},
        {"/", "/"},
        /* Not ours: any 15 characters used to pass for the prefix. */
        {"/zzz/zzzzzzz/zz/Test", "(refused)"},
        {"/com/tevrano/dmX/Test", "(refused)"},
        {"/com/tevrano", "(refused)"},
        {"/Test", "(refused)"},
    };
    for (const RoundTrip& c : cases) {
        EXPECT_EQ(decode(c.name), c.encoded) << c.name;
    }
}

TEST_F(Paths, InterfaceNamesReplaceBlanksDashesAndColons)
{
    // Each interface name starts with the service name, and blanks, dashes and colons become '_',
    // so the D-Bus path escapes do not appear here.
    EXPECT_EQ(dmbus_dbus_interface("UserManagement.Users"), "com.tevrano.dm.UserManagement.Users");
    EXPECT_EQ(dmbus_dbus_interface("Test.Wan-Port 1.a:b"), "com.tevrano.dm.Test.Wan_Port_1.a_b");
    EXPECT_EQ(dmbus_dbus_service_interface("dmbus.Notification"), "com.tevrano.dm.dmbus.Notification");
    // The '-' in the service name likewise becomes '_' in every interface derived from it.
    appconfig.dbus_service_name = "com.my-bridge";
    EXPECT_EQ(dmbus_dbus_interface("Users"), "com.my_bridge.Users");
    EXPECT_EQ(dmbus_dbus_service_interface("dmbus.Notification"), "com.my_bridge.dmbus.Notification");
}

struct Verify {
    const char* iface;
    const char* path;
    bool ok;
};

TEST_F(Paths, InterfaceOfACallMustBeThatOfItsPath)
{
    // The comparison is case-sensitive and needs the '_' form, not the path escapes. The root "/"
    // pairs only with the service name plus a trailing dot. A null or empty interface and an empty
    // path fail.
    const Verify cases[] = {
        {"com.tevrano.dm.Test.Wan_Port_1", "/Test/Wan-Port 1", true},
        {"com.tevrano.dm.Test.Wan0x2DPort0x201", "/Test/Wan-Port 1", false},
        {"com.tevrano.dm.test.wan_port_1", "/Test/Wan-Port 1", false},
        {"com.tevrano.dm.UserManagement", "/UserManagement", true},
        {"com.tevrano.dm.Users", "/UserManagement", false},
        {"com.tevrano.dm.", "/", true},
        {"com.tevrano.dm", "/", false},
        {"", "/Test", false},
        {nullptr, "/Test", false},
        {"com.tevrano.dm.", "", false},
    };
    for (const Verify& c : cases) {
        EXPECT_EQ(dbus_verify_interface(c.iface, c.path), c.ok) << (c.iface ? c.iface : "(null)") << " " << c.path;
    }
}

struct Split {
    const char* full;
    uint32_t attrs;
    bool ok;
    const char *service, *path, *iface;
};

TEST_F(Paths, BusPathsSplitIntoValidDbusNamesOnly)
{
    // A bus path splits into a service, an object path and a final dotted interface. It fails
    // without an interface, on quotes or blanks, or when the slash-separator attribute is set. A
    // unique name such as ":1.7" is accepted as a service.
    const Split cases[] = {
        {"org.a.Svc/org/a/Obj.org.a.Iface", 0, true, "org.a.Svc", "/org/a/Obj", "org.a.Iface"},
        {"org.a.Svc/org/a/Obj", 0, false, "", "", ""},
        {"org", 0, false, "", "", ""},
        {"org.nosuch", 0, false, "", "", ""},
        /* The parts go into match rules: quotes and commas never pass. */
        {"org.a.Svc/org/a/Obj.org.a.Iface',eavesdrop='true", 0, false, "", "", ""},
        {"org.a.Svc/org/a b/Obj.org.a.Iface", 0, false, "", "", ""},
        {"org.a.Svc/org/a/Obj.org.a.Iface", request_attr_slash_separator, false, "", "", ""},
        {":1.7/org/a/Obj.org.a.Iface", 0, true, ":1.7", "/org/a/Obj", "org.a.Iface"},
    };
    for (const Split& c : cases) {
        // The strings are fresh in each iteration, so the empty expectations show that a failed
        // split leaves all three parts empty.
        std::string s, p, i;
        EXPECT_EQ(dmbus_parse_path(c.full, s, p, i, c.attrs), c.ok) << c.full;
        EXPECT_EQ(s, c.service) << c.full;
        EXPECT_EQ(p, c.path) << c.full;
        EXPECT_EQ(i, c.iface) << c.full;
    }
}

} // namespace
