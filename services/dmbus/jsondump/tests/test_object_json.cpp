/*
 * Tests object_writeJSON against a small model built in SetUp. Device holds an int32 A, a string
 * Name, a read-only child Info with a bool On, and a template User with one instance, "alice", all
 * committed. write() captures each dump in memory through open_memstream. The tests check the
 * exact text of a leaf, key and escaping rules, what depth lets through, the root's list form,
 * null for an unreadable value, bad arguments, and the refusal of a tree too deep to parse back.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <dmbus/dm/dm.h>
#include <dmbus/jsondump/object_json.h>
#include <dmbus/utils/error.h>
#include <dmbus_jsonvp.h>

namespace {

// A read handler that always fails, so the parameter's value is dumped as null.
bool failingRead(parameter_t*, variant_t*)
{
    return false;
}

struct Written {
    bool ok;
    std::string text;
};

// open_memstream sets buffer and size only once the stream is closed, so the text is copied after
// fclose. A null obj makes object_writeJSON fail before writing anything.
Written write(object_t* obj, uint32_t depth)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    bool ok = object_writeJSON(f, obj, depth);
    fclose(f);
    Written w{ok, std::string(buffer, size)};
    free(buffer);
    return w;
}

class ObjectJson : public ::testing::Test {
protected:
    void SetUp() override
    {
        dm = datamodel_create();
        device = object_addObject(datamodel_root(dm), "Device", 0);
        set(object_addParameter(device, "A", parameter_type_int32, 0), "-1");
        name = object_addParameter(device, "Name", parameter_type_string, parameter_attr_persistent);
        set(name, "a \"b\"\n");
        info = object_addObject(device, "Info", object_attr_read_only);
        set(object_addParameter(info, "On", parameter_type_bool, parameter_attr_read_only), "true");
        user = object_addObject(device, "User", object_attr_template);
        object_addParameter(user, "Name", parameter_type_string, 0);
        // Later tests expect this instance at index 1, with "alice" as its instanceKey.
        ASSERT_NE(object_createInstance(user, 0, "alice"), nullptr);
        // After the commit, objects and parameters report "ready", as the expected texts require.
        ASSERT_TRUE(object_commit(device));
    }
    void TearDown() override { datamodel_destroy(dm); }
    // Values are given as text and stored in the parameter's own type: "-1" dumps as -1 and "true"
    // as true.
    static void set(parameter_t* p, const char* text)
    {
        variant_t v;
        variant_initialize(&v, variant_type_string);
        variant_setChar(&v, text);
        ASSERT_TRUE(parameter_setInitialValue(p, &v));
        variant_cleanup(&v);
    }

    datamodel_t* dm = nullptr;
    object_t* device = nullptr;
    object_t* info = nullptr;
    object_t* user = nullptr;
    parameter_t* name = nullptr;
};

// Info is where the dump starts, so its key is the full path. Every flag in the tables appears, in
// table order, true or false.
const char* const info_json =
    "{\"objectInfo\":{\"key\":\"Device.Info\",\"attributes\":{\"read_only\":true,\"template\":false,"
    "\"accept_parameters\":false,\"instance\":false,\"remote\":false,\"state\":\"ready\"}},"
    "\"parameters\":[{\"name\":\"On\",\"value\":true,\"attributes\":{\"type\":\"bool\",\"read_only\":true,"
    "\"persistent\":false,\"template_only\":false,\"volatile\":false,\"state\":\"ready\"}}],"
    "\"children\":[],\"instances\":[]}";

// Info has no children or instances, so unlimited depth gives the same text as depth 0.
TEST_F(ObjectJson, OneObjectExactly)
{
    Written w = write(info, 0xFFFFFFFF);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.text, info_json);
}

TEST_F(ObjectJson, SubtreeParsesBackWithObjectInfoFirst)
{
    Written w = write(device, 0xFFFFFFFF);
    ASSERT_TRUE(w.ok);
    // rfind at position 0 returning 0 means the text starts with this prefix.
    EXPECT_EQ(w.text.rfind("{\"objectInfo\":{\"key\":\"Device\",", 0), 0u) << w.text;
    EXPECT_NE(w.text.find("\"value\":-1,"), std::string::npos) << w.text;
    // The quotes and line end in the stored value must come out escaped.
    EXPECT_NE(w.text.find("\"value\":\"a \\\"b\\\"\\n\""), std::string::npos) << w.text;
    /* The child's key is its own name; the instance's is its index. */
    EXPECT_NE(w.text.find("{\"objectInfo\":{\"key\":\"Info\","), std::string::npos) << w.text;
    EXPECT_NE(w.text.find("\"instances\":[{\"objectInfo\":{\"key\":\"1\",\"attributes\":{\"read_only\":false,"
                          "\"template\":false,\"accept_parameters\":false,\"instance\":true,\"remote\":false,"
                          "\"state\":\"ready\",\"index\":1,\"instanceKey\":\"alice\"}}"),
              std::string::npos)
        << w.text;
    // jsonvp_parseString returns a heap variant: cleaned up, then freed.
    variant_t* parsed = jsonvp_parseString(w.text.c_str());
    ASSERT_NE(parsed, nullptr);
    variant_cleanup(parsed);
    free(parsed);
}

