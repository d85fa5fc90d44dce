/*
 * Exercises transactions on the AccountModel fixture, where values and instances are staged and
 * only become live at a commit. The tests drive validators, write handlers, instance added and
 * deleted handlers, and notify handlers inside a commit. Handlers that stage values or commit on
 * their own are checked against what a single change contains, what a refusal rolls back, and what
 * each handler sees. Rollback and commit scope, index allocation and wrap-around, and the refusal
 * of null or wrongly typed arguments are covered too. The handlers are plain functions, so their
 * counters and records live in globals that the fixture's SetUp resets.
 */
#include "account_model.h"

#include <dmbus/utils/string.h>

#include <string>
#include <vector>

namespace {

int validations = 0;
int writes = 0;
std::vector<std::string> seen;

// Stands in for a password hash: rewrites the value, stages salt and type.
bool hashPassword(parameter_t* p, void*)
{
    validations++;
    variant_t* v = parameter_getModifiedValue(p);
    const char* plain = variant_da_char(v);
    std::string hashed = std::string("hash(") + (plain ? plain : "") + ")";
    object_t* user = parameter_owner(p);
    return variant_setChar(v, hashed.c_str()) && object_parameterSetCharValue(user, "Salt", "salt-1") &&
           object_parameterSetCharValue(user, "PasswordType", "SSHA256");
}

bool refuseBad(parameter_t* p, void*)
{
    validations++;
    const char* t = variant_da_char(parameter_getModifiedValue(p));
    if (t && std::string(t) == "bad") {
        // The error is set before returning false, so the failed commit reports
        // dmbus_error_invalid_value.
        dmbus_error = dmbus_error_invalid_value;
        return false;
    }
    return true;
}

struct Transactions : AccountModel {
    void SetUp() override
    {
        AccountModel::SetUp();
        validations = writes = 0;
        seen.clear();
    }
    void validate(const char* param, parameter_validateHandler fn)
    {
        // The validator goes on the template's parameter, so it judges that parameter on each user
        // instance.
        ASSERT_TRUE(parameter_setValidator(object_getParameter(users, param), param_validator_create_custom(fn, nullptr)));
    }
};

TEST_F(Transactions, ValidatorRewritesValueAndStagesSiblingsIntoTheSameChange)
{
    object_t* u = addUser("alice");
    ASSERT_NE(u, nullptr);
    validate("Password", hashPassword);

    ASSERT_TRUE(object_parameterSetCharValue(u, "Password", "secret"));
    EXPECT_EQ(text(u, "Password"), "");
    ASSERT_TRUE(object_commit(u));

    EXPECT_EQ(validations, 1);
    EXPECT_EQ(text(u, "Password"), "hash(secret)");
    EXPECT_EQ(text(u, "Salt"), "salt-1");
    EXPECT_EQ(text(u, "PasswordType"), "SSHA256");
    // Salt was staged from inside the validator, yet it is committed by the same change rather
    // than left staged.
    EXPECT_FALSE(parameter_isModified(object_getParameter(u, "Salt")));
    EXPECT_EQ(object_state(u), object_state_ready);
}

TEST_F(Transactions, RefusalRollsBackTheWholeChangeIncludingWhatValidatorsStaged)
{
    object_t* u = addUser("alice");
    ASSERT_NE(u, nullptr);
    // Salt gets a live value first, so the test can see the refusal restore it.
    ASSERT_TRUE(object_parameterSetCharValue(u, "Salt", "old-salt"));
    ASSERT_TRUE(object_commit(u));
    validate("Password", hashPassword);
    validate("UserGroupParticipation", refuseBad);

    ASSERT_TRUE(object_parameterSetCharValue(u, "Password", "secret"));
    ASSERT_TRUE(object_parameterSetCharValue(u, "UserGroupParticipation", "bad"));
    // The error is reset, so the check below sees only what this commit set.
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(object_commit(users));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_value);

