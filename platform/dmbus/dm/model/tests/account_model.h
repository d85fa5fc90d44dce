// A small user and group model shared by the data-model tests.
#ifndef DM_TESTS_ACCOUNT_MODEL_H
#define DM_TESTS_ACCOUNT_MODEL_H

#include <dmbus/dm/dm.h>
#include <dmbus/utils/error.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Test fixture that gives each test a fresh model holding UserManagement with User and Group
// templates and their persistent parameters. Derived fixtures call this SetUp first, then make
// instances through addUser and addGroup.
struct AccountModel : ::testing::Test {
    datamodel_t* dm = nullptr;
    object_t* root = nullptr;
    object_t* um = nullptr;
    object_t* users = nullptr;
    object_t* groups = nullptr;

    void SetUp() override
    {
        dm = datamodel_create();
        ASSERT_NE(dm, nullptr);
        root = datamodel_root(dm);
        um = object_addObject(root, "UserManagement", 0);
        users = object_addObject(um, "User", object_attr_template);
        groups = object_addObject(um, "Group", object_attr_template);
        // A failing ASSERT ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(um && users && groups);
        // The parameters go on the template, and the tests read them by name through the instances
        // it makes, such as alice's Password.
        for (const char* name : {"UserName", "Password", "Salt", "PasswordType", "UserGroupParticipation"})
            ASSERT_NE(object_addParameter(users, name, parameter_type_string, parameter_attr_persistent), nullptr);
        ASSERT_NE(object_addParameter(users, "UID", parameter_type_uint32, parameter_attr_persistent), nullptr);
        ASSERT_NE(object_addParameter(users, "Enable", parameter_type_bool, parameter_attr_persistent), nullptr);
        ASSERT_NE(object_addParameter(groups, "GroupName", parameter_type_string, parameter_attr_persistent), nullptr);
        ASSERT_NE(object_addParameter(groups, "GID", parameter_type_uint32, parameter_attr_persistent), nullptr);
    }

    void TearDown() override { datamodel_destroy(dm); }

    // Makes an instance with index 0 and the name as its key, sets two texts, then commits the
    // template. It returns nullptr at the first step that fails. With the default groupList, the
    // participation parameter is set to an empty text.
    object_t* addUser(const char* name, const char* groupList = "")
    {
        object_t* u = object_createInstance(users, 0, name);
        if (!u || !object_parameterSetCharValue(u, "UserName", name) ||
            !object_parameterSetCharValue(u, "UserGroupParticipation", groupList) || !object_commit(users))
            return nullptr;
        return u;
    }

    object_t* addGroup(const char* name)
    {
        object_t* g = object_createInstance(groups, 0, name);
        if (!g || !object_parameterSetCharValue(g, "GroupName", name) || !object_commit(groups))
            return nullptr;
        return g;
    }

    // Copies the parameter's text and frees the heap string the call returned. A null result
    // becomes "<null>", so a missing value still compares as text.
    static std::string text(object_t* obj, const char* param)
    {
        char* t = object_parameterCharValue(obj, param);
        std::string s = t ? t : "<null>";
        std::free(t);
        return s;
    }
};

#endif
