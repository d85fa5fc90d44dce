// Which server a path reaches, and the registry's bookkeeping.
#include <gtest/gtest.h>

#include "registry.h"
#include "route_key.h"

using namespace sysbus;

// One row of the keyOfPath table: the path, whether it is read in slash notation, and the expected
// target, the name tried first and alt, the label tried second, which is empty where there is
// none.
struct PathCase {
    const char* path;
    bool slash;
    Target target;
    const char* name;
    const char* alt;
};

// Shown in test names instead of the struct's bytes.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << "path " << c.path << (c.slash ? " (slash)" : " (dot)");
}

class RouteKeyOfPath : public testing::TestWithParam<PathCase> {};

TEST_P(RouteKeyOfPath, FirstElement)
{
    const PathCase& c = GetParam();
    // The notation flag is passed through, so the same string can give different keys:
    // "org.a.Svc/org/a/Obj.org.a.Iface" gives name "org" in dot notation, but name "org.a.Svc"
    // with alt "org" in slash notation.
    RouteKey k = keyOfPath(c.path, c.slash);
    EXPECT_EQ(k.target, c.target) << c.path;
    EXPECT_EQ(k.name, c.name) << c.path;
    EXPECT_EQ(k.alt, c.alt) << c.path;
}

// The empty path and lone or doubled slashes reach root with empty name and alt, "/" even in dot
// notation; a leading '/' is skipped in both notations, so "/UserManagement.User" still gives
// "UserManagement".
INSTANTIATE_TEST_SUITE_P(
    Paths, RouteKeyOfPath,
    testing::Values(PathCase{"", false, Target::root, "", ""}, PathCase{"/", true, Target::root, "", ""},
                    PathCase{"/", false, Target::root, "", ""}, PathCase{"//", true, Target::root, "", ""},
                    PathCase{"UserManagement", false, Target::name, "UserManagement", ""},
                    PathCase{"UserManagement.User.1", false, Target::name, "UserManagement", ""},
                    PathCase{"/UserManagement.User", false, Target::name, "UserManagement", ""},
                    PathCase{"/UserManagement/User/admin", true, Target::name, "UserManagement", ""},
                    PathCase{"UserManagement/User", true, Target::name, "UserManagement", ""},
                    // Bridge paths: dot notation stops at the first '.' or '/'.
                    PathCase{"org.a.Svc/org/a/Obj.org.a.Iface", false, Target::name, "org", ""},
                    PathCase{"/org/a/Obj", false, Target::name, "org", ""},
                    // In slash notation the dotted label is tried second.
                    PathCase{"org.a.Svc/org/a/Obj.org.a.Iface", true, Target::name, "org.a.Svc", "org"},
                    PathCase{"/org.a.Svc/x", true, Target::name, "org.a.Svc", "org"}));

// Unlike PathCase there is no alt column, so only target and name are checked for finds.
struct FindCase {
    const char* base;
    const char* pattern;
    bool slash;
    Target target;
    const char* name;
};

void PrintTo(const FindCase& c, std::ostream* os)
{
    *os << "base " << c.base << " pattern " << c.pattern << (c.slash ? " (slash)" : " (dot)");
}

class RouteKeyOfFind : public testing::TestWithParam<FindCase> {};

// Per the rows below, a non-empty base such as "Device" decides the key even with pattern "*";
// with base "" or "/" the pattern's first element decides.
TEST_P(RouteKeyOfFind, BaseThenLiteralPatternElement)
{
    const FindCase& c = GetParam();
    RouteKey k = keyOfFind(c.base, c.pattern, c.slash);
    EXPECT_EQ(k.target, c.target) << c.base << " | " << c.pattern;
    EXPECT_EQ(k.name, c.name) << c.base << " | " << c.pattern;
}

// A first pattern element holding '*', '?', '[', an "@(" or "+(" group or an '=' gives fanout with
// empty name, as does an empty pattern or "/" in slash notation; a literal one such as "Device" in
// "Device.*.Name" gives that name.
INSTANTIATE_TEST_SUITE_P(
    Finds, RouteKeyOfFind,
    testing::Values(FindCase{"Device", "*", false, Target::name, "Device"},
                    FindCase{"", "Device.*.Name", false, Target::name, "Device"},
                    FindCase{"/", "Device/*", true, Target::name, "Device"},
                    FindCase{"", "*.User", false, Target::fanout, ""},
                    FindCase{"", "Dev?ce.X", false, Target::fanout, ""},
                    FindCase{"", "[DU]*", false, Target::fanout, ""},
                    FindCase{"", "@(Device|User).X", false, Target::fanout, ""},
                    FindCase{"", "+(a).X", false, Target::fanout, ""},
                    FindCase{"", "Name=x", false, Target::fanout, ""},
                    FindCase{"", "", false, Target::fanout, ""},
                    FindCase{"/", "/", true, Target::fanout, ""}));