    EXPECT_EQ(text(u, "Password"), "");
    EXPECT_EQ(text(u, "Salt"), "old-salt");
    EXPECT_EQ(text(u, "PasswordType"), "");
    EXPECT_EQ(text(u, "UserGroupParticipation"), "");
    for (parameter_t* p = object_firstParameter(u); p; p = object_nextParameter(p)) {
        EXPECT_FALSE(parameter_isModified(p)) << parameter_name(p);
        EXPECT_EQ(parameter_state(p), parameter_state_ready) << parameter_name(p);
    }
    EXPECT_EQ(object_state(u), object_state_ready);
    // Nothing of the refused change is left to a later commit.
    EXPECT_TRUE(object_commit(users));
    EXPECT_EQ(text(u, "Salt"), "old-salt");
}

TEST_F(Transactions, RefusedNewInstanceDisappears)
{
    validate("UserGroupParticipation", refuseBad);
    object_t* u = object_createInstance(users, 0, "bob");
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(object_parameterSetCharValue(u, "UserGroupParticipation", "bad"));
    EXPECT_FALSE(object_commit(users));
    EXPECT_EQ(object_instanceCount(users), 0u);
    EXPECT_EQ(object_getObject(users, "bob", path_attr_key_notation, 0), nullptr);
    // The key is free again, the index is not.
    object_t* again = object_createInstance(users, 0, "bob");
    ASSERT_NE(again, nullptr);
    // The refused bob used up index 1, so the new bob gets 2.
    EXPECT_EQ(object_index(again), 2u);
}

// Adds "ftp" to the user's list when Enable changes, with a commit of its own.
void enableWrite(parameter_t* p, const variant_t*)
{
    writes++;
    object_t* user = parameter_owner(p);
    // Records the owner's state. During the commit that creates the user, it returns without
    // nesting a commit.
    seen.push_back(object_state(user) == object_state_created ? "created" : "ready");
    if (object_state(user) == object_state_created)
        return;
    std::string list = AccountModel::text(user, "UserGroupParticipation");
    // Appends ",ftp", so "admin" becomes "admin,ftp", and commits just this user. It rolls back on
    // failure so nothing stays staged for the outer commit.
    ASSERT_TRUE(object_parameterSetCharValue(user, "UserGroupParticipation", (list + ",ftp").c_str()));
    if (!object_commit(user))
        object_rollback(user);
}

int ugpWrites = 0;
void ugpWrite(parameter_t*, const variant_t*)
{
    ugpWrites++;
}

TEST_F(Transactions, NestedCommitFromWriteHandlerIsNeitherUndoneNorReapplied)
{
    ugpWrites = 0;
    validate("UserGroupParticipation", refuseBad);
    ASSERT_TRUE(parameter_setWriteHandler(object_getParameter(users, "Enable"), enableWrite));
    ASSERT_TRUE(parameter_setWriteHandler(object_getParameter(users, "UserGroupParticipation"), ugpWrite));

    object_t* u = object_createInstance(users, 0, "alice");
    ASSERT_TRUE(object_parameterSetCharValue(u, "UserGroupParticipation", "admin"));
    ASSERT_TRUE(object_parameterSetBoolValue(u, "Enable", true));
    ASSERT_TRUE(object_commit(users));
    // During the creating commit the handler sees the instance still created.
    ASSERT_EQ(seen, std::vector<std::string>{"created"});
    EXPECT_EQ(ugpWrites, 1);
    // validations is reset, so the count below covers only the list validation run by the nested
    // commit. Enable has no validator.
    validations = 0;

    ASSERT_TRUE(object_parameterSetBoolValue(u, "Enable", false));
    ASSERT_TRUE(object_commit(u));
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(validations, 1);  // the inner commit validated the list once
    EXPECT_EQ(ugpWrites, 2);    // and applied it once
    EXPECT_EQ(text(u, "UserGroupParticipation"), "admin,ftp");
    EXPECT_FALSE(variant_bool(object_parameterValue(u, "Enable")));
    EXPECT_FALSE(parameter_isModified(object_getParameter(u, "UserGroupParticipation")));
}

