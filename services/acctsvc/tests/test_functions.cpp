// The editing functions: what they stage and commit, who may call them,
// and that every refused call leaves the model as it was.
#include "acct_fixture.h"

#include <sys/mount.h>

using namespace accttest;

namespace {

// Exercises each editing function of the plug-in in-process through an AcctBus, calling either as
// uid 0 or as the fixed caller 1000. grant puts an access entry on the parent of the users object
// so a caller can reach the functions, while object_aclSet on single records narrows what that
// caller may do with one account. acl flattens an object's entries into (id,flags) pairs for exact
// comparison, and hashOf recomputes the SSHA256 hash from a stored salt so a stored password can
// be checked without the plug-in. The tests cover default access entries, positional arguments,
// ownership and rights checks, all-or-nothing removal, and commits after a failed salt generation.
constexpr uint32_t caller = 1000;

struct Functions : ::testing::Test {
    std::unique_ptr<AcctBus> bus;
    void SetUp() override
    {
        bus = std::make_unique<AcctBus>();
        ASSERT_TRUE(bus->started());
    }
    std::string v(object_t* o, const char* p) { return AcctBus::value(o, p); }
    // Lets uid call every function and read and write what everybody may.
    void grant(uint32_t uid, uint32_t rights = acl_read | acl_read_value | acl_write)
    {
        // The entry goes on the parent of the users object, not on the users object itself; the
        // default rights are read, value reads and writes.
        object_aclSet(object_parent(bus->users()), uid, rights);
    }
    // uid defaults to 0, so tests that leave it out call as root.
    CallResult addUser(const char* name, const char* pw, const char* groups, uint32_t uid = 0)
    {
        return bus->call("addUser", {{"name", str(name)}, {"password", str(pw)}, {"groups", str(groups)}}, uid);
    }
    bool authenticates(const char* name, const char* pw)
    {
        return bus->call("authenticate", {{"name", str(name)}, {"password", str(pw)}}).returnedTrue();
    }
    // Entries in stored order, each as "(id,flags)" in decimal; an object without entries gives
    // the empty string.
    static std::string acl(object_t* obj)
    {
        size_t n = 0;
        const acl_entry_t* e = object_aclEntries(obj, &n);
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += "(" + std::to_string(e[i].id) + "," + std::to_string(e[i].flags) + ")";
        return out;
    }
};

std::string hashOf(const std::string& salt, const char* pw)
{
    // Uses the same scheme and the given salt, so the result equals the stored Password only when
    // the plug-in hashed pw with that salt.
    char out[ACCTSVC_TEXT_SIZE];
    EXPECT_TRUE(acctsvc_hashPassword("SSHA256", pw, salt.c_str(), out));
    return out;
}

TEST_F(Functions, AddUserAsRoot)
{
    CallResult r = addUser("alice", "pw", "http,admin");
    ASSERT_TRUE(r.succeeded());
    object_t* alice = bus->user("alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(v(alice, "UserName"), "alice");
    EXPECT_EQ(v(alice, "Enable"), "true");
    EXPECT_EQ(v(alice, "UserGroupParticipation"), "http,admin");
    EXPECT_EQ(v(alice, "PasswordType"), "SSHA256");
    EXPECT_EQ(v(alice, "Password"), hashOf(v(alice, "Salt"), "pw"));
    // The assigned UID equals the instance name that object_name returns for the record.
    EXPECT_EQ(v(alice, "UID"), object_name(alice, 0));
    EXPECT_EQ(acl(alice), "") << "no entries for uid 0's users";
}

TEST_F(Functions, AddUserByAnotherCallerGetsTheDefaultEntries)
{
    grant(caller);
    ASSERT_TRUE(addUser("alice", "pw", "http", caller).succeeded());
    // The same three entries go on users and groups alike; ids 1 and 2 are the GIDs of admin and
    // remoteadmin, as the image test shows.
    EXPECT_EQ(acl(bus->user("alice")), "(1,4103)(2,4103)(4294967295,3)");
    ASSERT_TRUE(bus->call("addGroup", {{"name", str("staff")}}, caller).succeeded());
    EXPECT_EQ(acl(bus->group("staff")), "(1,4103)(2,4103)(4294967295,3)");
}

TEST_F(Functions, AMissingAdminGroupGivesFewerEntriesNotACrash)
{
    ASSERT_TRUE(bus->call("removeGroup", {{"name", str("admin")}}).succeeded());
    grant(caller);
    TraceCapture trace;
    ASSERT_TRUE(addUser("alice", "pw", "", caller).succeeded());
    // With admin gone its entry is skipped and the other two stay in order, and the trace names
    // the missing group.
    EXPECT_EQ(acl(bus->user("alice")), "(2,4103)(4294967295,3)");
    EXPECT_TRUE(trace.has("group admin not found"));
}

TEST_F(Functions, ArgumentsByPositionInDeclaredOrder)
{
    // Empty names with the last argument false pass the values by position, matched to name,
    // password, groups and enable in declared order.
    CallResult r = bus->call("addUser", {{"", str("alice")}, {"", str("pw")}, {"", str("http")}, {"", boolean(false)}},
                             0, false);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(v(bus->user("alice"), "Enable"), "false");
    // Positional changeUser sets the new password and enable true, and a positional authenticate
    // then accepts the new password.
    ASSERT_TRUE(bus->call("changeUser", {{"", str("alice")}, {"", str("new")}, {"", str("")}, {"", boolean(true)}},
                          0, false)
                    .succeeded());
    EXPECT_TRUE(bus->call("authenticate", {{"", str("alice")}, {"", str("new")}}, 0, false).returnedTrue());
}

TEST_F(Functions, AnIntegerNameBecomesTheKey)
{
    // A u32 name is turned into text and used both as the instance key and as UserName.
    CallResult r = bus->call("addUser", {{"name", u32(7)}, {"password", str("pw")}, {"groups", str("")}});
    ASSERT_TRUE(r.succeeded());
    ASSERT_NE(bus->user("7"), nullptr);
    EXPECT_EQ(v(bus->user("7"), "UserName"), "7");
}

TEST_F(Functions, ChangeUserReplacesPasswordListAndEnable)
{
    ASSERT_TRUE(addUser("alice", "pw", "http").succeeded());
    std::string salt = v(bus->user("alice"), "Salt");
    // Same password, yet the salt changes, so changeUser rehashes every time; enable, left out,
    // stays true.
    ASSERT_TRUE(bus->call("changeUser", {{"name", str("alice")}, {"password", str("pw")}, {"groups", str("ftp,admin")}})
                    .succeeded());
    object_t* alice = bus->user("alice");
    EXPECT_EQ(v(alice, "UserGroupParticipation"), "ftp,admin");
    EXPECT_NE(v(alice, "Salt"), salt) << "the password is always written anew";
    EXPECT_EQ(v(alice, "Enable"), "true");
    EXPECT_TRUE(authenticates("alice", "pw"));
}

TEST_F(Functions, ChangePasswordOwnOrWithTheRight)
{
    ASSERT_TRUE(addUser("alice", "pw", "").succeeded());
    object_t* alice = bus->user("alice");
    // alice's UID is her identity as a caller; she and the other caller both get read rights only,
    // so the outcome depends on ownership alone.
    uint32_t self = static_cast<uint32_t>(std::stoul(v(alice, "UID")));
    grant(self, acl_read | acl_read_value);
    grant(caller, acl_read | acl_read_value);
    std::string hash = v(alice, "Password"), salt = v(alice, "Salt");

    // A caller who can read the user but does not own it gets a single read-only error naming the
    // user, and neither hash nor salt moves.
    CallResult other = bus->call("changePassword", {{"name", str("alice")}, {"password", str("x")}}, caller);
    EXPECT_FALSE(other.returnedTrue());
    ASSERT_EQ(other.errors.size(), 1u);
    EXPECT_EQ(other.errors[0].code, uint32_t(dmbus_error_read_only));
    EXPECT_EQ(other.errors[0].info, "alice");
    EXPECT_EQ(v(alice, "Password"), hash);
    EXPECT_EQ(v(alice, "Salt"), salt);

    // The owner succeeds with read rights alone.
    ASSERT_TRUE(bus->call("changePassword", {{"name", str("alice")}, {"password", str("x")}}, self).succeeded());
    EXPECT_NE(v(alice, "Password"), hash);
    EXPECT_NE(v(alice, "Salt"), salt);
    EXPECT_TRUE(authenticates("alice", "x"));

    // A user the caller cannot read is missing, never read-only.
    object_aclSet(alice, caller, 0);
    CallResult hidden = bus->call("changePassword", {{"name", str("alice")}, {"password", str("y")}}, caller);
    ASSERT_EQ(hidden.errors.size(), 1u);
    EXPECT_EQ(hidden.errors[0].code, uint32_t(dmbus_error_not_found));
}

TEST_F(Functions, RemoveUsersIsAllOrNothing)
{
    for (const char* n : {"u1", "u2", "u3"})
        ASSERT_TRUE(addUser(n, "pw", "http").succeeded());
    grant(caller, acl_read | acl_read_value);
    // The caller may write u1 and u2 but not u3, and all three are in http, so removing by that
    // group must refuse the whole batch and keep all three.
    object_aclSet(bus->user("u1"), caller, acl_read | acl_write);
    object_aclSet(bus->user("u2"), caller, acl_read | acl_write);
    CallResult r = bus->call("removeUsers", {{"name", str("http")}}, caller);
    EXPECT_FALSE(r.returnedTrue());
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].code, uint32_t(dmbus_error_read_only));
    EXPECT_EQ(r.errors[0].info, "http");
    for (const char* n : {"u1", "u2", "u3"})
        EXPECT_NE(bus->user(n), nullptr) << n;