// announce returns nullptr when the name is taken, or is announced again by its own server, and
// returns the current owner when it refuses, leaving the entry unchanged.
TEST(Registry, FirstOwnerKeepsANameAndRemovalTakesOnlyOwnNames)
{
    Registry reg;
    auto* a = reinterpret_cast<PeerState*>(0x10);
    auto* b = reinterpret_cast<PeerState*>(0x20);
    EXPECT_EQ(reg.announce("Device", a, ""), nullptr);
    // The third argument is kept on the entry as its ns, read back below through entries().
    EXPECT_EQ(reg.announce("Users", a, "ns1"), nullptr);
    EXPECT_EQ(reg.announce("Device", a, ""), nullptr);  // same server again
    EXPECT_EQ(reg.announce("Device", b, ""), a);        // refused: a keeps it
    EXPECT_EQ(reg.announce("Gateway", b, ""), nullptr);
    EXPECT_EQ(reg.find("Device"), a);
    EXPECT_EQ(reg.find("Users"), a);
    EXPECT_EQ(reg.entries().at("Users").ns, "ns1");
    // The first name is unknown, so the second one decides: "org.a.Svc" misses and "Users" gives
    // a.
    EXPECT_EQ(reg.find("org.a.Svc", "Users"), a);
    EXPECT_EQ(reg.find("Nope"), nullptr);
    // Each owner is listed once: a holds two names and b one, so the count is 2.
    EXPECT_EQ(reg.servers().size(), 2u);
    EXPECT_EQ(reg.namesOf(a), (std::vector<std::string>{"Device", "Users"}));

    // removeServer returns the names it dropped, here a's two; b's Gateway stays, and Device can
    // then be taken by b.
    auto gone = reg.removeServer(a);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(reg.find("Device"), nullptr);
    EXPECT_EQ(reg.find("Gateway"), b);
    EXPECT_EQ(reg.announce("Device", b, ""), nullptr);  // free again
    EXPECT_EQ(reg.servers(), std::vector<PeerState*>{b});
}

// Look-ups of the name found last, with names near it and after the
// changes that may move it.
TEST(Registry, TheNameFoundLastIsFoundAgainOnlyWhileItIsServed)
{
    Registry reg;
    auto* a = reinterpret_cast<PeerState*>(0x10);
    auto* b = reinterpret_cast<PeerState*>(0x20);
    EXPECT_EQ(reg.announce("Device", a, ""), nullptr);
    EXPECT_EQ(reg.find("Device"), a);
    EXPECT_EQ(reg.find("Device"), a);
    // Matching is exact and case-sensitive: a prefix, an extension and a case change of the name
    // just found all miss.
    EXPECT_EQ(reg.find("Devic"), nullptr);
    EXPECT_EQ(reg.find("DeviceX"), nullptr);
    EXPECT_EQ(reg.find("device"), nullptr);
    // "Devic" misses, so the second name is tried and finds a.
    EXPECT_EQ(reg.find("Devic", "Device"), a);
    EXPECT_EQ(reg.announce("Devices", b, ""), nullptr);  // a neighbour comes
    EXPECT_EQ(reg.find("Device"), a);
    EXPECT_EQ(reg.find("Devices"), b);
    // Devices was the name found last; after its server goes, a look-up of it must miss rather
    // than give the removed owner.
    EXPECT_EQ(reg.removeServer(b).size(), 1u);  // the one found last goes
    EXPECT_EQ(reg.find("Devices"), nullptr);
    EXPECT_EQ(reg.find("Device"), a);
    EXPECT_EQ(reg.removeServer(a).size(), 1u);
    EXPECT_EQ(reg.find("Device"), nullptr);
    EXPECT_EQ(reg.announce("Device", b, ""), nullptr);  // served anew, by another
    EXPECT_EQ(reg.find("Device"), b);
    // a owns nothing any more, so its removal returns no names and leaves b's Device in place.
    EXPECT_EQ(reg.removeServer(a).size(), 0u);  // another's removal leaves it
    EXPECT_EQ(reg.find("Device"), b);
}

TEST(Registry, OnlyRoutableNamesAreTaken)
{
    // Accepted are non-empty names without '.' or '/'; "a.b" and "a/b" are refused.
    EXPECT_TRUE(registrableName("UserManagement"));
    EXPECT_TRUE(registrableName("org"));
    EXPECT_FALSE(registrableName(""));
    EXPECT_FALSE(registrableName("a.b"));
    EXPECT_FALSE(registrableName("a/b"));
}
