// Definition files past their limits are refused at once with the place,
// the limit and what sets it; a failed load takes back what it changed and
// leaves no names behind.
#include "dump.h"

#include <dmbus/utils/error.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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
         "bad.odl:2:1: ", "line longer than the limit of 1048576 bytes (1 MiB, fixed)"},
        {"depth", [&] { return dir.write("bad.odl", nested(65)); }, "bad.odl:65:1: ",
         "blocks nested deeper than the limit of 64 blocks (fixed)"},
        // An include's blocks count with those open around it.
        {"depth across an include", [&] {
             dir.write("inner.odl", nested(5));
             return dir.write("bad.odl", nested(60, "include \"inner.odl\"\n"));
         },
         "inner.odl:5:1: ", "blocks nested deeper than the limit of 64 blocks (fixed)"},
        {"include depth", [&] {
             for (int i = 1; i <= 9; ++i)
                 dir.write("inc" + std::to_string(i) + ".odl", "include \"inc" + std::to_string(i + 1) + ".odl\"\n");
             return dir.write("bad.odl", "include \"inc1.odl\"\n");
         },
         "inc8.odl:1:9: ", "includes nested deeper than the limit of 8 levels (fixed)"},
        {"file", [&] { return sparse(dir, "huge.odl", limit + 1); }, "huge.odl:1:1: ",
         "takes the load past its limit of 33554432 bytes (32 MiB, fixed)"},
        {"include", [&] {
             sparse(dir, "huge.odl", limit + 1);
             return dir.write("bad.odl", "object Accounts\nend\ninclude \"huge.odl\"\n");
         },
         "bad.odl:3:9: ", "huge.odl takes the load past its limit of 33554432 bytes (32 MiB, fixed)"},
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

// The instances of base's template User, count of them, each two entries
// (the instance and its UserName), instance i on line 3 + 3i.
std::string users(int count)
{
    std::string text = "object Accounts\n  template User\n";
    for (int i = 0; i < count; ++i)
        text += "    instance \"u" + std::to_string(i) + "\"\n      set UserName = \"x\"\n    end\n";
    return text + "  end\nend\n";
}

std::string includes(int count, const std::string& name)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "include \"" + name + "\"\n";
    return text;
}