    // A group without members succeeds and removes nothing.
    ASSERT_TRUE(bus->call("removeUsers", {{"name", str("ftp")}}).succeeded()) << "no members";
    ASSERT_TRUE(bus->call("removeUsers", {{"name", str("http")}}).succeeded());
    for (const char* n : {"u1", "u2", "u3"})
        EXPECT_EQ(bus->user(n), nullptr) << n;
    EXPECT_NE(bus->user("admin"), nullptr);
    EXPECT_NE(bus->group("http"), nullptr) << "the group stays";
}

TEST_F(Functions, RemoveGroupTakesItOutOfEveryListAndTheImage)
{
    ASSERT_TRUE(addUser("alice", "pw", "http,admin").succeeded());
    ASSERT_TRUE(addUser("bob", "pw", "http").succeeded());
    // Removing the group rewrites each member's list: alice keeps admin and bob is left with an
    // empty list.
    ASSERT_TRUE(bus->call("removeGroup", {{"name", str("http")}}).succeeded());
    EXPECT_EQ(v(bus->user("alice"), "UserGroupParticipation"), "admin");
    EXPECT_EQ(v(bus->user("bob"), "UserGroupParticipation"), "");
    // After the save the image has exactly the model's size and holds no trace of the name.
    ASSERT_TRUE(bus->waitForSave());
    std::string image = readFile(ACCTSVC_IMAGE_PATH);
    ASSERT_EQ(image.size(), sizeof(acctsvc_model_t));
    EXPECT_EQ(image.find("http"), std::string::npos);
}

