// Definition files past their limits are refused at once with the place and
// the limit; a failed load takes back what it changed and leaves no names
// behind; a save that could not be loaded back is refused.
#include "dump.h"

#include <dmbus/utils/error.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

using odltest::dump;
using odltest::Model;
using odltest::TempDir;

namespace {

const char* base = R"(object Accounts
  param string Name persistent = "gw"
  param uint32 Count persistent = 1
  template User
    param string UserName persistent
    instance "admin" index 1
      set UserName = "admin"
    end
  end
end
)";

std::string nested(int depth, const std::string& inner = "")
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "object N" + std::to_string(i) + "\n";
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += "end\n";
    return text;
}

// A file of the size with no content read: the size alone refuses it.
std::string sparse(const TempDir& dir, const std::string& name, off_t size)
{
    std::string path = dir.write(name, "");
    EXPECT_EQ(truncate(path.c_str(), size), 0);
    return path;
}

class OdlLimits : public ::testing::Test {
protected:
    TempDir dir;
    std::string baseFile = dir.write("base.odl", base);
};

TEST_F(OdlLimits, ABlockTooDeepALineTooLongOrTooManyBytesAreRefusedWithPlaceAndLimit)
{
    const off_t limit = off_t(32) << 20;
    struct Case {
        const char* name;
        std::function<std::string()> setup; // writes the files; the one to load
        const char* where;
        const char* why;
    };
    const Case cases[] = {
        {"line", [&] {
             return dir.write("bad.odl", "object Accounts\n  set Name = \"" + std::string(1 << 20, 'x') + "\"\nend\n");
         },
         "bad.odl:2:1: ", "line longer than the limit of 1048576 bytes (1 MiB)"},
        {"depth", [&] { return dir.write("bad.odl", nested(65)); }, "bad.odl:65:1: ",
         "blocks nested deeper than 64"},
        // An include's blocks count with those open around it.
        {"depth across an include", [&] {
             dir.write("inner.odl", nested(5));
             return dir.write("bad.odl", nested(60, "include \"inner.odl\"\n"));
         },
         "inner.odl:5:1: ", "blocks nested deeper than 64"},
        {"include depth", [&] {
             for (int i = 1; i <= 9; ++i)
                 dir.write("inc" + std::to_string(i) + ".odl", "include \"inc" + std::to_string(i + 1) + ".odl\"\n");
             return dir.write("bad.odl", "include \"inc1.odl\"\n");
         },
         "inc8.odl:1:9: ", "includes nested deeper than 8"},
        {"file", [&] { return sparse(dir, "huge.odl", limit + 1); }, "huge.odl:1:1: ",
         "takes the load past its limit of 33554432 bytes (32 MiB)"},
        {"include", [&] {
             sparse(dir, "huge.odl", limit + 1);
             return dir.write("bad.odl", "object Accounts\nend\ninclude \"huge.odl\"\n");
         },
         "bad.odl:3:9: ", "huge.odl takes the load past its limit of 33554432 bytes (32 MiB)"},
        // The limit is the load's: includes add up.
        {"includes together", [&] {
             std::string line = "#" + std::string(999, '-') + "\n", text;
             for (int i = 0; i < 20 << 10; ++i)
                 text += line;
             dir.write("part.odl", text);
             return dir.write("bad.odl", "include \"part.odl\"\nobject Accounts\nend\ninclude \"part.odl\"\n");
         },
         "bad.odl:4:9: ", "part.odl takes the load past its limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        ASSERT_TRUE(datamodel_loadDefinition(m.dm, baseFile.c_str()));
        std::string before = dump(m.dm);
        std::string file = c.setup();
        EXPECT_FALSE(datamodel_loadDefinition(m.dm, file.c_str()));
        EXPECT_EQ(dmbus_error, dmbus_error_definition);
        const char* why = datamodel_definitionError(m.dm);
        ASSERT_NE(why, nullptr);
        EXPECT_NE(std::string(why).find(dir.path + "/" + c.where), std::string::npos) << why;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        EXPECT_EQ(dump(m.dm), before);
    }
}

TEST_F(OdlLimits, WhatIsJustWithinTheLimitsLoads)
{
    // A line of exactly 1 MiB, and 64 blocks, the deepest part in an include.
    const std::string head = "  param string Big = \"";
    std::string value(size_t(1 << 20) - head.size() - 1, 'v');
    std::string big = dir.write("big.odl", "object Accounts\n" + head + value + "\"\nend\n");
    dir.write("inner.odl", nested(4));
    std::string deep = dir.write("deep.odl", nested(60, "include \"inner.odl\"\n"));
    Model m;
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, big.c_str())) << datamodel_definitionError(m.dm);
    EXPECT_EQ(std::string(variant_da_char(object_parameterValue(m.get("Accounts"), "Big"))), value);
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, deep.c_str())) << datamodel_definitionError(m.dm);
    std::string path = "N0";
    for (int i = 1; i < 60; ++i)
        path += ".N" + std::to_string(i);
    EXPECT_NE(m.get((path + ".N0.N1.N2.N3").c_str()), nullptr);
}

