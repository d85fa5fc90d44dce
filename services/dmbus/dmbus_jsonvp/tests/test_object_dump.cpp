/*
 * Checks object_dump_write, which writes a parsed object-tree description back as JSON in a fixed
 * member order: objectInfo with key and attributes, then parameters, children and instances. The
 * dump helper parses the description, writes into a memory stream and reports the writer's result
 * through an optional flag.
 */
#include <gtest/gtest.h>

#include "jsonvp_test_util.h"
#include "object_dump.h"

namespace {

std::string dump(const std::string& description, bool* ok = nullptr)
{
    VariantPtr tree(jsonvp_parseString(description.c_str()));
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    bool written = object_dump_write(f, tree.get());
    fclose(f);
    std::string text(buffer, size);
    free(buffer);
    if (ok)
        *ok = written;
    return text;
}

TEST(ObjectDump, ObjectInfoComesFirstWhateverTheDescriptionOrder)
{
    bool ok = false;
    // The description's members come in shuffled order. The expected text writes missing
    // attributes as {} and missing children and instances as [].
    std::string text = dump(
        R"({"children":[{"key":"Info","parameters":[{"value":"x","name":"B"}]}],)"
        R"("parameters":[{"attributes":{"ro":true},"value":-1,"name":"A"}],"key":"Device",)"
        R"("attributes":["persistent"]})",
        &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text,
              R"({"objectInfo":{"key":"Device","attributes":["persistent"]},)"
              R"("parameters":[{"name":"A","value":-1,"attributes":{"ro":true}}],)"
              R"("children":[{"objectInfo":{"key":"Info","attributes":{}},)"
              R"("parameters":[{"name":"B","value":"x","attributes":{}}],"children":[],)"
              R"("instances":[]}],"instances":[]})");
}

TEST(ObjectDump, ListOfObjectsIsWrittenAsList)
{
    EXPECT_EQ(dump(R"([{"key":"X"},{"key":"Y"}])"),
              R"([{"objectInfo":{"key":"X","attributes":{}},"parameters":[],"children":[],)"
              R"("instances":[]},{"objectInfo":{"key":"Y","attributes":{}},"parameters":[],)"
              R"("children":[],"instances":[]}])");
}

TEST(ObjectDump, RefusesWhatIsNotAnObjectTree)
{
    bool ok = true;
    // Both a list item that is not an object and a parameter that is not an object make the write
    // fail; the text itself is not checked.
    dump(R"([1])", &ok);
    EXPECT_FALSE(ok);
    dump(R"({"key":"D","parameters":[5]})", &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(object_dump_write(stdout, nullptr));
}

} // namespace