// The limits a model sets: the files one load opens (the file itself
// counted) and the entries it builds (a new instance's copies of its
// template counted), each refused where it is passed, with what sets it.
TEST_F(OdlLimits, FilesAndEntriesPastTheModelsLimitsAreRefusedWhereTheyPass)
{
    dir.write("one.odl", "object One\nend\n");
    struct Case {
        const char* name;
        uint32_t limit;
        size_t value; // 0: the default
        std::string text;
        const char* where; // null: it loads
        const char* why;
    };
    const Case cases[] = {
        // The default: the file and 1,023 includes; the 1,024th include is one too many.
        {"files by default, at the limit", DATAMODEL_LIMIT_FILES, 0, includes(1023, "one.odl"), nullptr, nullptr},
        {"files by default, past it", DATAMODEL_LIMIT_FILES, 0, includes(1024, "one.odl"), "bad.odl:1024:9: ",
         "the load opens more files than its limit of 1024 files (DMBUS_LOAD_FILES)"},
        {"files set lower", DATAMODEL_LIMIT_FILES, 3, "object A\nend\n" + includes(1024, "one.odl"), "bad.odl:5:9: ",
         "the load opens more files than its limit of 3 files (datamodel_setLoadLimit)"},
        {"entries", DATAMODEL_LIMIT_ENTRIES, 41, users(40), "bad.odl:63:14: ",
         "the load builds more than its limit of 41 entries (datamodel_setLoadLimit)"},
        {"entries of declarations", DATAMODEL_LIMIT_ENTRIES, 2,
         "object New\n  param string A\n  param string B\nend\n", "bad.odl:3:16: ",
         "the load builds more than its limit of 2 entries (datamodel_setLoadLimit)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        ASSERT_TRUE(datamodel_loadDefinition(m.dm, baseFile.c_str()));
        if (c.value) {
            ASSERT_TRUE(datamodel_setLoadLimit(m.dm, c.limit, c.value));
        }
        std::string before = dump(m.dm);
        std::string file = dir.write("bad.odl", c.text);
        if (!c.where) {
            EXPECT_TRUE(datamodel_loadDefinition(m.dm, file.c_str())) << datamodel_definitionError(m.dm);
            continue;
        }
        EXPECT_FALSE(datamodel_loadDefinition(m.dm, file.c_str()));
        EXPECT_EQ(dmbus_error, dmbus_error_definition);
        const char* why = datamodel_definitionError(m.dm);
        ASSERT_NE(why, nullptr);
        EXPECT_NE(std::string(why).find(dir.path + "/" + c.where), std::string::npos) << why;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        EXPECT_EQ(dump(m.dm), before);
        // With room it loads.
        if (c.value) {
            ASSERT_TRUE(datamodel_setLoadLimit(m.dm, c.limit, 4096));
            EXPECT_TRUE(datamodel_loadDefinition(m.dm, file.c_str())) << datamodel_definitionError(m.dm);
        }
    }
    Model m;
    EXPECT_EQ(datamodel_loadLimit(m.dm, DATAMODEL_LIMIT_FILES), 1024u);
    EXPECT_EQ(datamodel_loadLimit(m.dm, DATAMODEL_LIMIT_ENTRIES), 2097152u);
    EXPECT_FALSE(datamodel_setLoadLimit(m.dm, DATAMODEL_LIMIT_FILES, 0));
    EXPECT_FALSE(datamodel_setLoadLimit(m.dm, 7, 10));
}

// The operator's limits, from the environment of every program that loads:
// each at and past its bound; a value that is no whole number from 1 up
// refuses every load with the reason, the model untouched, rather than
// falling back to a default nobody chose; a program's own setting wins.
TEST_F(OdlLimits, SettingsFromTheEnvironmentLimitEveryLoadAndABadValueRefusesIt)
{
    struct Env {
        const char* name;
        Env(const char* n, const char* value) : name(n) { setenv(name, value, 1); }
        ~Env() { unsetenv(name); }
    };
    dir.write("one.odl", "object One\nend\n");
    struct Kind {
        const char* variable;
        uint32_t limit;
        std::string file; // 80 entries; 4 files
        const char* unit;
        size_t otherDefault;
    };
    const Kind entries{"DMBUS_LOAD_ENTRIES", DATAMODEL_LIMIT_ENTRIES, dir.write("bad.odl", users(40)), "entries", 1024};
    const Kind files{"DMBUS_LOAD_FILES", DATAMODEL_LIMIT_FILES, dir.write("files.odl", includes(3, "one.odl")), "files",
                     2097152};
    struct Case {
        const Kind& kind;
        const char* value;
        size_t limit;      // what datamodel_loadLimit gives; 0 for a bad value
        const char* where; // where the load is refused; null: it loads
    };
    std::vector<Case> cases = {
        {entries, "41", 41, "bad.odl:63:14: the load builds more than its limit of 41 entries (DMBUS_LOAD_ENTRIES)"},
        {entries, "1", 1, "bad.odl:3:14: the load builds more than its limit of 1 entries (DMBUS_LOAD_ENTRIES)"},
        {entries, "79", 79, "bad.odl:120:14: the load builds more than its limit of 79 entries (DMBUS_LOAD_ENTRIES)"},
        {entries, "80", 80, nullptr},
        {entries, "0081", 81, nullptr},
        {files, "3", 3, "files.odl:3:9: the load opens more files than its limit of 3 files (DMBUS_LOAD_FILES)"},
        {files, "1", 1, "files.odl:1:9: the load opens more files than its limit of 1 files (DMBUS_LOAD_FILES)"},
        {files, "4", 4, nullptr},
    };
    // The target's largest size, and past it the most it holds (a 32-bit
    // target takes the same texts as a 64-bit one); past 2^64-1, no number.
    // 2^n - 1 never ends in 9, so one past it just grows the last digit.
    const std::string sizeMax = std::to_string(SIZE_MAX);
    std::string pastSizeMax = sizeMax;
    ++pastSizeMax.back();
    const bool wide = uint64_t(SIZE_MAX) == UINT64_MAX;
    const char* bad[] = {"", "0", "-1", "+81", " 81", "81 ", "81\n", "0x100", "1e6", "4096 entries",
                         "18446744073709551616", "99999999999999999999999"};
    for (const Kind* k : {&entries, &files}) {
        cases.push_back({*k, sizeMax.c_str(), SIZE_MAX, nullptr});
        cases.push_back({*k, pastSizeMax.c_str(), wide ? 0 : SIZE_MAX, nullptr});
        cases.push_back({*k, "18446744073709551615", SIZE_MAX, nullptr});
        for (const char* value : bad)
            cases.push_back({*k, value, 0, nullptr});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind.variable) + "=\"" + c.value + "\"");
        Model m;
        ASSERT_TRUE(datamodel_loadDefinition(m.dm, baseFile.c_str())) << datamodel_definitionError(m.dm);
        const std::string before = dump(m.dm);
        Env env(c.kind.variable, c.value);
        const uint32_t other = c.kind.limit == DATAMODEL_LIMIT_FILES ? DATAMODEL_LIMIT_ENTRIES : DATAMODEL_LIMIT_FILES;
        EXPECT_EQ(datamodel_loadLimit(m.dm, c.kind.limit), c.limit);
        EXPECT_EQ(datamodel_loadLimit(m.dm, other), c.kind.otherDefault);
        const bool loads = c.limit != 0 && !c.where;
        EXPECT_EQ(datamodel_loadDefinition(m.dm, c.kind.file.c_str()), loads);
        if (loads) {
            EXPECT_NE(dump(m.dm), before);
            continue;
        }
        EXPECT_EQ(dmbus_error, dmbus_error_definition);
        const char* why = datamodel_definitionError(m.dm);
        ASSERT_NE(why, nullptr);
        if (c.limit)
            EXPECT_NE(std::string(why).find(dir.path + "/" + c.where), std::string::npos) << why;
        else
            EXPECT_EQ(std::string(why),
                      c.kind.file + ": " + c.kind.variable + " holds no whole number of " + c.kind.unit + " from 1 up");
        EXPECT_EQ(dump(m.dm), before);
        // The program's own setting wins over the environment's, good or bad.
        ASSERT_TRUE(datamodel_setLoadLimit(m.dm, c.kind.limit, 4096));
        EXPECT_EQ(datamodel_loadLimit(m.dm, c.kind.limit), 4096u);
        EXPECT_TRUE(datamodel_loadDefinition(m.dm, c.kind.file.c_str())) << datamodel_definitionError(m.dm);
    }
}