TEST_F(Functions, EditingGroupLists)
{
    ASSERT_TRUE(addUser("alice", "pw", "admin").succeeded());
    // Asking for admin,http on top of admin gives admin,http: a group already held is not added
    // twice.
    ASSERT_TRUE(bus->call("addUserToGroups", {{"name", str("alice")}, {"groups", str("admin,http")}}).succeeded());
    EXPECT_EQ(v(bus->user("alice"), "UserGroupParticipation"), "admin,http");
    TraceCapture trace;
    // ftp exists but alice is not in it, so the call fails and her list stays as it was.
    CallResult notIn = bus->call("removeUserFromGroups", {{"name", str("alice")}, {"groups", str("ftp")}});
    EXPECT_FALSE(notIn.returnedTrue());
    EXPECT_FALSE(notIn.errors.empty());
    EXPECT_EQ(v(bus->user("alice"), "UserGroupParticipation"), "admin,http");
    // An unknown group fails with error info naming the groups argument.
    CallResult missing = bus->call("addUserToGroups", {{"name", str("alice")}, {"groups", str("nosuch")}});
    EXPECT_FALSE(missing.returnedTrue());
    EXPECT_TRUE(missing.hasErrorInfo("groups"));
    EXPECT_TRUE(trace.has("unable to fetch groups parameter"));
    // groups may also be passed as a list instead of comma-separated text.
    ASSERT_TRUE(bus->call("removeUserFromGroups", {{"name", str("alice")}, {"groups", list({str("http")})}})
                    .succeeded());
    EXPECT_EQ(v(bus->user("alice"), "UserGroupParticipation"), "admin");
}

