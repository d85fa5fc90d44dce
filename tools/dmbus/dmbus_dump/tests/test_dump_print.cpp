/*
 * Tests for dump_object, dump_parameter, dump_notification, printable and
 * notification_description, run against a small in-memory model. The print functions read the
 * global appconfig, so each test sets the format or hierarchy bits it needs, and the fixture
 * resets them before and after every test. Output goes to stdout and is compared after capture,
 * including the ANSI escape sequences of the decorated form and the escaping of control characters
 * in values.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include <dmbus/dm/dm.h>
#include <dmbus/utils/variant.h>

#include "dmbus_dump.h"
#include "dump_print.h"
#include "printable.h"

namespace {

// Installed as the read handler of Name so that reading its value always fails.
bool failingRead(parameter_t*, variant_t*)
{
    return false;
}

/* Device{A int32=1, Name string}, Device.Info{B="x"}, Device.User template
 * with instances 1 and 2 {Name}, Device.Empty. */
class DumpPrint : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The printers depend on these globals, which another test may have left set.
        appconfig.app_attributes = 0;
        appconfig.attributes = 0;
        dm = datamodel_create();
        device = object_addObject(datamodel_root(dm), "Device", 0);
        set(object_addParameter(device, "A", parameter_type_int32, 0), "1");
        name = object_addParameter(device, "Name", parameter_type_string, parameter_attr_persistent);
        set(name, "gw");
        info = object_addObject(device, "Info", object_attr_read_only);
        set(object_addParameter(info, "B", parameter_type_string, parameter_attr_read_only), "x");
        user = object_addObject(device, "User", object_attr_template);
        object_addParameter(user, "Name", parameter_type_string, 0);
        object_t* u1 = object_createInstance(user, 0, "alice");
        object_t* u2 = object_createInstance(user, 0, "bob");
        // The check follows the instances and the commit, so SetUp stops here when any of them
        // failed; a fatal failure in SetUp skips the test body.
        ASSERT_TRUE(u1 && u2 && object_commit(device));
        object_addObject(device, "Empty", 0);
    }
    void TearDown() override
    {
        datamodel_destroy(dm);
        appconfig.app_attributes = 0;
        appconfig.attributes = 0;
    }
    // An ASSERT in this void helper only returns from the helper; the failure is still recorded
    // for the running test.
    static void set(parameter_t* p, const char* text)
    {
        variant_t v;
        variant_initialize(&v, variant_type_string);
        variant_setChar(&v, text);
        ASSERT_TRUE(parameter_setInitialValue(p, &v));
        variant_cleanup(&v);
    }
    template <typename F>
    static std::string capture(F f)
    {
        testing::internal::CaptureStdout();
        f();
        // Flushes so that any printf output still buffered is in the captured stream before it is
        // read.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    datamodel_t* dm = nullptr;
    object_t* device = nullptr;
    object_t* info = nullptr;
    object_t* user = nullptr;
    parameter_t* name = nullptr;
};

TEST_F(DumpPrint, SimpleFormIsPathThenPathDotNameEqualsValue)
{
    // The simple form prints the object path, then path.name=value for each parameter; Empty
    // prints its path alone.
    EXPECT_EQ(capture([&] { dump_object(device); }), "Device\nDevice.A=1\nDevice.Name=gw\n");
    EXPECT_EQ(capture([&] { dump_object(info); }), "Device.Info\nDevice.Info.B=x\n");
    EXPECT_EQ(capture([&] { dump_object(object_getObject(device, "Empty", 0, 0)); }), "Device.Empty\n");
    // Instances are printed under their index ("1"), not their key ("alice"), and an unset value
    // leaves nothing after '='.
    EXPECT_EQ(capture([&] { dump_object(object_firstInstance(user)); }), "Device.User.1\nDevice.User.1.Name=\n");
}

TEST_F(DumpPrint, HierarchicalWalksChildrenBeforeInstancesDepthFirst)
{
    appconfig.attributes = DUMP_ATTR_HIERARCHICAL;
    // Device's own parameters come first, then each child depth first: Info, the User template
    // with its parameters, instances 1 and 2, and finally Empty.
    EXPECT_EQ(capture([&] { dump_object(device); }),
              "Device\nDevice.A=1\nDevice.Name=gw\n"
              "Device.Info\nDevice.Info.B=x\n"
              "Device.User\nDevice.User.Name=\n"
              "Device.User.1\nDevice.User.1.Name=\n"
              "Device.User.2\nDevice.User.2.Name=\n"
              "Device.Empty\n");
}

