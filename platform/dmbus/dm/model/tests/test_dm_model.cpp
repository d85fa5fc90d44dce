/*
 * Exercises the data model through its C interface: converting text and typed values into each
 * parameter type, staging and commit, how template definitions and later additions reach
 * instances, read and write handlers, function arguments and their naming by position,
 * notifications, and model-level data. Tests either build a throwaway model with Scratch or use
 * the AccountModel fixture, which supplies root, um, users and addUser. Text values are staged by
 * the set calls and take effect on object_commit. A refused value sets dmbus_error and stages
 * nothing. Tests reset dmbus_error before a call whose error they check, so a stale code cannot
 * pass the check.
 */
#include "account_model.h"

#include <string>
#include <vector>

namespace {

// A model of its own with one object, Obj; parameters P0, P1, ... in turn.
struct Scratch {
    // Members initialise in declaration order, so dm exists before obj is added under its root.
    datamodel_t* dm = datamodel_create();
    object_t* obj = object_addObject(datamodel_root(dm), "Obj", 0);
    int count = 0;
    // Destroying the model also releases Obj and every parameter added through add.
    ~Scratch() { datamodel_destroy(dm); }
    // Writes the generated name into the caller's string so the test can address the parameter by
    // name. The counter keeps names unique, since a taken name would be refused.
    parameter_t* add(parameter_type_t type, std::string& name)
    {
        name = "P" + std::to_string(count++);
        return object_addParameter(obj, name.c_str(), type, 0);
    }
};

// Each case gets a fresh parameter, so a refused value never meets one staged by an earlier case.
TEST(ParameterTypes, ConversionsIntoTheParameterType)
{
    struct Case {
        parameter_type_t type;
        const char* text;
        bool ok;
        const char* stored; // text form after commit
    };
    // Refused cases include "4294967296", one past the uint32 maximum; "200", outside int8's
    // -128..127; and "1.5", which is no integer for int64. A string parameter keeps any text as
    // given.
    const Case cases[] = {
        {parameter_type_uint32, "42", true, "42"},
        {parameter_type_uint32, "4294967295", true, "4294967295"},
        {parameter_type_uint32, "4294967296", false, nullptr},
        {parameter_type_uint32, "-1", false, nullptr},
        {parameter_type_uint32, "abc", false, nullptr},
        {parameter_type_int8, "-128", true, "-128"},
        {parameter_type_int8, "200", false, nullptr},
        {parameter_type_uint64, "18446744073709551615", true, "18446744073709551615"},
        {parameter_type_int64, "1.5", false, nullptr},
        {parameter_type_bool, "true", true, "true"},
        {parameter_type_bool, "maybe", false, nullptr},
        {parameter_type_date_time, "2024-02-29T12:00:00Z", true, "2024-02-29T12:00:00Z"},
        {parameter_type_date_time, "yesterday", false, nullptr},
        {parameter_type_string, "any text, even \"0x\"", true, "any text, even \"0x\""},
        {parameter_type_reference, "A.B.1", true, "A.B.1"},
    };
    Scratch scratch;
    object_t* obj = scratch.obj;
    for (const Case& c : cases) {
        std::string name;
        parameter_t* p = scratch.add(c.type, name);
        ASSERT_NE(p, nullptr);
        // A new parameter already holds a variant of the type its parameter type maps to, before
        // any value is set.
        EXPECT_EQ(variant_type(parameter_getValue(p)), parameter_variantType(c.type));
        dmbus_error = dmbus_error_none;
        // The set call returns whether the text converted. Only on success is the value staged.
        EXPECT_EQ(object_parameterSetCharValue(obj, name.c_str(), c.text), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(dmbus_error, dmbus_error_invalid_value) << c.text;
            // A refused value leaves the parameter unmodified, so the following commit has nothing
            // of it to apply.
            EXPECT_FALSE(parameter_isModified(p)) << c.text;
            continue;
        }
        // The staged value reaches the parameter only on commit. The stored text form and variant
        // type are checked after it.
        ASSERT_TRUE(object_commit(obj));
        EXPECT_EQ(variant_type(parameter_getValue(p)), parameter_variantType(c.type)) << c.text;
        EXPECT_EQ(AccountModel::text(obj, name.c_str()), c.stored) << c.text;
    }
}

// A value that already has the parameter's type is stored as it is, in a
// copy of its own; a string variant without text stores "".
TEST(ParameterTypes, ValuesOfTheParameterTypeStoredAsTheyAre)
{
    struct Case {
        parameter_type_t type;
        bool (*set)(variant_t*);
        const char* stored;  // text form
    };
    const Case cases[] = {
        {parameter_type_string, [](variant_t* v) { return variant_setChar(v, "a text"); }, "a text"},
        {parameter_type_string, [](variant_t* v) { return variant_initialize(v, variant_type_string); }, ""},
        {parameter_type_reference, [](variant_t* v) { return variant_setChar(v, "A.B.1"); }, "A.B.1"},
        {parameter_type_int8, [](variant_t* v) { return variant_setInt8(v, INT8_MIN); }, "-128"},
        {parameter_type_int16, [](variant_t* v) { return variant_setInt16(v, INT16_MAX); }, "32767"},
        {parameter_type_int32, [](variant_t* v) { return variant_setInt32(v, INT32_MIN); }, "-2147483648"},
        {parameter_type_int64, [](variant_t* v) { return variant_setInt64(v, INT64_MAX); }, "9223372036854775807"},
        {parameter_type_uint8, [](variant_t* v) { return variant_setUInt8(v, UINT8_MAX); }, "255"},
        {parameter_type_uint16, [](variant_t* v) { return variant_setUInt16(v, 1); }, "1"},
        {parameter_type_uint32, [](variant_t* v) { return variant_setUInt32(v, UINT32_MAX); }, "4294967295"},
        {parameter_type_uint64, [](variant_t* v) { return variant_setUInt64(v, UINT64_MAX); }, "18446744073709551615"},
        {parameter_type_bool, [](variant_t* v) { return variant_setBool(v, true); }, "true"},
        {parameter_type_date_time,
         [](variant_t* v) {
             // struct tm counts years from 1900 and months from 0, so year 124, month 1, day 29 at
             // hour 12 is 2024-02-29T12:00:00Z.
             struct tm tm {};
             tm.tm_year = 124, tm.tm_mon = 1, tm.tm_mday = 29, tm.tm_hour = 12;
             return variant_setDateTime(v, &tm);
         },
         "2024-02-29T12:00:00Z"},
    };
    Scratch scratch;
    object_t* obj = scratch.obj;
    for (const Case& c : cases) {
        std::string name;
        parameter_t* p = scratch.add(c.type, name);
        ASSERT_NE(p, nullptr);
        // A zero-initialised variant serves as the starting state each setter below fills in.
        variant_t v{};
        ASSERT_TRUE(c.set(&v)) << c.stored;
        ASSERT_TRUE(parameter_setInitialValue(p, &v)) << c.stored;
        // The parameter keeps nothing of the caller's variant.
        variant_cleanup(&v);
        EXPECT_EQ(variant_type(parameter_getValue(p)), parameter_variantType(c.type)) << c.stored;
        EXPECT_EQ(AccountModel::text(obj, name.c_str()), c.stored);
        // An initial value is not a staged change, so the parameter is not marked modified.
        EXPECT_FALSE(parameter_isModified(p));
    }
}

TEST_F(AccountModel, RefusedValueKeepsWhatWasStagedBefore)
{
    object_t* a = addUser("alice");
    ASSERT_TRUE(object_parameterSetCharValue(a, "UID", "7"));
    // "seven" is refused without disturbing the staged 7, which the commit then stores.
    EXPECT_FALSE(object_parameterSetCharValue(a, "UID", "seven"));
    ASSERT_TRUE(object_commit(a));
    EXPECT_EQ(variant_uint32(object_parameterValue(a, "UID")), 7u);
}

TEST_F(AccountModel, TemplateDefaultsAndLateDefinitionsReachInstances)
{
    variant_t v{};
    // The template's Enable gets the text "1", and the instance reads it as bool true, so the
    // initial value is converted to the parameter's type on the way.
    ASSERT_TRUE(variant_setChar(&v, "1"));
    ASSERT_TRUE(parameter_setInitialValue(object_getParameter(users, "Enable"), &v));
    object_t* a = addUser("alice");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(variant_bool(object_parameterValue(a, "Enable")));

    // Shell is added to the template after alice exists, and alice gains a copy at once.
    parameter_t* late = object_addParameter(users, "Shell", parameter_type_string, 0);
    ASSERT_NE(late, nullptr);
    parameter_t* onlyTemplate = object_addParameter(users, "Count", parameter_type_uint32, parameter_attr_template_only);
    ASSERT_NE(onlyTemplate, nullptr);
    parameter_t* copy = object_getParameter(a, "Shell");
    ASSERT_NE(copy, nullptr);
    // The copy points back to the template's parameter as its definition, while its owner is the
    // instance.
    EXPECT_EQ(parameter_definition(copy), late);
    EXPECT_EQ(parameter_owner(copy), a);
    // A template-only parameter is not copied to instances.
    EXPECT_EQ(object_getParameter(a, "Count"), nullptr);
    // The instance's count includes the late Shell but not Count.
    EXPECT_EQ(object_parameterCount(a), 8u);

    // A child object added to the template later also appears under the existing instance, and
    // under instances created afterwards, such as bob.
    object_t* stats = object_addObject(users, "Stats", 0);
    ASSERT_NE(object_addParameter(stats, "Logins", parameter_type_uint32, 0), nullptr);
    object_t* aStats = object_getObject(a, "Stats", 0, 0);
    ASSERT_NE(aStats, nullptr);
    EXPECT_NE(object_getParameter(aStats, "Logins"), nullptr);
    object_t* b = addUser("bob");
    EXPECT_NE(object_getObject(root, "UserManagement.User.bob.Stats", 1, 0), nullptr);
    EXPECT_NE(b, nullptr);

    // A second Shell on the template is refused with already_exists.
    EXPECT_EQ(object_addParameter(users, "Shell", parameter_type_string, 0), nullptr);
    EXPECT_EQ(dmbus_error, dmbus_error_already_exists);
    variant_cleanup(&v);
}

int reads = 0;
// The parameter is owned by um, so its sibling object "User" is looked up there. The handler
// reports that object's instance count on every read and counts each call in reads.
bool countUsers(parameter_t* p, variant_t* value)
{
    reads++;
    object_t* tmpl = object_getObject(parameter_owner(p), "User", 0, 0);
    return variant_setUInt32(value, object_instanceCount(tmpl));
}

bool readMembership(parameter_t*, variant_t* value)
{
    // Returns false whatever was written, so a read after commit shows the handler's value rather
    // than the stored one.
    return variant_setBool(value, false); // what the stored list says before the write lands
}

bool valueInWrite = false;
// Records the value the parameter holds while its write handler runs.
void writeMembership(parameter_t* p, const variant_t*)
{
    valueInWrite = variant_bool(parameter_getValue(p));
}

TEST_F(AccountModel, ReadHandlersRunOnEveryReadButNotInsideTheWriteHandler)
{
    reads = 0;
    parameter_t* count = object_addParameter(um, "UserNumberOfEntries", parameter_type_uint32,
                                             parameter_attr_read_only | parameter_attr_volatile);
    // The handler is set before any user is added, and the value is never stored. The count of 1
    // and then 2 comes from calling the handler at read time.
    ASSERT_TRUE(parameter_setReadHandler(count, countUsers));
    ASSERT_NE(addUser("alice"), nullptr);
    EXPECT_EQ(variant_uint32(object_parameterValue(um, "UserNumberOfEntries")), 1u);
    ASSERT_NE(addUser("bob"), nullptr);
    EXPECT_EQ(variant_uint32(parameter_getValue(count)), 2u);
    variant_t v{};
    // Unlike the two reads above, this read passes a caller id, and everybody is granted read and
    // read-value on root first.
    ASSERT_TRUE(object_aclSet(root, ACL_EVERYBODY, acl_read | acl_read_value));
    ASSERT_TRUE(parameter_readValue(count, 9, &v));
    EXPECT_EQ(variant_uint32(&v), 2u);
    // Three reads in total: object_parameterValue, parameter_getValue and parameter_readValue.
    // Adding users and setting the handler call it zero times.
    EXPECT_EQ(reads, 3);
    variant_cleanup(&v);

    parameter_t* flag = object_addParameter(users, "AllowFTPAccess", parameter_type_bool, parameter_attr_volatile);
    ASSERT_TRUE(parameter_setReadHandler(flag, readMembership));
    ASSERT_TRUE(parameter_setWriteHandler(flag, writeMembership));
    object_t* a = object_getObject(users, "alice", 1, 0);
    ASSERT_TRUE(object_parameterSetBoolValue(a, "AllowFTPAccess", true));
    ASSERT_TRUE(object_commit(a));
    // Inside the write handler the parameter already holds the committed true, not the false the
    // read handler would give.
    EXPECT_TRUE(valueInWrite);
    // Once the write is done, reads go through readMembership again and see false.
    EXPECT_FALSE(variant_bool(object_parameterValue(a, "AllowFTPAccess")));
}

function_exec_state_t echo(function_call_t*, argument_value_list_t* args, variant_t* retval)
{
    char* name = nullptr;
    // Takes the argument called "name", or the one at position 0, from the list. On failure
    // dmbus_error is left set, as checked further down.
    if (!argument_getChar(&name, args, 0, "name", nullptr))
        return function_exec_error;
    variant_setChar(retval, name);
    // The string from argument_getChar belongs to the caller and is released with free once copied
    // into the return value.
    std::free(name);
    return function_exec_done;
}

TEST_F(AccountModel, FunctionsArgumentsAndPositionalNaming)
{
    function_t* fn = object_addFunction(users, "rename", function_type_string, nullptr);
    ASSERT_NE(fn, nullptr);
    ASSERT_NE(function_addArgument(fn, "name", argument_type_variant, argument_attr_in), nullptr);
    ASSERT_NE(function_addArgument(fn, "result", argument_type_list, argument_attr_out), nullptr);
    ASSERT_NE(function_addArgument(fn, "enable", argument_type_bool, 0), nullptr);
    // A second argument called "name" is refused.
    EXPECT_EQ(function_addArgument(fn, "name", argument_type_string, 0), nullptr);

    object_t* a = addUser("alice");
    function_t* copy = object_getFunction(a, "rename");
    ASSERT_NE(copy, nullptr);
    // The instance's copy has no handler of its own. It reports whatever the template has, as the
    // next two checks show.
    EXPECT_EQ(function_getHandler(copy), nullptr);
    ASSERT_TRUE(function_setHandler(fn, echo)); // bound later, on the template
    EXPECT_EQ(function_getHandler(copy), echo);
    std::vector<std::string> names;
    for (function_argument_t* arg = function_firstArgument(copy); arg; arg = function_nextArgument(arg))
        names.push_back(function_argumentName(arg));
    EXPECT_EQ(names, (std::vector<std::string>{"name", "result", "enable"}));
    // The second argument, result, carries only the out attribute.
    EXPECT_EQ(function_argumentAttributes(function_nextArgument(function_firstArgument(fn))), (uint32_t) argument_attr_out);
    EXPECT_EQ(function_type(copy), function_type_string);

    argument_value_list_t args;
    llist_initialize(&args);
    // Both values start unnamed: one with "" and one with a null name.
    argument_value_t* v1 = argument_valueCreate("");
    argument_value_t* v2 = argument_valueCreate(nullptr);
    ASSERT_TRUE(variant_setChar(argument_value(v1), "bob"));
    ASSERT_TRUE(variant_setChar(argument_value(v2), "false"));
    ASSERT_TRUE(argument_valueAppend(&args, v1));
    ASSERT_TRUE(argument_valueAppend(&args, v2));
    // Naming by position skips the out-only result: v1 becomes "name" and v2 becomes "enable".
    ASSERT_TRUE(function_nameArguments(copy, &args));
    EXPECT_STREQ(argument_valueName(v1), "name");
    EXPECT_STREQ(argument_valueName(v2), "enable");

    bool enable = true;
    // The text "false" is converted to bool false, and the value is taken out of the list.
    ASSERT_TRUE(argument_getBool(&enable, &args, 0, "enable", true));
    EXPECT_FALSE(enable);
    variant_t ret{};
    EXPECT_EQ(function_getHandler(copy)(nullptr, &args, &ret), function_exec_done);
    EXPECT_STREQ(variant_da_char(&ret), "bob");
    EXPECT_EQ(argument_valueFirstArgument(&args), nullptr); // both taken
    // With "name" gone, echo fails and dmbus_error reports the argument as missing.
    EXPECT_EQ(echo(nullptr, &args, &ret), function_exec_error);
    EXPECT_EQ(dmbus_error, dmbus_error_missing_argument);
    // A missing optional argument still succeeds and yields the default, true.
    ASSERT_TRUE(argument_getBool(&enable, &args, 0, "enable", true));
    EXPECT_TRUE(enable);
    variant_cleanup(&ret);

    // Too many positional values rename nothing.
    for (int i = 0; i < 3; ++i)
        argument_valueAppend(&args, argument_valueCreate(""));
    // The copy takes only two in-values, name and enable, so three unnamed values are refused and
    // none is renamed.
    EXPECT_FALSE(function_nameArguments(copy, &args));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_argument);
    EXPECT_STREQ(argument_valueName(argument_valueFirstArgument(&args)), "");
    // Clearing empties the list, so taking the first value then returns null.
    argument_valueClear(&args);
    EXPECT_EQ(argument_valueTakeArgumentFirst(&args), nullptr);
}