// groupDeleted takes no user data, so the users template reaches it through this global.
object_t* sweepUsers = nullptr;
std::vector<std::string> deletedNames;

// Takes the deleted group out of every user's list and commits the users.
bool groupDeleted(object_t*, object_t* group)
{
    std::string name = AccountModel::text(group, "GroupName");
    deletedNames.push_back(name);
    for (object_t* u = object_firstInstance(sweepUsers); u; u = object_nextInstance(u)) {
        std::string list = AccountModel::text(u, "UserGroupParticipation");
        std::string out;
        size_t start = 0;
        // Using <= lets the last item, and an empty list, still pass once. For "admin,http" with
        // the name admin, "admin" is skipped, "http" is kept, and the loop stops at start 11.
        while (start <= list.size()) {
            size_t end = list.find(',', start);
            if (end == std::string::npos)
                end = list.size();
            std::string item = list.substr(start, end - start);
            if (!item.empty() && item != name)
                out += (out.empty() ? "" : ",") + item;
            start = end + 1;
        }
        object_parameterSetCharValue(u, "UserGroupParticipation", out.c_str());
    }
    // Commits a different template from inside the commit of groups.
    object_commit(sweepUsers);
    return true;
}

TEST_F(Transactions, InstanceDeletedHandlerCommitsAnotherTemplate)
{
    sweepUsers = users;
    deletedNames.clear();
    ASSERT_TRUE(object_setInstanceDeletedHandler(groups, groupDeleted));
    object_t* admin = addGroup("admin");
    ASSERT_NE(addGroup("http"), nullptr);
    object_t* a = addUser("alice", "admin,http");
    object_t* b = addUser("bob", "http");
    ASSERT_TRUE(admin && a && b);

    ASSERT_TRUE(object_delete(admin));
    EXPECT_EQ(object_state(admin), object_state_deleted);
    EXPECT_EQ(object_getObject(groups, "admin", path_attr_key_notation, 0), admin); // still there until commit
    ASSERT_TRUE(object_commit(groups));

    EXPECT_EQ(deletedNames, std::vector<std::string>{"admin"});
    EXPECT_EQ(text(a, "UserGroupParticipation"), "http");
    EXPECT_EQ(text(b, "UserGroupParticipation"), "http");
    EXPECT_EQ(object_getObject(groups, "admin", path_attr_key_notation, 0), nullptr);
    EXPECT_EQ(object_instanceCount(groups), 1u);
}

TEST_F(Transactions, RollbackDiscardsValuesNewInstancesAndDeletions)
{
    object_t* a = addUser("alice");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(object_parameterSetCharValue(a, "Salt", "x"));
    ASSERT_NE(object_createInstance(users, 0, "bob"), nullptr);
    object_t* g = addGroup("admin");
    ASSERT_TRUE(object_delete(g));

    // Rolling back at UserManagement covers both templates. Bob is dropped, alice's Salt is
    // unstaged, and the delete of the committed group is undone.
    ASSERT_TRUE(object_rollback(um));
    EXPECT_FALSE(parameter_isModified(object_getParameter(a, "Salt")));
    EXPECT_EQ(object_instanceCount(users), 1u);
    EXPECT_EQ(object_state(g), object_state_ready);
    ASSERT_TRUE(object_commit(um));
    EXPECT_EQ(text(a, "Salt"), "");
    EXPECT_EQ(object_instanceCount(groups), 1u);
}

TEST_F(Transactions, CommitOfOneObjectLeavesOthersStaged)
{
    object_t* a = addUser("alice");
    object_t* b = addUser("bob");
    ASSERT_TRUE(object_parameterSetCharValue(a, "Salt", "a"));
    ASSERT_TRUE(object_parameterSetCharValue(b, "Salt", "b"));
    // Only alice's change is applied. Bob's Salt stays staged.
    ASSERT_TRUE(object_commit(a));
    EXPECT_EQ(text(a, "Salt"), "a");
    EXPECT_EQ(text(b, "Salt"), "");
    EXPECT_TRUE(parameter_isModified(object_getParameter(b, "Salt")));
}

