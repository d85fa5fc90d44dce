// The example plug-in loaded from its definition by a bus context.
#include <dmbus/dm/context.h>
#include <dmbus/dm/dm.h>
#include <dmbus/dm/fcall.h>
#include <dmbus/dm/odl.h>
#include <gtest/gtest.h>

namespace {

TEST(Example, ServesCountersFromItsDefinition)
{
    dmbus_t* ctx = dmbus_create("example", 0, nullptr);
    ASSERT_NE(ctx, nullptr);
    datamodel_t* dm = dmbus_datamodel(ctx);
    ASSERT_TRUE(datamodel_loadDefinition(dm, EXAMPLE_ODL)) << datamodel_definitionError(dm);
    object_t* example = object_getObject(datamodel_root(dm), "Example", 0, 0);
    ASSERT_NE(example, nullptr);
    EXPECT_EQ(variant_uint32(object_parameterValue(example, "CounterNumberOfEntries")), 2u);
    object_t* visits = object_getObject(example, "Counter.visits", path_attr_key_notation, 0);
    object_t* errors = object_getObject(example, "Counter.errors", path_attr_key_notation, 0);
    ASSERT_NE(visits, nullptr);
    ASSERT_NE(errors, nullptr);
    // The functions are bound by name; calling them needs a served request
    // (the bus tests execute them through the plug-in host).
    for (const char* name : {"increment", "read"})
        EXPECT_NE(function_getHandler(object_getFunction(visits, name)), nullptr) << name;
    EXPECT_NE(function_getHandler(object_getFunction(example, "total")), nullptr);
    EXPECT_EQ(variant_uint32(object_parameterValue(errors, "Step")), 10u);
    object_t* added = object_createInstance(object_getObject(example, "Counter", 0, 0), 0, "logins");
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(object_commit(example));
    EXPECT_STREQ(variant_da_char(object_parameterValue(added, "Name")), "logins");
    EXPECT_EQ(object_index(added), 3u);
    dmbus_destroy(ctx);
}

} // namespace
