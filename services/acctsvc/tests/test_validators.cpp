// Validators and handlers: passwords become salted hashes whose salt and
// type are applied with them or not at all; group lists take their normal
// form; access flags stand for group membership; ids of new instances; the
// sweep after a group is deleted.
#include "acct_fixture.h"

#include <sys/stat.h>

#include <regex>

using namespace accttest;

namespace {

struct Validators : ::testing::Test {
    // Each test gets a fresh bus with bob added in group http with password "pw". The bob pointer
    // is cached for the tests.
    std::unique_ptr<AcctBus> bus;
    object_t* bob = nullptr;
    void SetUp() override
    {
        bus = std::make_unique<AcctBus>();
        ASSERT_TRUE(bus->started());
        ASSERT_TRUE(bus->call("addUser", {{"name", str("bob")}, {"password", str("pw")}, {"groups", str("http")}})
                        .succeeded());
        bob = bus->user("bob");
        ASSERT_NE(bob, nullptr);
    }
    std::string v(object_t* o, const char* p) { return AcctBus::value(o, p); }
    // Sets a parameter and commits. On failure the change is rolled back, so a refused value is
    // not left staged for the next commit.
    bool set(object_t* o, const char* p, const char* value)
    {
        bool ok = object_parameterSetCharValue(o, p, value) && object_commit(o);
        if (!ok)
            object_rollback(o);
        return ok;
    }
    std::string hashOf(const std::string& salt, const char* pw)
    {
        char out[ACCTSVC_TEXT_SIZE];
        EXPECT_TRUE(acctsvc_hashPassword("SSHA256", pw, salt.c_str(), out));
        return out;
    }
    // Stores an MD5 type and hash directly, bypassing validation. The return value of
    // setInitialValue is not checked.
    void plantMD5(object_t* user)
    {
        for (auto [p, value] : {std::pair{"PasswordType", "MD5"}, {"Password", "5f933566e6a228758725650790720349"}}) {
            variant_t val{};
            variant_setChar(&val, value);
            parameter_setInitialValue(object_getParameter(user, p), &val);
            variant_cleanup(&val);
        }
    }
};

TEST_F(Validators, EveryNewPasswordGetsAFreshSaltAndHash)
{
    plantMD5(bob);
    // Writing a plain password to a user of MD5 type switches the type to SSHA256, generates a
    // 64-hex salt and stores the hash of the new text.
    ASSERT_TRUE(set(bob, "Password", "x"));
    std::string salt1 = v(bob, "Salt"), hash1 = v(bob, "Password");
    EXPECT_EQ(v(bob, "PasswordType"), "SSHA256");
    EXPECT_TRUE(std::regex_match(salt1, std::regex("^[1-90a-f]{64}$")));
    EXPECT_EQ(hash1, hashOf(salt1, "x"));
    // Writing the same text again yields a different salt and therefore a different hash, which
    // still matches its own salt.
    ASSERT_TRUE(set(bob, "Password", "x"));
    EXPECT_NE(v(bob, "Salt"), salt1);
    EXPECT_NE(v(bob, "Password"), hash1);
    EXPECT_EQ(v(bob, "Password"), hashOf(v(bob, "Salt"), "x"));
}

TEST_F(Validators, AHashWrittenBackUnchangedIsNotHashedAgain)
{
    std::string salt = v(bob, "Salt"), hash = v(bob, "Password");
    // When the stored hash is written back, salt and hash stay as they were and "pw" still
    // authenticates, rather than the hash being hashed a second time.
    ASSERT_TRUE(set(bob, "Password", hash.c_str()));
    EXPECT_EQ(v(bob, "Salt"), salt);
    EXPECT_EQ(v(bob, "Password"), hash);
    EXPECT_TRUE(bus->call("authenticate", {{"name", str("bob")}, {"password", str("pw")}}).returnedTrue());
}

// The salt the validator makes belongs to the refused hash: neither may be applied.
TEST_F(Validators, ARefusedChangeLeavesPasswordSaltAndTypeTogether)
{
    std::string salt = v(bob, "Salt"), hash = v(bob, "Password");
    ASSERT_TRUE(object_parameterSetCharValue(bob, "Password", "y"));
    // The invalid group makes the whole commit fail, so the salt generated for "y" is discarded
    // along with the new hash.
    ASSERT_TRUE(object_parameterSetCharValue(bob, "UserGroupParticipation", "nosuch"));
    EXPECT_FALSE(object_commit(bob));
    EXPECT_EQ(v(bob, "Salt"), salt);
    EXPECT_EQ(v(bob, "Password"), hash);
    EXPECT_EQ(v(bob, "PasswordType"), "SSHA256");
    // A later unrelated commit applies nothing left over.
    ASSERT_TRUE(set(bob, "Enable", "true"));
    EXPECT_EQ(v(bob, "Salt"), salt);
    EXPECT_TRUE(bus->call("authenticate", {{"name", str("bob")}, {"password", str("pw")}}).returnedTrue());
}

TEST_F(Validators, GroupListsTakeTheirNormalForm)
{
    TraceCapture trace;
    // Empty items and repeats are removed before the value is stored, and the trace shows the
    // rewritten value.
    ASSERT_TRUE(set(bob, "UserGroupParticipation", "http,,admin,http"));
    EXPECT_EQ(v(bob, "UserGroupParticipation"), "http,admin");
    EXPECT_TRUE(trace.has("modified value is http,admin"));
    // An unknown group is refused with two trace lines in order, and the earlier list stays.
    EXPECT_FALSE(set(bob, "UserGroupParticipation", "http,nosuch"));
    EXPECT_TRUE(trace.inOrder({"invalid group: nosuch", "invalid groups"}));
    EXPECT_EQ(v(bob, "UserGroupParticipation"), "http,admin");
}

TEST_F(Validators, AFlagWithoutItsGroup)
{
    // Ftp is removed first, so the flag below has no group to stand for.
    ASSERT_TRUE(bus->call("removeGroup", {{"name", str("ftp")}}).succeeded());
    TraceCapture trace;
    // Setting the flag to true is refused, while false is accepted.
    EXPECT_FALSE(set(bob, "AllowFTPAccess", "true"));
    EXPECT_TRUE(trace.has("group for parameter AllowFTPAccess is not implemented"));
    EXPECT_TRUE(set(bob, "AllowFTPAccess", "false"));
    EXPECT_EQ(v(bob, "AllowFTPAccess"), "false");
}

TEST_F(Validators, FlagsStandForMembership)
{
    EXPECT_EQ(v(bob, "AllowHTTPAccess"), "true");
    EXPECT_EQ(v(bob, "RemoteAccessCapable"), "false");
    // Turning a flag on appends its group to the list, and turning one off removes it. The flag
    // values then read back from the list.
    ASSERT_TRUE(set(bob, "RemoteAccessCapable", "true"));
    EXPECT_EQ(v(bob, "UserGroupParticipation"), "http,remoteadmin");
    EXPECT_EQ(v(bob, "RemoteAccessCapable"), "true");
    ASSERT_TRUE(set(bob, "AllowHTTPAccess", "false"));
    EXPECT_EQ(v(bob, "UserGroupParticipation"), "remoteadmin");
    // false for a non-member is the value it has: no change, no ERROR lines.
    TraceCapture trace;
    // False for a group bob is not in commits cleanly and leaves the list as it is.
    EXPECT_TRUE(set(bob, "AllowFTPAccess", "false"));
    EXPECT_FALSE(trace.has("unable to remove")) << trace.all();
    EXPECT_EQ(v(bob, "UserGroupParticipation"), "remoteadmin");
}

TEST_F(Validators, AFlagSetWhileTheUserIsCreatedHasNoEffect)
{
    object_t* users = bus->users();
    // A user created through the object layer in one commit together with its parameters.
    object_t* carol = object_createInstance(users, 0, "carol");
    ASSERT_NE(carol, nullptr);
    ASSERT_TRUE(object_parameterSetCharValue(carol, "UserName", "carol"));
    ASSERT_TRUE(object_parameterSetCharValue(carol, "Password", "pw"));
    ASSERT_TRUE(object_parameterSetBoolValue(carol, "AllowHTTPAccess", true));
    // The HTTP flag set during creation is not applied: the list stays empty and the flag reads
    // false.
    ASSERT_TRUE(object_commit(users));
    EXPECT_EQ(v(carol, "UserGroupParticipation"), "");
    EXPECT_EQ(v(carol, "AllowHTTPAccess"), "false");
}

TEST_F(Validators, NewInstancesTakeTheirIndexAsIdUnlessGivenOne)
{
    object_t* users = bus->users();
    object_t* dave = object_createInstance(users, 0, "dave");
    object_t* erin = object_createInstance(users, 0, "erin");
    ASSERT_TRUE(dave && erin);
    // Erin is given an explicit UID, while dave gets none.
    object_parameterSetCharValue(erin, "UID", "42");
    ASSERT_TRUE(object_commit(users));
    // Without a UID, the instance index is used, here compared against the index form of the
    // instance name. The explicit 42 is kept.
    EXPECT_EQ(v(dave, "UID"), object_name(dave, 0));
    EXPECT_EQ(v(erin, "UID"), "42");
    ASSERT_TRUE(bus->call("addGroup", {{"name", str("staff")}}).succeeded());
    // Groups follow the same rule for GID.
    EXPECT_EQ(v(bus->group("staff"), "GID"), object_name(bus->group("staff"), 0));
}

TEST_F(Validators, ADeletedGroupLeavesEveryListInOneCommit)
{
    object_t* admin = bus->user("admin");
    ASSERT_TRUE(set(admin, "UserGroupParticipation", "admin,http"));
    ASSERT_TRUE(bus->call("addUser", {{"name", str("carol")}, {"password", str("pw")}, {"groups", str("ftp")}})
                    .succeeded());
    // Waiting for the pending save before capturing keeps its lines out of the counts below.
    bus->waitForSave();
    TraceCapture trace;
    ASSERT_TRUE(bus->call("removeGroup", {{"name", str("http")}}).succeeded());
    EXPECT_EQ(v(admin, "UserGroupParticipation"), "admin");
    EXPECT_EQ(v(bob, "UserGroupParticipation"), "");
    EXPECT_EQ(v(bus->user("carol"), "UserGroupParticipation"), "ftp");
    // Carol, in ftp only, was no member of http, so exactly one removal traces as failed.
    EXPECT_EQ(trace.count("unable to remove group from list"), 1u) << "carol was no member";
    // The deletion and the two lists that changed, all in the one call.
    EXPECT_EQ(trace.count("preparing to rewrite passwd file"), 3u) << trace.all();
    // Both changed lists go through validation within the one commit.
    EXPECT_EQ(trace.count("modified value is"), 2u) << "one commit validates both lists";
}

TEST_F(Validators, ABurstOfChangesIsSavedOnce)
{
    bus->waitForSave();
    TraceCapture trace;
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(set(bob, "Enable", i % 2 ? "true" : "false"));
    // Ten commits prepare ten rewrites, while the save and the passwd regeneration happen once
    // after waitForSave and a short spin.
    EXPECT_EQ(trace.count("preparing to rewrite passwd file"), 10u);
    ASSERT_TRUE(bus->waitForSave());
    bus->spin(50);
    EXPECT_EQ(trace.count("saving datamodel into /tmp/acctsvc-config.odl"), 1u);
    EXPECT_EQ(trace.count("regenerating /tmp/dmbuspasswd file"), 1u);
    struct stat st {};
    ASSERT_EQ(stat(ACCTSVC_CONFIG_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Spinning past ACCTSVC_SAVE_DELAY with no further changes brings no second save.
    bus->spin(ACCTSVC_SAVE_DELAY + 100);
    EXPECT_EQ(trace.count("saving datamodel into"), 1u) << "no change, no save";
}

TEST_F(Validators, EntryCounts)
{
    object_t* um = object_parent(bus->users());
    // The counts are 2 users (admin from the defaults and bob from SetUp) and 4 groups (the
    // built-in ones).
    EXPECT_EQ(AcctBus::value(um, "UserNumberOfEntries"), "2");
    EXPECT_EQ(AcctBus::value(um, "GroupNumberOfEntries"), "4");
}

} // namespace