// Like an added handler that numbers users: stages into the running commit.
bool userAdded(object_t*, object_t* inst)
{
    // A UID of 0 is treated as unset and filled from the index text, "1" for alice. Bob's staged
    // 500 is kept.
    if (variant_uint32(object_parameterValue(inst, "UID")) == 0)
        return object_parameterSetCharValue(inst, "UID", object_name(inst, 0));
    return true;
}

TEST_F(Transactions, AddedHandlerStagingTakesEffectInTheSameCommit)
{
    ASSERT_TRUE(object_setInstanceAddedHandler(users, userAdded));
    object_t* a = addUser("alice");
    object_t* b = object_createInstance(users, 0, "bob");
    ASSERT_TRUE(object_parameterSetUInt32Value(b, "UID", 500));
    ASSERT_TRUE(object_commit(users));
    EXPECT_EQ(variant_uint32(object_parameterValue(a, "UID")), 1u);
    EXPECT_EQ(variant_uint32(object_parameterValue(b, "UID")), 500u);
    EXPECT_FALSE(parameter_isModified(object_getParameter(a, "UID")));
}

bool refuseAdd(object_t*, object_t*)
{
    return false;
}

TEST_F(Transactions, AddedHandlerRefusalTakesTheInstanceOut)
{
    ASSERT_TRUE(object_setInstanceAddedHandler(users, refuseAdd));
    ASSERT_NE(object_createInstance(users, 0, "alice"), nullptr);
    EXPECT_FALSE(object_commit(users));
    // Refusing the added handler fails the whole commit with dmbus_error_handler_failed and leaves
    // no instance.
    EXPECT_EQ(dmbus_error, dmbus_error_handler_failed);
    EXPECT_EQ(object_instanceCount(users), 0u);
}

struct Seen {
    uint32_t type;
    // liveAtNotify is the parameter's live value read inside the handler. It shows whether the new
    // value is already applied when subscribers hear of it.
    std::string path, name, oldValue, newValue, liveAtNotify;
};
std::vector<Seen> notes;

bool recordNotify(datamodel_t*, object_t* obj, parameter_t* param, notification_t* n)
{
    Seen s{notification_type(n), notification_objectPath(n), notification_name(n), "", "", ""};
    if (notification_parameter_t* p = notification_getParameter(n, "oldValue")) {
        // notification_parameter_value returns a heap string that the caller frees. A null result
        // is stored as empty.
        char* t = notification_parameter_value(p);
        s.oldValue = t ? t : "";
        std::free(t);
    }
    if (notification_parameter_t* p = notification_getParameter(n, "newValue")) {
        char* t = notification_parameter_value(p);
        s.newValue = t ? t : "";
        std::free(t);
    }
    // Read only when the notification names a parameter.
    if (param)
        s.liveAtNotify = AccountModel::text(obj, parameter_name(param));
    notes.push_back(s);
    return true;
}

TEST_F(Transactions, NotifyHandlerRunsForEveryChangeBeforeCommitReturns)
{
    notes.clear();
    object_t* a = addUser("alice");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(datamodel_addNotifyHandler(dm, recordNotify));

    ASSERT_TRUE(object_parameterSetCharValue(a, "Salt", "s"));
    // As the comment says, staging alone notifies no subscriber.
    EXPECT_TRUE(notes.empty()); // staging alone changes nothing
    ASSERT_TRUE(object_commit(a));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].type, (uint32_t) notify_value_changed);
    EXPECT_EQ(notes[0].path, "UserManagement.User.1");
    EXPECT_EQ(notes[0].name, "Salt");
    EXPECT_EQ(notes[0].oldValue, "");
    EXPECT_EQ(notes[0].newValue, "s");
    EXPECT_EQ(notes[0].liveAtNotify, "s");

    notes.clear();
    object_t* b = addUser("bob");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(notes.size(), 3u); // the instance, then its two values
    EXPECT_EQ(notes[0].type, (uint32_t) notify_object_added);
    EXPECT_EQ(notes[0].path, "UserManagement.User.2");
    EXPECT_EQ(notes[0].name, "bob");
    EXPECT_EQ(notes[1].type, (uint32_t) notify_value_changed);
    EXPECT_EQ(notes[2].type, (uint32_t) notify_value_changed);

    notes.clear();
    ASSERT_TRUE(object_delete(b));
    ASSERT_TRUE(object_commit(users));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].type, (uint32_t) notify_object_deleted);
    EXPECT_EQ(notes[0].path, "UserManagement.User.2");

    // Once the handler is removed, later commits reach no recorder.
    ASSERT_TRUE(datamodel_removeNotifyHandler(dm, recordNotify));
    notes.clear();
    ASSERT_TRUE(object_parameterSetCharValue(a, "Salt", "t"));
    ASSERT_TRUE(object_commit(a));
    EXPECT_TRUE(notes.empty());
}