TEST(Notifications, DataAndCopies)
{
    notification_t* n = notification_createApplicationStarted("acctsvc");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(notification_type(n), (uint32_t) notify_application_started);
    EXPECT_STREQ(notification_name(n), "acctsvc");
    // The object path is empty until set.
    EXPECT_STREQ(notification_objectPath(n), "");
    ASSERT_TRUE(notification_addParameter(n, notification_parameter_create("Namespace", "ns")));
    variant_t v{};
    ASSERT_TRUE(variant_setUInt32(&v, 5));
    // The variant's value is taken into the notification parameter before v is cleaned up.
    ASSERT_TRUE(notification_addParameter(n, notification_parameter_createVariant("TraceLevel", &v)));
    variant_cleanup(&v);
    ASSERT_TRUE(notification_setObjectPath(n, "UserManagement"));

    // The copy outlives the destroyed original and keeps parameters in the order added, with the
    // object path set before copying.
    notification_t* c = notification_copy(n);
    notification_destroy(n);
    ASSERT_NE(c, nullptr);
    std::vector<std::string> seen;
    for (notification_parameter_t* p = notification_firstParameter(c); p; p = notification_nextParameter(p)) {
        // The value comes back as heap text, so the unsigned 5 reads as "5", and the caller frees
        // it.
        char* t = notification_parameter_value(p);
        seen.push_back(std::string(notification_parameter_name(p)) + "=" + t);
        std::free(t);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Namespace=ns", "TraceLevel=5"}));
    EXPECT_STREQ(notification_objectPath(c), "UserManagement");
    // A null name gives no notification.
    EXPECT_EQ(notification_createApplicationStopping(nullptr), nullptr);
    EXPECT_FALSE(notification_addParameter(c, nullptr));
    notification_destroy(c);
}

TEST(DataModel, NamespaceAndUserData)
{
    datamodel_t* dm = datamodel_create();
    // A new model has no namespace until one is set.
    EXPECT_EQ(datamodel_namespace(dm), nullptr);
    ASSERT_TRUE(datamodel_setNamespace(dm, "lan"));
    EXPECT_STREQ(datamodel_namespace(dm), "lan");
    int owner = 0;
    // The model stores the pointer as given and hands it back unchanged.
    datamodel_setUserData(dm, &owner);
    EXPECT_EQ(datamodel_userData(dm), &owner);
    // The root object leads back to its model.
    EXPECT_EQ(object_datamodel(datamodel_root(dm)), dm);
    datamodel_destroy(dm);
    // A null model gives a null root.
    EXPECT_EQ(datamodel_root(nullptr), nullptr);
}

} // namespace