// Every kind of change to what existed is taken back, and the names the load
// added are free again: a later load adds them anew, last in the walks.
TEST_F(OdlLimits, FailedLoadTakesBackItsChangesAndNames)
{
    Model m;
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, baseFile.c_str()));
    std::string before = dump(m.dm);
    const std::string changes = R"(object Accounts read_only
  param string Added persistent = "new"
  set Name = "changed"
  grant 7 read
  grant 8 read value on param Name
  function bool extra
    arg string text
  end
  object Child
    param uint32 X = 1
  end
  template User
    instance "fresh"
      set UserName = "fresh"
      grant 9 read
    end
    instance "admin"
      set UserName = "renamed"
      grant 10 write
    end
  end
)";
    std::string bad = dir.write("bad.odl", changes + "  set Nope = 1\nend\n");
    EXPECT_FALSE(datamodel_loadDefinition(m.dm, bad.c_str()));
    EXPECT_NE(std::string(datamodel_definitionError(m.dm)).find("bad.odl:22:7: no parameter Nope"), std::string::npos)
        << datamodel_definitionError(m.dm);
    EXPECT_EQ(dump(m.dm), before);
    object_t* acc = m.get("Accounts");
    EXPECT_EQ(object_getParameter(acc, "Added"), nullptr);
    EXPECT_EQ(object_getFunction(acc, "extra"), nullptr);
    EXPECT_EQ(m.get("Accounts.Child"), nullptr);
    EXPECT_EQ(m.get("Accounts.User.fresh"), nullptr);

    std::string good = dir.write("good.odl", changes + "end\n");
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, good.c_str())) << datamodel_definitionError(m.dm);
    parameter_t* added = object_getParameter(acc, "Added");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(object_nextParameter(object_getParameter(acc, "Count")), added);
    EXPECT_EQ(object_nextParameter(added), nullptr);
    EXPECT_NE(object_getFunction(acc, "extra"), nullptr);
    EXPECT_EQ(object_nextSibling(m.get("Accounts.User")), m.get("Accounts.Child"));
    EXPECT_STREQ(variant_da_char(object_parameterValue(m.get("Accounts.User.fresh"), "UserName")), "fresh");
    EXPECT_STREQ(variant_da_char(object_parameterValue(acc, "Name")), "changed");
}

// A file the loader would refuse is never written: the old one stays.
TEST_F(OdlLimits, SaveThatCouldNotBeLoadedBackIsRefused)
{
    Model m;
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, baseFile.c_str()));
    object_t* acc = m.get("Accounts");
    std::string path = dir.write("saved.odl", "# the old file\n");
    // Quoted, each of these bytes takes four: the line passes 1 MiB.
    ASSERT_TRUE(object_parameterSetCharValue(acc, "Name", std::string(300 << 10, '\x01').c_str()));
    ASSERT_TRUE(object_commit(acc));
    dmbus_error = dmbus_error_none;
    EXPECT_FALSE(datamodel_save(acc, DATAMODEL_SAVE_ALL_DEPTHS, path.c_str(), DATAMODEL_SAVE_CONFIGURATION));
    EXPECT_EQ(dmbus_error, dmbus_error_save);
    EXPECT_EQ(dir.read("saved.odl"), "# the old file\n");

    ASSERT_TRUE(object_parameterSetCharValue(acc, "Name", std::string(200 << 10, '\x01').c_str()));
    ASSERT_TRUE(object_commit(acc));
    ASSERT_TRUE(datamodel_save(acc, DATAMODEL_SAVE_ALL_DEPTHS, path.c_str(), DATAMODEL_SAVE_CONFIGURATION));
    Model back;
    ASSERT_TRUE(datamodel_loadDefinition(back.dm, baseFile.c_str()));
    ASSERT_TRUE(datamodel_loadDefinition(back.dm, path.c_str())) << datamodel_definitionError(back.dm);
    EXPECT_EQ(dump(back.dm), dump(m.dm));

    // Blocks deeper than a load takes.
    object_t* obj = datamodel_root(m.dm);
    for (int i = 0; i < 65; ++i)
        obj = object_addObject(obj, "D", 0);
    ASSERT_NE(object_addParameter(obj, "V", parameter_type_uint32, parameter_attr_persistent), nullptr);
    EXPECT_FALSE(datamodel_save(datamodel_root(m.dm), DATAMODEL_SAVE_ALL_DEPTHS, path.c_str(), 0));
    EXPECT_EQ(dmbus_error, dmbus_error_save);
}

} // namespace
