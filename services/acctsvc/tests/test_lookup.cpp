// Look-ups by name or index under a caller's read right, group-list
// arguments, and the group-list routines.
#include "acct_fixture.h"

using namespace accttest;

namespace {

// Groups admin(1) remoteadmin(2) http(3) ftp(4), ftp hidden from uid 1000;
// users admin(1), alice(2, "admin"), "5"(3).
struct Lookup : ::testing::Test {
    // Rebuilt for each test. The users and groups pointers are cached once the users exist, and
    // the tests pass them straight to the lookup routines.
    std::unique_ptr<AcctBus> bus;
    object_t* users = nullptr;
    object_t* groups = nullptr;
    void SetUp() override
    {
        bus = std::make_unique<AcctBus>();
        ASSERT_TRUE(bus->started());
        // Besides alice in admin, a user named "5" is added. Its key is made of digits, so the
        // string "5" and the uint32 3 both reach it by different routes.
        ASSERT_TRUE(bus->call("addUser", {{"name", str("alice")}, {"password", str("pw")}, {"groups", str("admin")}})
                        .succeeded());
        ASSERT_TRUE(bus->call("addUser", {{"name", str("5")}, {"password", str("pw")}, {"groups", str("")}})
                        .succeeded());
        users = bus->users();
        groups = bus->groups();
        // Rights 0 hide ftp from uid 1000. The group-list and membership tests rely on this.
        object_aclSet(bus->group("ftp"), 1000, 0);
    }
    // Gives the instance key in key notation, or "NULL" for a null pointer, so table rows can
    // compare plain strings.
    std::string key(object_t* obj) { return obj ? object_name(obj, path_attr_key_notation) : "NULL"; }
};

struct FetchCase {
    const char* what;
    Value name;
    uint32_t uid;
    const char* expect;
    std::vector<std::string> traces;
};

TEST_F(Lookup, FetchObjectByVariant)
{
    // Alice is made unreadable for uid 1000, which the "unreadable" row depends on.
    object_aclSet(bus->user("alice"), 1000, 0);
    // A string is looked up as a key, so "5" finds the user named 5. A uint32 is an instance
    // index, so 3 finds that same user. The index 4000000000 is traced with all its digits. The
    // empty string, paths with a dot and a map all yield NULL, the map through a parse error.
    const FetchCase table[] = {
        {"string \"5\" is a key", str("5"), 0, "5", {"fetching instance 5"}},
        {"uint32 3 is an index", u32(3), 0, "5", {"fetching instance 3"}},
        {"missing index", u32(5), 0, "NULL", {"unable to fetch instance 5", "unable to access object"}},
        {"every digit of a long index", u32(4000000000u), 0, "NULL", {"fetching instance 4000000000"}},
        {"unreadable", str("alice"), 1000, "NULL", {"unable to access object"}},
        {"empty name", str(""), 0, "NULL", {"unable to access object"}},
        {"a path below an instance", str("alice.x"), 0, "NULL", {"unable to access object"}},
        {"a path to a parameter", str("alice.UserName"), 0, "NULL", {"unable to access object"}},
        {"a map has no name", map({{"a", str("b")}}), 0, "NULL", {"unable to parse name argument"}},
    };
    for (const FetchCase& c : table) {
        TraceCapture trace;
        // dmbus_error is reset before each call so the check below reads what this call set.
        dmbus_error = dmbus_error_none;
        object_t* found = common_fetchObjectByVariant(c.uid, users, &c.name.v);
        EXPECT_EQ(key(found), c.expect) << c.what;
        // Every miss is expected to set not_found, except the map row, which fails while parsing
        // its argument.
        if (!found && std::string(c.what) != "a map has no name") {
            EXPECT_EQ(dmbus_error, dmbus_error_not_found) << c.what;
        }
        EXPECT_TRUE(trace.inOrder(c.traces)) << c.what << "\n" << trace.all();
    }
    // An unreadable instance is reported by access alone, not as missing.
    TraceCapture trace;
    // The unreadable-instance lookup is repeated on its own to check that no "unable to fetch
    // instance" line is traced.
    Value alice = str("alice");
    common_fetchObjectByVariant(1000, users, &alice.v);
    EXPECT_FALSE(trace.has("unable to fetch instance"));
}

struct GroupsCase {
    const char* what;
    Value groups;
    uint32_t uid;
    bool ok;
    std::vector<std::string> names;
    const char* trace;
};

TEST_F(Lookup, GroupListArguments)
{
    // In a string, items are split on commas and empty items are skipped. "3" counts as an index
    // and gives http. "0", "3x", "+3" and " 3" are looked up as names and fail. An array keeps
    // repeats and may mix names with uint32 indexes. The empty string succeeds with no groups.
    const GroupsCase table[] = {
        {"names, an empty item and an index", str("admin,,3"), 0, true, {"admin", "http"}, "using string as group list"},
        {"0 is a name", str("0"), 0, false, {}, "unable to fetch group 0"},
        {"a number followed by a letter is a name", str("3x"), 0, false, {}, "unable to fetch group 3x"},
        {"a sign makes it a name", str("+3"), 0, false, {}, "unable to fetch group +3"},
        {"a blank makes it a name", str(" 3"), 0, false, {}, "unable to fetch group  3"},
        {"an array keeps repeats", list({str("admin"), str("admin")}), 0, true, {"admin", "admin"}, nullptr},
        {"an array of name and index", list({str("ftp"), u32(2)}), 0, true, {"ftp", "remoteadmin"}, nullptr},
        {"an array naming a missing index", list({str("admin"), u32(99)}), 0, false, {}, "unable to fetch group"},
        {"a group the caller cannot read", str("ftp"), 1000, false, {}, "unable to fetch group ftp"},
        {"the empty text is no group", str(""), 0, true, {}, nullptr},
    };
    for (const GroupsCase& c : table) {
        TraceCapture trace;
        string_list_t out;
        string_list_initialize(&out);
        // The routine returns success or failure, while the names it appended are compared only
        // for rows expected to succeed.
        EXPECT_EQ(common_fetchGroupsFromVariant(c.uid, groups, &out, &c.groups.v), c.ok) << c.what;
        std::vector<std::string> got;
        for (auto* it = string_list_first(&out); it; it = string_list_iterator_next(it))
            got.push_back(string_buffer(string_list_iterator_data(it)));
        string_list_cleanup(&out);
        if (c.ok) {
            EXPECT_EQ(got, c.names) << c.what;
        }
        if (c.trace) {
            EXPECT_TRUE(trace.has(c.trace)) << c.what << "\n" << trace.all();
        }
    }
}

// Parses a group list with usergroups_getGroupsFromChar, expects it to return true, and copies the
// resulting names into a vector.
std::vector<std::string> parse(const char* text)
{
    string_list_t list;
    string_list_initialize(&list);
    EXPECT_TRUE(usergroups_getGroupsFromChar(&list, text));
    std::vector<std::string> out;
    for (auto* it = string_list_first(&list); it; it = string_list_iterator_next(it))
        out.push_back(string_buffer(string_list_iterator_data(it)));
    string_list_cleanup(&list);
    return out;
}

TEST(GroupList, ParsingDropsEmptyItemsAndRepeatsAndComparesExactly)
{
    using V = std::vector<std::string>;
    // Empty items and later repeats are dropped, and the first-seen order is kept.
    EXPECT_EQ(parse("admin,,http,admin"), (V{"admin", "http"}));
    // Comparison is exact, so names differing only in letter case are both kept.
    EXPECT_EQ(parse("Admin,admin"), (V{"Admin", "admin"}));
    EXPECT_EQ(parse(",,"), V{});
    // Both an all-empty text and a null text parse to an empty list with success.
    EXPECT_EQ(parse(nullptr), V{});
}

TEST_F(Lookup, MembershipStopsAtTheFirstNameThatIsNoReadableGroup)
{
    object_t* alice = bus->user("alice");
    // Planted directly: the validator would refuse the missing group.
    variant_t v{};
    variant_setChar(&v, "ftp,nosuch,http");
    ASSERT_TRUE(parameter_setInitialValue(object_getParameter(alice, "UserGroupParticipation"), &v));
    variant_cleanup(&v);
    // The list walk finds ftp before it reaches nosuch.
    EXPECT_TRUE(usergroups_userInGroup(0, alice, "ftp"));
    // Http is listed after nosuch, but the walk ends at nosuch, so http is reported as no
    // membership.
    EXPECT_FALSE(usergroups_userInGroup(0, alice, "http"));
    // The same walk as uid 1000 cannot read ftp and stops at once.
    EXPECT_FALSE(usergroups_userInGroup(1000, alice, "ftp")) << "ftp is hidden from 1000";
    EXPECT_FALSE(usergroups_userInGroup(0, alice, "FTP"));
}

TEST_F(Lookup, EditingAUsersList)
{
    object_t* alice = bus->user("alice");
    TraceCapture trace;
    // Adding a group the user already has returns true and leaves the list as "admin". Changes are
    // staged and appear only after object_commit.
    EXPECT_TRUE(usergroups_addGroupToUser(alice, "admin"));
    ASSERT_TRUE(object_commit(alice));
    EXPECT_EQ(AcctBus::value(alice, "UserGroupParticipation"), "admin");

    // Removing a group the user lacks returns false and traces, yet leaves the staged value in
    // place. The commit that follows applies nothing new.
    EXPECT_FALSE(usergroups_delGroupFromUser(alice, "http"));
    EXPECT_TRUE(trace.has("unable to remove group from list"));
    EXPECT_FALSE(object_parameterValue(alice, "UserGroupParticipation") == nullptr);
    ASSERT_TRUE(object_commit(alice));
    EXPECT_EQ(AcctBus::value(alice, "UserGroupParticipation"), "admin") << "nothing staged";

    string_list_t names;
    string_list_initialize(&names);
    for (const char* n : {"http", "admin", "http"})
        string_list_appendChar(&names, n);
    // New names are appended once each after the existing ones, so "http, admin, http" turns
    // "admin" into "admin,http".
    EXPECT_TRUE(usergroups_addGroupsToUser(alice, &names));
    ASSERT_TRUE(object_commit(alice));
    EXPECT_EQ(AcctBus::value(alice, "UserGroupParticipation"), "admin,http");
    // A list naming http twice makes the removal fail as a whole. The commit below shows neither
    // group was taken out.
    EXPECT_FALSE(usergroups_delGroupsFromUser(alice, &names)) << "http is named twice";
    ASSERT_TRUE(object_commit(alice));
    EXPECT_EQ(AcctBus::value(alice, "UserGroupParticipation"), "admin,http") << "all or nothing";
    string_list_cleanup(&names);

    trace.clear();
    EXPECT_TRUE(usergroups_delGroupFromUser(alice, "admin"));
    ASSERT_TRUE(object_commit(alice));
    EXPECT_EQ(AcctBus::value(alice, "UserGroupParticipation"), "http");
    // Removing the last group still returns true. It traces that the user belongs to no groups and
    // leaves an empty string.
    EXPECT_TRUE(usergroups_delGroupFromUser(alice, "http"));
    EXPECT_TRUE(trace.has("user does not belong to any groups"));
    ASSERT_TRUE(object_commit(alice));
    EXPECT_EQ(AcctBus::value(alice, "UserGroupParticipation"), "");
}

TEST_F(Lookup, CheckingAList)
{
    string_list_t names;
    string_list_initialize(&names);
    // An empty list passes even for a caller that cannot read every group.
    EXPECT_TRUE(usergroups_checkGroups(1000, groups, &names)) << "the empty list passes";
    string_list_appendChar(&names, "admin");
    string_list_appendChar(&names, "ftp");
    TraceCapture trace;
    EXPECT_TRUE(usergroups_checkGroups(0, groups, &names));
    // The same two names fail for uid 1000 because ftp is hidden from it, and the trace names the
    // offending group.
    EXPECT_FALSE(usergroups_checkGroups(1000, groups, &names));
    EXPECT_TRUE(trace.has("invalid group: ftp"));
    string_list_cleanup(&names);
}

TEST_F(Lookup, GroupByKeyAcceptsOnlyGroupInstances)
{
    object_t* any = bus->user("alice");
    // A user instance is enough to reach a group by its key.
    EXPECT_EQ(key(common_getGroup(any, "http")), "http");
    // An empty key, a key with a parameter path, and a null start object each give a null pointer
    // rather than a match.
    EXPECT_EQ(common_getGroup(any, ""), nullptr);
    EXPECT_EQ(common_getGroup(any, "http.GID"), nullptr);
    EXPECT_EQ(common_getGroup(nullptr, "http"), nullptr);
    EXPECT_EQ(usergroups_getGroup(0, groups, ""), nullptr);
    EXPECT_EQ(usergroups_getUserGroup(0, any, "admin"), bus->group("admin"));
    // The group must be readable by the caller, so uid 1000 gets a null pointer for ftp.
    EXPECT_EQ(usergroups_getUserGroup(1000, any, "ftp"), nullptr);
}

} // namespace