TEST_F(DumpPrint, DecoratedForm)
{
    appconfig.app_attributes = decorated_output;
    // The decorated form prints the path in bold, the attributes and state dimmed, the type label
    // padded to 11 characters, the name in bold and the value underlined.
    EXPECT_EQ(capture([&] { dump_object(info); }),
              "\x1b[1m[Device.Info]\x1b[0m\x1b[2m (read_only,state=ready)\x1b[0m\n"
              " |----> string \x1b[1mB\x1b[0m = \x1b[4mx\x1b[0m \x1b[2m\x1b[0m\x1b[2m (read_only,state=ready)\x1b[0m\n");
    EXPECT_EQ(capture([&] { dump_object(user); }),
              "\x1b[1m[Device.User]\x1b[0m\x1b[2m (template,state=ready)\x1b[0m\n"
              " |----> string \x1b[1mName\x1b[0m = \x1b[4m\x1b[0m \x1b[2m\x1b[0m\x1b[2m (state=ready)\x1b[0m\n");
    std::string a = capture([&] { dump_parameter(object_getParameter(device, "A")); });
    EXPECT_EQ(a, " |-----> int32 \x1b[1mA\x1b[0m = \x1b[4m1\x1b[0m \x1b[2m\x1b[0m\x1b[2m (state=ready)\x1b[0m\n");
}

TEST_F(DumpPrint, UnreadableValuePrintsConversionError)
{
    parameter_setReadHandler(name, failingRead);
    // When dump_parameter is called on its own the path part is empty, so the line starts with
    // ".Name".
    EXPECT_EQ(capture([&] { dump_parameter(name); }), ".Name=Value Conversion Error\n");
}

TEST_F(DumpPrint, ControlCharactersCannotForgeLinesOrDriveTheTerminal)
{
    set(name, "a\nDevice.Admin=1\x1b[2Jz\tt\x7f");
    // A newline, ESC and DEL are escaped, so a value cannot start a fake line or send terminal
    // codes; the tab is kept as it is.
    EXPECT_EQ(capture([&] { dump_parameter(name); }), ".Name=a\\nDevice.Admin=1\\x1B[2Jz\tt\\x7F\n");
    EXPECT_EQ(printable(nullptr), "");
    EXPECT_EQ(printable("\r\x01"), "\\r\\x01");
    // Bytes of a multi-byte UTF-8 character pass through unchanged.
    EXPECT_EQ(printable("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST_F(DumpPrint, NotificationBlock)
{
    notification_t* n = notification_create(1);
    notification_setName(n, "A");
    notification_setObjectPath(n, "Device");
    notification_addParameter(n, notification_parameter_create("oldValue", "1"));
    notification_addParameter(n, notification_parameter_create("newValue", "2"));
    variant_t none;
    variant_initialize(&none, variant_type_unknown);
    // A variant of unknown type prints as an empty value.
    notification_addParameter(n, notification_parameter_createVariant("Empty", &none));
    // The block is framed by two lines of 75 '=' and ends with a blank line; the decorated setting
    // does not change it, as the second comparison shows.
    const std::string frame(75, '=');
    std::string expected = frame + "\n\tType.........: 1/A (Parameter value changed)\n\tObject Path..: Device\n"
                                   "\t\toldValue = 1\n\t\tnewValue = 2\n\t\tEmpty = \n" +
                           frame + "\n\n";
    EXPECT_EQ(capture([&] { dump_notification(n); }), expected);
    appconfig.app_attributes = decorated_output;
    EXPECT_EQ(capture([&] { dump_notification(n); }), expected);
    notification_destroy(n);
}

TEST(NotificationDescription, Types)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {1, "Parameter value changed"}, {2, "Object added"}, {3, "Object deleted"},
        {10, "Application Started"},    {11, "Application Stopping"}, {12, "Custom"},
        {20, "Custom"},                 {100, "Custom"},          {0, "Custom"},
    };
    for (const auto& [type, text] : cases) {
        EXPECT_STREQ(notification_description(type), text) << type;
    }
}

} // namespace