void countWrite(parameter_t*, const variant_t*)
{
    writes++;
}

// A set to the value a parameter already has changes nothing: its validator
// still judges it, but no write handler or notification follows; the
// parameter set with it that does change is handled as usual.
TEST_F(Transactions, SetToTheSameValueIsNoChange)
{
    object_t* a = addUser("alice");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(object_parameterSetCharValue(a, "Salt", "s"));
    ASSERT_TRUE(object_commit(a));
    validate("Salt", refuseBad);
    // The validator sits on the template, while the write handlers sit on alice's own parameters.
    ASSERT_TRUE(parameter_setWriteHandler(object_getParameter(a, "Salt"), countWrite));
    ASSERT_TRUE(parameter_setWriteHandler(object_getParameter(a, "PasswordType"), countWrite));
    notes.clear();
    ASSERT_TRUE(datamodel_addNotifyHandler(dm, recordNotify));

    ASSERT_TRUE(object_parameterSetCharValue(a, "Salt", "s"));
    ASSERT_TRUE(object_commit(a));
    EXPECT_EQ(validations, 1);
    // validations is 1 because the unchanged value was still judged. writes is 0 and no
    // notification is recorded.
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(notes.empty());

    ASSERT_TRUE(object_parameterSetCharValue(a, "Salt", "s"));
    ASSERT_TRUE(object_parameterSetCharValue(a, "PasswordType", "SSHA512"));
    ASSERT_TRUE(object_commit(a));
    EXPECT_EQ(validations, 2);
    EXPECT_EQ(writes, 1);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].name, "PasswordType");

    ASSERT_TRUE(object_parameterSetCharValue(a, "Salt", "bad"));
    EXPECT_FALSE(object_commit(a));  // still validated
    EXPECT_EQ(text(a, "Salt"), "s");
    ASSERT_TRUE(datamodel_removeNotifyHandler(dm, recordNotify));
}

TEST_F(Transactions, FirstIndexIsOneAndIndexesAreNeverReused)
{
    object_t* a = addUser("a");
    object_t* b = addUser("b");
    object_t* c = addUser("c");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(object_index(a), 1u);
    EXPECT_EQ(object_index(c), 3u);
    ASSERT_TRUE(object_delete(c));
    ASSERT_TRUE(object_commit(users));
    object_t* staged = object_createInstance(users, 0, "d");
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(object_index(staged), 4u);
    // Rolling back d does not give index 4 back, so e gets 5.
    ASSERT_TRUE(object_rollback(users));
    object_t* e = addUser("e");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(object_index(e), 5u);
    // An explicit index moves the counter above it.
    object_t* f = object_createInstance(users, 40, "f");
    ASSERT_NE(f, nullptr);
    // Index 40 and key "f" are already taken by an instance that is only staged, so both adds are
    // refused.
    EXPECT_EQ(object_createInstance(users, 40, "g"), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_already_exists);
    EXPECT_EQ(object_createInstance(users, 0, "f"), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_already_exists);
    ASSERT_TRUE(object_commit(users));
    EXPECT_EQ(object_nextIndex(users), 41u);
}

