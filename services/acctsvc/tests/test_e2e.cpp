// The account plug-in in its real host behind the real system-bus router:
// changes survive a restart of the host, group entries of access lists
// follow the accounts in this host and in others, and a host killed at any
// moment leaves its files whole.
#include "acct_fixture.h"

#include <daemon_runner.hpp>

#include <random>

using namespace accttest;
using daemon_test::Daemon;

namespace {

// Runs the system-bus router and the account plug-in host as real processes in one temporary
// directory and drives them through a bus client. SetUp clears saved state and installs the access
// list, starts the router, waits until its socket accepts, and only then starts the host.
// startPlugin is reused to launch other hosts, such as the probe with its own definition. describe
// and everything turn the reply of getUsersAndGroups into text, so snapshots taken before and
// after a restart compare as plain strings.
struct Stack : ::testing::Test {
    std::string dir = daemon_test::tempDir();
    std::unique_ptr<Daemon> router;
    std::unique_ptr<Daemon> host;

    void SetUp() override
    {
        removeState();
        installAcl();
        router = std::make_unique<Daemon>(std::vector<std::string>{daemon_test::binary("dmbus_sysbus"), "-f"}, dir);
        ASSERT_TRUE(router->waitUntil([] { return daemon_test::accepts("/var/run/dmbus_sys"); }, 20));
        startHost();
    }
    void startHost() { host = startPlugin("acctsvc", definitionPath()); }
    std::unique_ptr<Daemon> startPlugin(const std::string& name, const std::string& definition)
    {
        return std::make_unique<Daemon>(
            std::vector<std::string>{daemon_test::binary("dmbus_plugin"), "-f", "-o", "stdout", "--verbose=400", "-n",
                                     name, "-c", definition},
            dir);
    }
    static Value text(const char* s) { return str(s); }
};

// Renders a value recursively: lists as bracketed items, maps as key=value pairs in iteration
// order, anything else by its text, each followed by a space. Every item is copied into a Value so
// the recursion takes one type; equal text for two snapshots therefore also needs the same map
// order.
std::string describe(const Value& v)
{
    if (variant_list_t* l = variant_da_list(&v.v)) {
        std::string out = "[";
        for (auto* it = variant_list_first(l); it; it = variant_list_iterator_next(it)) {
            Value item;
            variant_copy(&item.v, variant_list_iterator_data(it));
            out += describe(item) + " ";
        }
        return out + "]";
    }
    if (variant_map_t* m = variant_da_map(&v.v)) {
        std::string out = "{";
        for (auto* it = variant_map_first(m); it; it = variant_map_iterator_next(it)) {
            Value item;
            variant_copy(&item.v, variant_map_iterator_data(it));
            out += std::string(variant_map_iterator_key(it)) + "=" + describe(item) + " ";
        }
        return out + "}";
    }
    return v.text();
}

// One line per entry of the call's outs, name:rendered value, so a whole reply can be checked with
// find or compared with EXPECT_EQ.
std::string everything(BusClient& c)
{
    CallResult r = c.call("getUsersAndGroups", {});
    std::string out;
    for (auto& [name, value] : r.outs)
        out += name + ":" + describe(value) + "\n";
    return out;
}

TEST_F(Stack, ChangesSurviveARestartOfTheHost)
{
    BusClient c;
    ASSERT_TRUE(c.waitForHost()) << host->out();
    // EXPECT rather than ASSERT, so a failed call is reported with its function name and the
    // remaining steps still run.
    auto ok = [&](const std::string& fn, const std::vector<Arg>& args) {
        CallResult r = c.call(fn, args);
        EXPECT_TRUE(r.succeeded()) << fn;
    };
    // Each kind of edit happens before the restart: bob is created disabled, carol only to be
    // removed, alice gains staff and a new password, ftp goes and http is disabled.
    ok("addUser", {{"name", str("alice")}, {"password", str("alice-pw")}, {"groups", str("http")}});
    ok("addUser", {{"name", str("bob")}, {"password", str("bob-pw")}, {"groups", str("admin")},
                   {"enable", boolean(false)}});
    ok("addUser", {{"name", str("carol")}, {"password", str("carol-pw")}, {"groups", str("")}});
    ok("addGroup", {{"name", str("staff")}});
    ok("addUserToGroups", {{"name", str("alice")}, {"groups", str("staff")}});
    ok("changePassword", {{"name", str("alice")}, {"password", str("alice-new")}});
    ok("removeUser", {{"name", str("carol")}});
    ok("removeGroup", {{"name", str("ftp")}});
    ok("changeGroup", {{"name", str("http")}, {"enable", boolean(false)}});
    const std::string before = everything(c);
    EXPECT_NE(before.find("name=alice"), std::string::npos);
    EXPECT_EQ(before.find("carol"), std::string::npos);
    // The stored hash is taken before the stop and must come back unchanged, since a restart loads
    // it instead of hashing again.
    const std::string aliceHash = c.get("UserManagement.User.alice", "Password");
    // Stopped before the save timer ran: the host's stop writes what is pending.
    EXPECT_EQ(host->stop(), 0);
    startHost();
    ASSERT_TRUE(c.waitForHost()) << host->out();
    EXPECT_EQ(everything(c), before);
    EXPECT_EQ(c.get("UserManagement.User.alice", "Password"), aliceHash);
    // The list keeps the order of the edits: http from addUser, then staff appended by
    // addUserToGroups.
    EXPECT_EQ(c.get("UserManagement.User.alice", "UserGroupParticipation"), "http,staff");
    EXPECT_TRUE(c.call("authenticate", {{"name", str("alice")}, {"password", str("alice-new")}}).returnedTrue());
    EXPECT_FALSE(c.call("authenticate", {{"name", str("alice")}, {"password", str("alice-pw")}}).returnedTrue());
    // The right password is still refused for bob, so his disabled flag survived the restart.
    EXPECT_FALSE(c.call("authenticate", {{"name", str("bob")}, {"password", str("bob-pw")}}).returnedTrue());
    EXPECT_FALSE(c.call("authenticate", {{"name", str("carol")}, {"password", str("carol-pw")}}).returnedTrue());
    EXPECT_NE(host->out().find("loading config from /tmp/acctsvc-config.odl"), std::string::npos);
    EXPECT_EQ(host->out().find("hashing the password"), std::string::npos) << "nothing hashed again";
    // Other programs read the same accounts from the image.
    errno = 0;
    // acctsvc_authenticate reads the image directly, outside the bus; errno is cleared first so a
    // null result shows its cause in the failure message.
    const acctsvc_user_t* alice = acctsvc_authenticate("alice", "alice-new");
    ASSERT_NE(alice, nullptr) << errno;
    EXPECT_STREQ(alice->password, aliceHash.c_str());
    EXPECT_EQ(acctsvc_authenticate("carol", "carol-pw"), nullptr);
}

// The request as uid 1000 sees it: the value of Probe.Secret in another host.
std::string probeAs1000()
{
    return runAs(1000, [] {
        BusClient c;
        return c.get("Probe", "Secret");
    });
}

std::string getUsersAs1000()
{
    return runAs(1000, [] {
        BusClient c;
        CallResult r = c.call("getUsers", {});
        // Reduces the reply to "listed" or the first error's code, so the tests can expect the
        // exact access-denied code.
        return r.errors.empty() ? std::string("listed") : "error " + std::to_string(r.errors[0].code);
    });
}

TEST_F(Stack, GroupEntriesFollowTheAccounts)
{
    BusClient c;
    ASSERT_TRUE(c.waitForHost()) << host->out();
    // The group comes first because its GID is known only once the host assigns it, and the
    // probe's access list names that number.
    ASSERT_TRUE(c.call("addGroup", {{"name", str("probe")}}).succeeded());
    std::string gid = c.get("UserManagement.Group.probe", "GID");
    ASSERT_TRUE(writeFile(dir + "/probe.odl", "object Probe\n  grant everybody read\n  grant group " + gid +
                                                  " read value\n  param string Secret = \"s3\"\nend\n"));
    auto probe = startPlugin("probe", dir + "/probe.odl");
    ASSERT_TRUE(probe->waitUntil([&] { return c.get("Probe", "Secret") == "s3"; }, 20)) << probe->out();
    // A value uid 1000 may not read is left out, parameter and all.
    EXPECT_EQ(probeAs1000(), "<none>");
    EXPECT_EQ(getUsersAs1000(), "error " + std::to_string(dmbus_error_access_denied));

    // An account whose UID is 1000, in the group "probe", then in "admin".
    ASSERT_TRUE(c.call("addUser", {{"name", str("op")}, {"password", str("op-pw")}, {"groups", str("probe")}})
                    .succeeded());
    // A UID of 1000 ties the account to the identity runAs uses; the read-back confirms the set
    // before any polling.
    ASSERT_TRUE(c.set("UserManagement.User.op", "UID", u32(1000)));
    EXPECT_EQ(c.get("UserManagement.User.op", "UID"), "1000");
    // The other host learns memberships only from the image, which is written after the save
    // delay, so this is polled.
    ASSERT_TRUE(probe->waitUntil([] { return probeAs1000() == "s3"; }, 20)) << "the other host reads the image";
    EXPECT_EQ(getUsersAs1000(), "error " + std::to_string(dmbus_error_access_denied));
    ASSERT_TRUE(c.call("addUserToGroups", {{"name", str("op")}, {"groups", str("admin")}}).succeeded());
    EXPECT_EQ(getUsersAs1000(), "listed") << "this host answers from its model at once";

    // A disabled account is in no group.
    ASSERT_TRUE(c.call("changeUser", {{"name", str("op")}, {"password", str("op-pw")}, {"groups", str("probe,admin")},
                                      {"enable", boolean(false)}})
                    .succeeded());
    EXPECT_EQ(getUsersAs1000(), "error " + std::to_string(dmbus_error_access_denied));
    ASSERT_TRUE(probe->waitUntil([] { return probeAs1000() == "<none>"; }, 20));
    probe->stop();
}

// A power cut between the temporary file and the rename, or anywhere else:
// killed at random moments while it saves, the host always restarts from
// whole files.
TEST_F(Stack, AHostKilledAtAnyMomentLeavesWholeFiles)
{
    // A fixed seed gives the same kill delays in every run.
    std::mt19937 random(42);
    BusClient c;
    for (int round = 0; round < 4; round++) {
        ASSERT_TRUE(c.waitForHost()) << "round " << round << "\n" << host->out();
        for (int k = 0; k < 3; k++)
            c.call("addGroup", {{"name", str("g" + std::to_string(round) + "_" + std::to_string(k))}});
        // random() % 150000 adds 0 to 149999 µs, so each sleep lasts 250 to about 400 ms and kills
        // land before, during or after a write.
        usleep(static_cast<useconds_t>(250000 + random() % 150000)); // around the 300 ms save
        // SIGKILL leaves the host no stop-time save, unlike the plain stop in the restart test.
        host->stop(SIGKILL);
        struct stat st {};
        // The image may not exist yet if no save has finished; when it does, it must have its full
        // fixed size.
        if (stat(ACCTSVC_IMAGE_PATH, &st) == 0) {
            EXPECT_EQ(st.st_size, 24072) << "round " << round;
        }
        startHost();
    }
    ASSERT_TRUE(c.waitForHost()) << host->out();
    EXPECT_EQ(host->out().find("unable to load config"), std::string::npos) << host->out();
}

} // namespace
