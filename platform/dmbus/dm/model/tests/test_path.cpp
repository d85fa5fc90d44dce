/*
 * Checks how objects are found and named on the AccountModel fixture. object_getObject is tried
 * with index or key elements, dot or slash separators, and malformed or out-of-range elements,
 * which must give nullptr. Names and full paths are read back in each notation, and the parent,
 * sibling and instance links are walked. Further tests cover keys that contain a separator, the
 * largest uint32 index, and names refused as invalid or duplicate. The Paths fixture adds alice
 * with a framework-chosen index and big with the explicit index 1234567890, and commits both.
 */
#include "account_model.h"

#include <dmbus/utils/string.h>

namespace {

struct Paths : AccountModel {
    object_t* alice = nullptr;
    object_t* big = nullptr;
    void SetUp() override
    {
        AccountModel::SetUp();
        alice = addUser("alice");
        // A ten-digit explicit index, to check that lookup handles indexes up to full width.
        big = object_createInstance(users, 1234567890u, "big");
        ASSERT_TRUE(alice && big && object_commit(users));
    }
};

TEST_F(Paths, LookUpTable)
{
    struct Case {
        const char* path;
        uint32_t flags;
        // Each row names a fixture member, which the loop resolves against this. The null member
        // pointer marks an expected miss.
        object_t* Paths::*expect; // nullptr member: not found
        const char* note;
    };
    object_t* Paths::*none = nullptr;
    const Case cases[] = {
        {"UserManagement.User.1", 0, &Paths::alice, "index, dots"},
        {"UserManagement.User.alice", path_attr_key_notation, &Paths::alice, "key, dots"},
        {"UserManagement/User/alice", path_attr_key_notation | path_attr_slash_separator, &Paths::alice, "key, slashes"},
        {"/UserManagement/User/1/", path_attr_slash_separator, &Paths::alice, "leading and trailing slash"},
        {"UserManagement.User.1234567890", 0, &Paths::big, "ten-digit index"},
        {"UserManagement.User.alice", 0, none, "key text under index notation"},
        {"UserManagement.User.1", path_attr_key_notation, none, "index text under key notation"},
        {"UserManagement.User.01", 0, none, "leading zero"},
        {"UserManagement.User.4294967296", 0, none, "beyond uint32"},
        {"UserManagement.User.123456789", 0, none, "a prefix of an index"},
        {"UserManagement..User", 0, none, "empty element"},
        {"UserManagement/User/1", 0, none, "slashes under dot notation"},
        {"UserManagement.Nope", 0, none, "unknown child"},
        {"UserManagement.User", 0, &Paths::users, "template"},
        {"", 0, &Paths::root, "empty path"},
    };
    for (const Case& c : cases) {
        // Resolves the member pointer now that SetUp has filled in the fixture.
        object_t* expect = c.expect ? this->*c.expect : nullptr;
        EXPECT_EQ(object_getObject(root, c.path, c.flags, 0), expect) << c.note;
    }
    // Lookups relative to a template and to a plain object, with no root prefix.
    EXPECT_EQ(object_getObject(users, "alice", path_attr_key_notation, 0), alice);
    EXPECT_EQ(object_getObject(um, "User.1", 0, 0), alice);
}

TEST_F(Paths, NamesAndPathsInEveryNotation)
{
    EXPECT_STREQ(object_name(alice, 0), "1");
    EXPECT_STREQ(object_name(alice, 3), "alice");
    EXPECT_STREQ(object_name(users, 3), "User");
    EXPECT_STREQ(object_name(root, 0), "");

    // One buffer serves every object_path call, and each result shown replaces the previous one.
    // string_cleanup releases the buffer at the end.
    string_t p;
    ASSERT_TRUE(string_initialize(&p, 0));
    ASSERT_TRUE(object_path(alice, &p, 0));
    EXPECT_STREQ(string_buffer(&p), "UserManagement.User.1");
    ASSERT_TRUE(object_path(alice, &p, 1));
    EXPECT_STREQ(string_buffer(&p), "UserManagement.User.alice");
    ASSERT_TRUE(object_path(root, &p, 0));
    EXPECT_STREQ(string_buffer(&p), "");
    string_cleanup(&p);

    // object_pathChar hands back a heap string, which the caller frees with std::free.
    char* slash = object_pathChar(alice, 3);
    EXPECT_STREQ(slash, "UserManagement/User/alice");
    std::free(slash);

    EXPECT_EQ(object_parent(alice), users);
    EXPECT_EQ(object_parent(users), um);
    EXPECT_EQ(object_root(alice), root);
    EXPECT_EQ(object_attributes(alice) & object_attr_instance, (uint32_t) object_attr_instance);
    EXPECT_TRUE(object_isTemplate(users));
    EXPECT_EQ(object_firstChild(um), users);
    EXPECT_EQ(object_nextSibling(users), groups);
    EXPECT_EQ(object_firstInstance(users), alice);
    EXPECT_EQ(object_nextInstance(alice), big);
}

TEST_F(Paths, KeysWithSeparatorsNeedTheOtherNotation)
{
    // The key "john.doe" contains a dot. Only the slash form reaches it; under dots it would be
    // split into two elements.
    object_t* dotted = object_createInstance(users, 0, "john.doe");
    ASSERT_NE(dotted, nullptr);
    ASSERT_TRUE(object_commit(users));
    EXPECT_EQ(object_getObject(root, "UserManagement/User/john.doe", 3, 0), dotted);
    EXPECT_EQ(object_getObject(root, "UserManagement.User.john.doe", 1, 0), nullptr);
}

TEST_F(AccountModel, IndexesEndAtTheLargestUint32)
{
    // 4294967295 is UINT32_MAX, the highest index accepted.
    object_t* last = object_createInstance(users, 4294967295u, "last");
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(object_commit(users));
    EXPECT_EQ(object_getObject(users, "4294967295", 0, 0), last);
    // The next framework-chosen index wraps to the lowest free one, here 1, instead of
    // overflowing.
    object_t* next = object_createInstance(users, 0, "next");  // back to the first free one
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(object_index(next), 1u);
}

TEST(ObjectNames, InvalidNamesAndDuplicatesAreRefused)
{
    datamodel_t* dm = datamodel_create();
    object_t* root = datamodel_root(dm);
    // The empty name and names containing either separator are refused, and each refusal sets
    // dmbus_error_invalid_name.
    for (const char* bad : {"", "a.b", "a/b"}) {
        EXPECT_EQ(object_addObject(root, bad, 0), nullptr) << bad;
        EXPECT_EQ(dmbus_error, dmbus_error_invalid_name);
    }
    EXPECT_EQ(object_addObject(root, nullptr, 0), nullptr);
    ASSERT_NE(object_addObject(root, "A", 0), nullptr);
    // The same name a second time under one parent is refused with dmbus_error_already_exists.
    EXPECT_EQ(object_addObject(root, "A", 0), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_already_exists);
    EXPECT_EQ(object_getObject(nullptr, "A", 0, 0), nullptr);
    EXPECT_EQ(object_getObject(root, nullptr, 0, 0), nullptr);
    datamodel_destroy(dm);
}

} // namespace