TEST_F(ObjectJson, DepthLimitsTheLevelsBelow)
{
    Written none = write(device, 0);
    ASSERT_TRUE(none.ok);
    EXPECT_NE(none.text.find("\"children\":[],\"instances\":[]}"), std::string::npos) << none.text;
    EXPECT_EQ(none.text.find("\"key\":\"Info\""), std::string::npos);
    Written one = write(device, 1);
    ASSERT_TRUE(one.ok);
    EXPECT_NE(one.text.find("\"key\":\"User\""), std::string::npos);
    // User sits at depth 1, but its instance is one level further down.
    EXPECT_EQ(one.text.find("alice"), std::string::npos) << "an instance is a level below its template";
    EXPECT_NE(write(device, 2).text.find("alice"), std::string::npos);
}

TEST_F(ObjectJson, RootIsAListOfTopLevelObjects)
{
    object_addObject(datamodel_root(dm), "Second", 0);
    Written w = write(datamodel_root(dm), 1);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.text.rfind("[{\"objectInfo\":{\"key\":\"Device\",", 0), 0u) << w.text;
    EXPECT_NE(w.text.find("},{\"objectInfo\":{\"key\":\"Second\","), std::string::npos) << w.text;
    EXPECT_EQ(w.text.back(), ']');
    // At depth 0 a root lists none of its children.
    EXPECT_EQ(write(datamodel_root(dm), 0).text, "[]");
}

TEST_F(ObjectJson, UnreadableValueIsNull)
{
    parameter_setReadHandler(name, failingRead);
    // Depth 0 is enough, since Name belongs to Device itself.
    Written w = write(device, 0);
    ASSERT_TRUE(w.ok);
    EXPECT_NE(w.text.find("{\"name\":\"Name\",\"value\":null,"), std::string::npos) << w.text;
}

TEST_F(ObjectJson, BadArguments)
{
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(object_writeJSON(nullptr, device, 0));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    EXPECT_FALSE(write(nullptr, 0).ok);
}

TEST(ObjectJsonDeep, TooDeepATreeIsRefusedNotOverflowed)
{
    datamodel_t* dm = datamodel_create();
    object_t* obj = datamodel_root(dm);
    object_t* top = nullptr;
    // The loop stops early if object_addObject fails; the assert below catches that.
    for (int i = 0; i < 2000 && obj; ++i) {
        obj = object_addObject(obj, "L", 0);
        if (!top) {
            top = obj;
        }
    }
    ASSERT_NE(obj, nullptr);
    Written w = write(top, 0xFFFFFFFF);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(dmbus_error, dmbus_error_out_of_range);
    // 100 levels below the start stays within the limit and must parse back.
    Written shallow = write(top, 100);
    EXPECT_TRUE(shallow.ok);
    variant_t* parsed = jsonvp_parseString(shallow.text.c_str());
    EXPECT_NE(parsed, nullptr);
    if (parsed) {
        variant_cleanup(parsed);
        free(parsed);
    }
    datamodel_destroy(dm);
}

} // namespace
