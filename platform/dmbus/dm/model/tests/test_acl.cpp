/*
 * Checks access rights on the account model. The fixture adds alice and bob, gives the root a read
 * list open to everybody, gives bob a list of his own with one group entry and one user entry, and
 * puts a list on the template's Password parameter. A table test checks read, read-value and write
 * per uid. The other tests cover the group resolver, null and unknown targets, how repeated sets
 * change a list, that an entry without rights closes an object, and the bus read and write paths
 * with the error codes they set.
 */
#include "account_model.h"

namespace {

// uid 100 is in group 7; nobody else is in any group.
bool groupOf100(uint32_t uid, uint32_t gid, void*)
{
    // Resolver callback: it answers whether uid belongs to gid, true only for the pair 100 and 7.
    return uid == 100 && gid == 7;
}

struct Acl : AccountModel {
    object_t* alice = nullptr;
    object_t* bob = nullptr;
    void SetUp() override
    {
        // Must run first, since root, users and addUser come from the base fixture.
        AccountModel::SetUp();
        alice = addUser("alice");
        bob = addUser("bob");
        ASSERT_TRUE(alice && bob);
        // Everybody reads the tree; bob's instance has a list of its own.
        ASSERT_TRUE(object_aclSet(root, ACL_EVERYBODY, acl_read | acl_read_value));
        // The acl_group_id flag makes 7 a group id, so this entry matches uid 100 only once the
        // resolver is set.
        ASSERT_TRUE(object_aclAdd(bob, 7, acl_group_id | acl_read | acl_read_value | acl_write));
        // Uid 200 gets read without read-value: it sees bob's UserName but not its value, as the
        // table expects.
        ASSERT_TRUE(object_aclAdd(bob, 200, acl_read));
        // Password can be seen but not read by everybody; uid 300 may write it.
        parameter_t* pw = object_getParameter(users, "Password");
        // These lists sit on the template's parameter and apply to the Password of both alice and
        // bob.
        ASSERT_TRUE(parameter_aclSet(pw, ACL_EVERYBODY, acl_read));
        ASSERT_TRUE(parameter_aclSet(pw, 300, acl_read | acl_write));
    }
};

TEST_F(Acl, RightsTable)
{
    struct Case {
        const char* what;
        // A pointer to member, resolved against this inside the loop, so the table can name alice
        // and bob.
        object_t* Acl::*obj;
        const char* param; // nullptr: the object itself
        uint32_t uid;
        bool read, readValue, write;
    };
    // Example: uid 55 on bob matches neither 7 nor 200 in bob's own list, and the root's everybody
    // entry is not consulted, so all three rights are false. Uid 300 on bob's Password gets read
    // and write but no read-value.
    const Case cases[] = {
        {"uid 0 everywhere", &Acl::bob, nullptr, 0, true, true, true},
        {"uid 0 on a closed parameter", &Acl::alice, "Password", 0, true, true, true},
        {"everybody inherits the root list", &Acl::alice, nullptr, 55, true, true, false},
        {"inherited through the template", &Acl::alice, "UserName", 55, true, true, false},
        {"own list replaces the inherited one", &Acl::bob, nullptr, 55, false, false, false},
        {"group member", &Acl::bob, nullptr, 100, true, true, true},
        {"read without value", &Acl::bob, "UserName", 200, true, false, false},
        {"parameter list on the template", &Acl::alice, "Password", 55, true, false, false},
        {"write only where granted", &Acl::bob, "Password", 300, true, false, true},
    };
    // Set before the loop, because the group-member row needs it.
    datamodel_setGroupResolver(dm, groupOf100, nullptr);
    for (const Case& c : cases) {
        object_t* obj = this->*c.obj;
        if (c.param) {
            EXPECT_EQ(object_parameterCanRead(obj, c.param, c.uid), c.read) << c.what;
            EXPECT_EQ(object_parameterCanReadValue(obj, c.param, c.uid), c.readValue) << c.what;
            EXPECT_EQ(object_parameterCanWrite(obj, c.param, c.uid), c.write) << c.what;
        } else {
            // For objects only read and write are checked, so the readValue column of those rows
            // is not used.
            EXPECT_EQ(object_canRead(obj, c.uid), c.read) << c.what;
            EXPECT_EQ(object_canWrite(obj, c.uid), c.write) << c.what;
        }
    }
}

TEST_F(Acl, GroupEntriesGrantNothingWithoutResolver)
{
    // Without a resolver, bob's group entry never matches, so uid 100 is refused.
    EXPECT_FALSE(object_canRead(bob, 100));
    datamodel_setGroupResolver(dm, groupOf100, nullptr);
    EXPECT_TRUE(object_canRead(bob, 100));
    // A plain entry with the same number is a user id, not the group.
    EXPECT_FALSE(object_canRead(bob, 7));
}

TEST_F(Acl, NullAndUnknownAreDenied)
{
    // A null object and an unknown parameter name are refused even for uid 0.
    EXPECT_FALSE(object_canRead(nullptr, 0));
    EXPECT_FALSE(object_parameterCanRead(alice, "Nope", 0));
    datamodel_t* fresh = datamodel_create();
    object_t* top = object_addObject(datamodel_root(fresh), "Top", 0);
    // With no list anywhere in this model, only uid 0 gets in.
    EXPECT_FALSE(object_canRead(top, 1)); // no list anywhere: only uid 0
    EXPECT_TRUE(object_canRead(top, 0));
    datamodel_destroy(fresh);
}

TEST_F(Acl, SetReplacesAndAddAppends)
{
    // A set with the same id and kind replaces the flags in place. The group-flagged 55 counts as
    // a second entry, so the count is 2. Setting 0 keeps the entry with empty flags instead of
    // removing it.
    ASSERT_TRUE(object_aclSet(alice, 55, acl_read));
    ASSERT_TRUE(object_aclSet(alice, 55, acl_read | acl_write));
    ASSERT_TRUE(object_aclSet(alice, 55 , acl_group_id | acl_read)); // another entry: a group
    size_t count = 0;
    const acl_entry_t* e = object_aclEntries(alice, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(e[0].flags, (uint32_t) (acl_read | acl_write));
    ASSERT_TRUE(object_aclSet(alice, 55, 0));
    e = object_aclEntries(alice, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(e[0].flags, 0u);
    EXPECT_EQ(e[1].flags, (uint32_t) (acl_group_id | acl_read));
}

// Setting "no rights" closes an object; it must not fall back to the
// parent's list, which would open it to everybody the parent admits.
TEST_F(Acl, EntryWithoutRightsClosesInsteadOfInheriting)
{
    ASSERT_TRUE(object_canRead(alice, 55));
    // An everybody entry with no rights shuts out every uid but 0. After the clear, alice falls
    // back to the root's list.
    ASSERT_TRUE(object_aclSet(alice, ACL_EVERYBODY, 0));
    EXPECT_FALSE(object_canRead(alice, 55));
    EXPECT_FALSE(object_canRead(alice, 1000));
    EXPECT_TRUE(object_canRead(alice, 0));
    ASSERT_TRUE(object_aclClear(alice));
    EXPECT_TRUE(object_canRead(alice, 55));
}

TEST_F(Acl, ReadAndWritePathsOfTheBus)
{
    parameter_t* pw = object_getParameter(alice, "Password");
    variant_t v{};
    // Password gives uid 55 read but not read-value, so the read fails and sets dmbus_error.
    EXPECT_FALSE(parameter_readValue(pw, 55, &v));
    EXPECT_EQ(dmbus_error, dmbus_error_access_denied);
    ASSERT_TRUE(parameter_readValue(object_getParameter(alice, "UserName"), 55, &v));
    EXPECT_STREQ(variant_da_char(&v), "alice");

    ASSERT_TRUE(variant_setChar(&v, "x"));
    EXPECT_FALSE(parameter_writeValue(pw, 55, &v));
    EXPECT_EQ(dmbus_error, dmbus_error_access_denied);
    ASSERT_TRUE(parameter_writeValue(pw, 300, &v));
    ASSERT_TRUE(parameter_setAttributes(pw, parameter_attr_read_only));
    // The read-only attribute refuses even uid 300, who holds write, and it reports its own error
    // rather than access denied.
    EXPECT_FALSE(parameter_writeValue(pw, 300, &v));
    EXPECT_EQ(dmbus_error, dmbus_error_read_only);
    variant_cleanup(&v);

    function_t* fn = object_addFunction(um, "authenticate", function_type_bool, nullptr);
    ASSERT_NE(fn, nullptr);
    // With no list of its own, the function takes the root's entry, whose read-value bit also
    // allows execute. Setting plain read removes that bit for uid 55, but uid 0 still runs it.
    EXPECT_TRUE(function_canExecute(fn, 55)); // read value and execute share the bit
    ASSERT_TRUE(function_aclSet(fn, ACL_EVERYBODY, acl_read));
    EXPECT_FALSE(function_canExecute(fn, 55));
    EXPECT_TRUE(function_canExecute(fn, 0));
}

} // namespace
