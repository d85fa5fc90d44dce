// authenticate and the listings: answers independent of the caller for
// authenticate, and only what the caller may read in the listings.
#include "acct_fixture.h"

using namespace accttest;

namespace {

// The uid that plays the non-root caller in these tests. SetUp grants it read and read-value
// rights on the parent of the users object. Individual tests then take rights away from single
// users, groups or parameters to see what drops out of the answers.
constexpr uint32_t viewer = 1000;

struct Listings : ::testing::Test {
    // A fresh AcctBus is created for each test. Everything SetUp adds is undone with it, so the
    // rights changes in one test do not leak into the next.
    std::unique_ptr<AcctBus> bus;
    void SetUp() override
    {
        bus = std::make_unique<AcctBus>();
        ASSERT_TRUE(bus->started());
        ASSERT_TRUE(add("alice", "pw", "admin,http"));
        ASSERT_TRUE(add("bob", "pw", "http"));
        // Bob is disabled through changeUser, which is given name, password and groups again along
        // with enable false. This gives the authenticate table a user whose right password must
        // still fail with a "user bob is disabled" trace.
        ASSERT_TRUE(bus->call("changeUser", {{"name", str("bob")}, {"password", str("pw")}, {"groups", str("http")},
                                             {"enable", boolean(false)}})
                        .succeeded());
        // Read rights for the viewer start on the object above users. That object also carries
        // getUsersAndGroups, which a later test looks up by name there.
        object_aclSet(object_parent(bus->users()), viewer, acl_read | acl_read_value);
    }
    // Calls addUser with the three string arguments and reduces the result to whether the call
    // succeeded, so SetUp can assert on it.
    bool add(const char* name, const char* pw, const char* groups)
    {
        return bus->call("addUser", {{"name", str(name)}, {"password", str(pw)}, {"groups", str(groups)}}).succeeded();
    }
    // Stores a parameter value directly through parameter_setInitialValue rather than through a
    // bus call. This lets a test put in a password type, hash or salt of its own choosing. A
    // failed ASSERT here returns from this helper only, while gtest still marks the test as
    // failed.
    void plant(object_t* obj, const char* param, const char* value)
    {
        variant_t v{};
        variant_setChar(&v, value);
        ASSERT_TRUE(parameter_setInitialValue(object_getParameter(obj, param), &v));
        variant_cleanup(&v);
    }
};

// One row of the authenticate table. The name is either a string or a uint32 index. A null
// password means the argument is left out. The row also says whether true is expected, whether
// errors are expected, and which trace lines must appear in the given order.
struct AuthCase {
    const char* what;
    Value name;
    const char* password; // NULL: left out
    bool expect;
    bool error;
    std::vector<std::string> traces;
};

// Runs every row once as uid 0 and once as the viewer and expects the same outcome both times, so
// what the caller may read never changes the answer.
TEST_F(Listings, AuthenticateTruthTableIsTheSameForEveryCaller)
{
    // Alice is unreadable to the viewer from here on. The "right password" and "by index" rows
    // still expect true for uid 1000.
    object_aclSet(bus->user("alice"), viewer, 0); // unreadable for the viewer: plays no part
    // Flag 0 gives the instance index as text. std::stoul turns it into the uint32 for the "by
    // index" row, which expects success and lists no trace lines.
    const std::string aliceIndex = object_name(bus->user("alice"), 0);
    // "letter case" shows passwords are compared exactly. The wrong-password, disabled and
    // unknown-name rows return false without errors. Only the row without a password expects an
    // error.
    const AuthCase table[] = {
        {"right password", str("alice"), "pw", true, false, {"alice authentication succeeded"}},
        {"letter case", str("alice"), "PW", false, false, {"alice authentication failed"}},
        {"by index", u32(std::stoul(aliceIndex)), "pw", true, false, {}},
        {"disabled", str("bob"), "pw", false, false, {"user bob is disabled", "bob authentication failed"}},
        {"no such user", str("nosuch"), "x", false, false, {"nosuch authentication failed"}},
        {"no password", str("alice"), nullptr, false, true, {"unable to find password argument"}},
    };
    for (uint32_t uid : {0u, viewer}) {
        for (const AuthCase& c : table) {
            // A new capture per call, so inOrder sees only the lines of this one authenticate
            // call.
            TraceCapture trace;
            std::vector<Arg> args{{"name", c.name}};
            // The nullptr row sends the name alone, which must produce error info naming
            // "password" (checked below).
            if (c.password)
                args.push_back({"password", str(c.password)});
            CallResult r = bus->call("authenticate", args, uid);
            std::string what = std::string(c.what) + " as " + std::to_string(uid);
            EXPECT_EQ(r.returnedTrue(), c.expect) << what;
            EXPECT_EQ(!r.errors.empty(), c.error) << what;
            if (c.error) {
                EXPECT_TRUE(r.hasErrorInfo("password")) << what;
            }
            // On failure, the row label and every captured line are printed to help find which
            // step traced differently.
            EXPECT_TRUE(trace.inOrder(c.traces)) << what << "\n" << trace.all();
        }
    }
}

// With every trace line on, a name that matches no user is traced as a wrong
// password of a user that exists is: the log tells nobody which names exist.
TEST_F(Listings, AMissingNameIsTracedAsAWrongPassword)
{
    // Authenticates a name with a wrong password. Every occurrence of the name in each trace line
    // is replaced by NAME, and the line is prefixed with its level. The traces for an existing and
    // a missing user can then be compared line for line, levels included.
    auto linesOf = [&](const std::string& name) {
        TraceCapture trace;
        EXPECT_FALSE(bus->call("authenticate", {{"name", str(name.c_str())}, {"password", str("wrong")}}).returnedTrue());
        std::vector<std::string> out;
        for (const TraceCapture::Line& l : trace.lines()) {
            std::string text = l.text;
            // The search restarts from the beginning after each replacement. It ends because
            // "NAME" contains neither name used here.
            for (size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, name.size(), "NAME");
            out.push_back(std::to_string(l.level) + " " + text);
        }
        return out;
    };
    std::vector<std::string> wrong = linesOf("alice");
    // Requiring lines here keeps the equality below from passing merely because both runs traced
    // nothing.
    EXPECT_FALSE(wrong.empty());
    EXPECT_EQ(linesOf("nosuch"), wrong);
}

TEST_F(Listings, PasswordTypes)
{
    object_t* alice = bus->user("alice");
    // With type "MD5", the planted hash authenticates the text passed below even though the salt
    // is an arbitrary word.
    plant(alice, "PasswordType", "MD5");
    plant(alice, "Password", "5f933566e6a228758725650790720349"); // md5("password")
    plant(alice, "Salt", "anything");
    EXPECT_TRUE(bus->call("authenticate", {{"name", str("alice")}, {"password", str("password")}}).returnedTrue());

    // Lower-case "md5" is not accepted as the same type. The call returns false and reports error
    // info naming the user, so type names are matched exactly.
    plant(alice, "PasswordType", "md5");
    CallResult r = bus->call("authenticate", {{"name", str("alice")}, {"password", str("password")}});
    EXPECT_FALSE(r.returnedTrue());
    EXPECT_TRUE(r.hasErrorInfo("alice"));

    // The empty password is a password like any other.
    std::string salt = "1234567890abcdef1234567890abcdef1234567890abcdef1234567890abcdef";
    char hash[ACCTSVC_TEXT_SIZE];
    ASSERT_TRUE(acctsvc_hashPassword("SSHA256", "", salt.c_str(), hash));
    plant(alice, "PasswordType", "SSHA256");
    plant(alice, "Salt", salt.c_str());
    plant(alice, "Password", hash);
    EXPECT_TRUE(bus->call("authenticate", {{"name", str("alice")}, {"password", str("")}}).returnedTrue());

    // A salt longer than any generated one fails closed.
    plant(alice, "Salt", (salt + "0").c_str());
    CallResult longSalt = bus->call("authenticate", {{"name", str("alice")}, {"password", str("")}});
    EXPECT_FALSE(longSalt.returnedTrue());
    EXPECT_TRUE(longSalt.hasErrorInfo("alice"));
}

// Renders a Value as compact text for string comparisons. Maps become {key=value ...} and lists
// become [item ...], each entry followed by a space. Anything else becomes Value::text(). Each
// element is copied into a temporary Value and described recursively, so a user map reads
// "{name=alice enable=true groups=[admin http ] }", in the container's iteration order.
std::string describe(const Value& v)
{
    std::string out;
    if (variant_map_t* m = variant_da_map(&v.v)) {
        for (auto* it = variant_map_first(m); it; it = variant_map_iterator_next(it)) {
            Value item;
            variant_copy(&item.v, variant_map_iterator_data(it));
            out += std::string(variant_map_iterator_key(it)) + "=" + describe(item) + " ";
        }
        return "{" + out + "}";
    }
    if (variant_list_t* l = variant_da_list(&v.v)) {
        for (auto* it = variant_list_first(l); it; it = variant_list_iterator_next(it)) {
            Value item;
            variant_copy(&item.v, variant_list_iterator_data(it));
            out += describe(item) + " ";
        }
        return "[" + out + "]";
    }
    return v.text();
}

TEST_F(Listings, GetUserShowsWhatTheViewerMayRead)
{
    // As uid 0, alice's map holds name, enable and groups. No password, salt or type field
    // appears.
    CallResult all = bus->call("getUser", {{"name", str("alice")}});
    EXPECT_EQ(describe(all.retval), "{name=alice enable=true groups=[admin http ] }");
    // With read but not read-value on the UserName parameter, the name key is left out of the
    // viewer's map.
    parameter_aclSet(object_getParameter(bus->users(), "UserName"), viewer, acl_read);
    // An unreadable group is dropped from the user's groups list rather than failing the call,
    // which leaves "[http ]".
    object_aclSet(bus->group("admin"), viewer, 0);
    CallResult partial = bus->call("getUser", {{"name", str("alice")}}, viewer);
    EXPECT_EQ(describe(partial.retval), "{enable=true groups=[http ] }");
    // Once alice herself is unreadable, the call reports error info on "name" and returns no value
    // at all.
    object_aclSet(bus->user("alice"), viewer, 0);
    CallResult hidden = bus->call("getUser", {{"name", str("alice")}}, viewer);
    EXPECT_TRUE(hidden.hasErrorInfo("name"));
    EXPECT_EQ(variant_type(&hidden.retval.v), variant_type_unknown);
}

TEST_F(Listings, GetUsers)
{
    // Without arguments, every user is listed, including the disabled bob, in instance order
    // admin, alice, bob.
    CallResult all = bus->call("getUsers", {});
    EXPECT_EQ(describe(all.retval), "[{name=admin enable=true groups=[admin ] } {name=alice enable=true groups=[admin "
                                    "http ] } {name=bob enable=false groups=[http ] } ]");
    // With a name argument, only members of that group are listed. Bob is still included even
    // though he is disabled.
    CallResult http = bus->call("getUsers", {{"name", str("http")}});
    EXPECT_EQ(describe(http.retval), "[{name=alice enable=true groups=[admin http ] } {name=bob enable=false "
                                     "groups=[http ] } ]");
    object_aclSet(bus->user("alice"), viewer, 0);
    object_aclSet(bus->user("bob"), viewer, 0);
    // When every member is unreadable but the group is readable, the answer is an empty list with
    // no errors.
    CallResult none = bus->call("getUsers", {{"name", str("http")}}, viewer);
    EXPECT_TRUE(none.errors.empty());
    EXPECT_EQ(describe(none.retval), "[]");
    // Only when the group named in the filter is itself unreadable does the call report error info
    // on "name".
    object_aclSet(bus->group("http"), viewer, 0);
    CallResult hidden = bus->call("getUsers", {{"name", str("http")}}, viewer);
    EXPECT_TRUE(hidden.hasErrorInfo("name"));
}

TEST_F(Listings, GetGroupsTracesEachCheck)
{
    object_aclSet(bus->group("ftp"), viewer, 0);
    TraceCapture trace;
    // Four groups are checked for read and three pass. The hidden ftp is left out of the answer
    // rather than causing an error.
    CallResult r = bus->call("getGroups", {}, viewer);
    EXPECT_EQ(describe(r.retval),
              "[{name=admin enable=true } {name=remoteadmin enable=true } {name=http enable=true } ]");
    EXPECT_EQ(trace.count("checking for read"), 4u);
    EXPECT_EQ(trace.count("access allowed"), 3u);
}

TEST_F(Listings, GetUsersAndGroupsGivesExactlyTwoOutArguments)
{
    // Unknown input arguments are ignored. The two out arguments come back in the order users,
    // then groups.
    CallResult r = bus->call("getUsersAndGroups", {{"stray", str("x")}, {"other", u32(1)}});
    EXPECT_TRUE(r.succeeded());
    ASSERT_EQ(r.outs.size(), 2u);
    EXPECT_EQ(r.outs[0].first, "users");
    EXPECT_EQ(r.outs[1].first, "groups");
    EXPECT_NE(describe(r.outs[0].second).find("name=alice"), std::string::npos);
    // The viewer loses every right on the parent, users and groups, and gets execute on the
    // function alone. The call still succeeds and returns two empty lists rather than an error.
    object_aclSet(object_parent(bus->users()), viewer, 0);
    object_aclSet(bus->users(), viewer, 0);
    object_aclSet(bus->groups(), viewer, 0);
    function_aclSet(object_getFunction(object_parent(bus->users()), "getUsersAndGroups"), viewer, acl_execute);
    CallResult empty = bus->call("getUsersAndGroups", {}, viewer);
    EXPECT_TRUE(empty.succeeded());
    ASSERT_EQ(empty.outs.size(), 2u);
    EXPECT_EQ(describe(empty.outs[0].second), "[]");
    EXPECT_EQ(describe(empty.outs[1].second), "[]");
}

} // namespace