TEST_F(Functions, GroupsAddChangeRemove)
{
    // The group is created disabled; changeGroup without enable then sets it to true.
    ASSERT_TRUE(bus->call("addGroup", {{"name", str("staff")}, {"enable", boolean(false)}}).succeeded());
    EXPECT_EQ(v(bus->group("staff"), "Enable"), "false");
    EXPECT_EQ(v(bus->group("staff"), "GroupName"), "staff");
    ASSERT_TRUE(bus->call("changeGroup", {{"name", str("staff")}}).succeeded());
    EXPECT_EQ(v(bus->group("staff"), "Enable"), "true") << "enable defaults to true";
    ASSERT_TRUE(bus->call("removeGroup", {{"name", str("staff")}}).succeeded());
    EXPECT_EQ(bus->group("staff"), nullptr);
}

// Salt generation fails inside the commit: the staged password must not
// survive to be applied by a later commit, and the old one keeps working.
TEST_F(Functions, AFailedPasswordChangeLeavesNothingStaged)
{
    ASSERT_TRUE(addUser("alice", "old", "").succeeded());
    ASSERT_TRUE(writeFile("/tmp/empty", ""));
    // Bind-mounting an empty file over /dev/urandom means reading random bytes finds nothing, so
    // salt generation fails inside the commit.
    ASSERT_EQ(mount("/tmp/empty", "/dev/urandom", nullptr, MS_BIND, nullptr), 0);
    TraceCapture trace;
    CallResult r = bus->call("changePassword", {{"name", str("alice")}, {"password", str("new")}});
    CallResult c = bus->call("changeUser", {{"name", str("alice")}, {"password", str("new")}, {"groups", str("")}});
    // Unmounted before any check that could return early, so the device is never left hidden.
    umount("/dev/urandom");
    EXPECT_FALSE(r.returnedTrue());
    EXPECT_FALSE(c.returnedTrue());
    EXPECT_TRUE(trace.inOrder({"unable to read /dev/urandom", "unable to generate salt"})) << trace.all();
    // Two later commits, one on a group and one on alice herself, either of which would apply a
    // password still staged.
    ASSERT_TRUE(bus->call("changeGroup", {{"name", str("http")}, {"enable", boolean(true)}}).succeeded());
    ASSERT_TRUE(bus->call("addUserToGroups", {{"name", str("alice")}, {"groups", str("ftp")}}).succeeded());
    EXPECT_TRUE(authenticates("alice", "old"));
    EXPECT_FALSE(authenticates("alice", "new"));
}

} // namespace