// Configurations of the size a gateway holds load with the default limits:
// many instances of a template of a few parameters, and fewer of one of
// many.
TEST_F(OdlLimits, OrdinaryLargeConfigurationsLoadWithTheDefaults)
{
    struct Case {
        int instances;
        int params;
    };
    for (const Case& c : {Case{200000, 3}, Case{48000, 10}}) {
        SCOPED_TRACE(std::to_string(c.instances) + " instances of " + std::to_string(c.params) + " parameters");
        std::string text = "object Inventory\n  template Item\n";
        for (int p = 0; p < c.params; ++p)
            text += "    param string Field" + std::to_string(p) + " persistent\n";
        for (int i = 0; i < c.instances; ++i) {
            text += "    instance \"item-" + std::to_string(i) + "\"\n";
            for (int p = 0; p < c.params; ++p)
                text += "      set Field" + std::to_string(p) + " = \"value " + std::to_string(i) + "\"\n";
            text += "    end\n";
        }
        text += "  end\nend\n";
        const std::string file = dir.write("large.odl", text);
        text = std::string();
        Model m;
        ASSERT_TRUE(datamodel_loadDefinition(m.dm, file.c_str())) << datamodel_definitionError(m.dm);
        EXPECT_EQ(object_instanceCount(m.get("Inventory.Item")), static_cast<uint32_t>(c.instances));
        const std::string last = "Inventory.Item.item-" + std::to_string(c.instances - 1);
        EXPECT_STREQ(variant_da_char(object_parameterValue(m.get(last.c_str()), "Field0")),
                     ("value " + std::to_string(c.instances - 1)).c_str());
    }
}

TEST_F(OdlLimits, WhatIsJustWithinTheLimitsLoads)
{
    // A line of exactly 1 MiB, 64 blocks, the deepest part in an include,
    // and includes nested 8 deep.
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
    for (int i = 1; i < 8; ++i)
        dir.write("level" + std::to_string(i) + ".odl", "include \"level" + std::to_string(i + 1) + ".odl\"\n");
    dir.write("level8.odl", "object Level8\nend\n");
    std::string levels = dir.write("levels.odl", "include \"level1.odl\"\n");
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, levels.c_str())) << datamodel_definitionError(m.dm);
    EXPECT_NE(m.get("Level8"), nullptr);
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

} // namespace