// Past the last index the counter goes back to 1 and skips the indexes in
// use: one add with the last index does not end framework-chosen adds.
TEST_F(Transactions, ChosenIndexesGoRoundPastTheLastOne)
{
    object_t* a = addUser("a");
    object_t* b = addUser("b");
    ASSERT_TRUE(a && b);
    ASSERT_NE(object_createInstance(users, UINT32_MAX, "last"), nullptr);
    ASSERT_TRUE(object_commit(users));
    // UINT32_MAX would move the counter past the top, so it wraps to 1 and skips the 1 and 2 in
    // use, giving 3.
    EXPECT_EQ(object_nextIndex(users), 3u);
    object_t* c = addUser("c");
    object_t* d = addUser("d");
    ASSERT_TRUE(c && d);
    EXPECT_EQ(object_index(c), 3u);
    EXPECT_EQ(object_index(d), 4u);
    ASSERT_TRUE(object_delete(a));
    ASSERT_TRUE(object_commit(users));
    object_t* e = addUser("e");
    ASSERT_NE(e, nullptr);
    // Index 1 is free again, but the counter keeps climbing from 5. Index 1 comes back only after
    // the next wrap.
    EXPECT_EQ(object_index(e), 5u);  // a's index waits for the next round
}

TEST_F(Transactions, StagedValuesAreNotLiveValues)
{
    object_t* a = addUser("alice");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(object_parameterSetCharValue(a, "Salt", "new"));
    parameter_t* salt = object_getParameter(a, "Salt");
    EXPECT_EQ(text(a, "Salt"), "");
    EXPECT_STREQ(variant_da_char(parameter_getModifiedValue(salt)), "new");
    EXPECT_EQ(object_state(a), object_state_modified);
    EXPECT_EQ(parameter_state(salt), parameter_state_modified);
    // Staged instances are not seen either.
    object_t* staged = object_createInstance(users, 0, "bob");
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(object_state(staged), object_state_created);
    EXPECT_EQ(object_instanceCount(users), 1u);
    EXPECT_EQ(object_getObject(users, "bob", path_attr_key_notation, 0), nullptr);
    ASSERT_TRUE(object_commit(um));
    EXPECT_EQ(text(a, "Salt"), "new");
    EXPECT_EQ(object_getObject(users, "bob", path_attr_key_notation, 0), staged);
    // Outside a change the modified value is the live one.
    EXPECT_EQ(parameter_getModifiedValue(salt), parameter_getValue(salt));
}

bool commitFromValidator(parameter_t* p, void*)
{
    // A commit from inside a validator is refused with dmbus_error_transaction. That fails the
    // outer commit, and Salt stays empty.
    return object_commit(parameter_owner(p));
}

TEST_F(Transactions, CommitInsideValidatorIsRefused)
{
    object_t* a = addUser("alice");
    validate("Salt", commitFromValidator);
    ASSERT_TRUE(object_parameterSetCharValue(a, "Salt", "x"));
    EXPECT_FALSE(object_commit(a));
    EXPECT_EQ(dmbus_error, dmbus_error_transaction);
    EXPECT_EQ(text(a, "Salt"), "");
}

TEST_F(Transactions, NullArgumentsFail)
{
    EXPECT_FALSE(object_commit(nullptr));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    EXPECT_FALSE(object_rollback(nullptr));
    EXPECT_EQ(object_createInstance(nullptr, 0, "x"), nullptr);
    // Creating an instance needs a template, and deleting needs an instance. Each misuse sets its
    // own error.
    EXPECT_EQ(object_createInstance(um, 0, "x"), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_not_template);
    EXPECT_FALSE(object_delete(um));
    EXPECT_EQ(dmbus_error, dmbus_error_not_instance);
    EXPECT_FALSE(object_parameterSetCharValue(um, "Nope", "x"));
    EXPECT_EQ(dmbus_error, dmbus_error_not_found);
}

} // namespace
