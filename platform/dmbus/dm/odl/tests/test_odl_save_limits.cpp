// A save is refused, with the limit and what sets it, exactly where the
// saving host's own load of the file would be: a host never writes a file
// it cannot start on, and never refuses one it could.
#include "dump.h"

#include <dmbus/utils/error.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using odltest::dump;
using odltest::Model;
using odltest::TempDir;

namespace {

const char* oldFile = "# the old file\n";

// The least limit at which pass holds; it holds at every limit above.
size_t least(const std::function<bool(size_t)>& pass)
{
    size_t high = 1;
    while (!pass(high))
        high *= 2;
    size_t low = 0; // fails
    while (high - low > 1) {
        const size_t mid = low + (high - low) / 2;
        (pass(mid) ? high : low) = mid;
    }
    return high;
}

// Loads text into the model through a file of dir.
bool load(Model& m, const TempDir& dir, const std::string& text)
{
    const std::string file = dir.write("part.odl", text);
    const bool ok = datamodel_loadDefinition(m.dm, file.c_str());
    EXPECT_TRUE(ok) << datamodel_definitionError(m.dm);
    return ok;
}

class OdlSaveLimits : public ::testing::Test {
protected:
    TempDir dir;
    std::string saved = dir.path + "/saved.odl";

    bool save(Model& m, const char* path, uint32_t depth, uint32_t flags, size_t limit)
    {
        EXPECT_TRUE(datamodel_setLoadLimit(m.dm, DATAMODEL_LIMIT_ENTRIES, limit));
        object_t* obj = *path ? m.get(path) : datamodel_root(m.dm);
        return datamodel_save(obj, depth, saved.c_str(), flags);
    }

    // Loads the saved file into a new model, after main when given.
    bool reload(const std::string& main, size_t limit)
    {
        Model back;
        if (!main.empty() && !datamodel_loadDefinition(back.dm, dir.write("main.odl", main).c_str()))
            return false;
        EXPECT_TRUE(datamodel_setLoadLimit(back.dm, DATAMODEL_LIMIT_ENTRIES, limit));
        return datamodel_loadDefinition(back.dm, saved.c_str());
    }
};

// The entries a save counts are those its reload builds: the least limit
// at which the save is written is the least at which its file loads. One
// below, the save is refused with the count and the limit, the old file
// kept, and the load is refused too. A configuration is loaded after its
// main definition, which it does not repeat: its count may only be higher.
TEST_F(OdlSaveLimits, ASaveIsRefusedWhereItsReloadWouldBe)
{
    const std::string declared = R"(object Box
  param string Name persistent = "box"
  param uint32 Count
  function bool run
    arg string text
    arg uint32 times out
  end
  object Inner
    param int64 Deep persistent = -1
  end
end
)";
    const std::string tmpl = R"(object Shop
  template Item
    param string Label persistent
    param uint32 Secret template_only
    function bool sell
      arg uint32 count
    end
    object Detail
      param string Note persistent
    end
    template Part
      param string Serial persistent
    end
  end
end
)";
    const std::string items = R"(object Shop
  template Item
    instance "a"
      set Label = "first"
      template Part
        instance "p1"
        end
        instance "p2"
        end
      end
    end
    instance "b"
    end
    instance "c"
      object Detail
        set Note = "noted"
      end
    end
  end
end
)";
    struct Case {
        const char* name;
        std::vector<std::string> loads;
        std::function<void(Model&)> change; // after the loads
        const char* path;                   // "" for the root
        uint32_t depth;
        uint32_t flags;
        std::string main; // loaded before the saved file: its count may only be higher
    };
    const Case cases[] = {
        {"objects, parameters, functions and arguments", {declared}, {}, "", DATAMODEL_SAVE_ALL_DEPTHS, 0, ""},
        {"instances with what they copy of their template", {tmpl, items}, {}, "", DATAMODEL_SAVE_ALL_DEPTHS, 0, ""},
        {"a parameter added to a template after its instances", {tmpl, items},
         [](Model& m) {
             ASSERT_NE(object_addParameter(m.get("Shop.Item"), "Late", parameter_type_bool, parameter_attr_persistent),
                       nullptr);
         },
         "", DATAMODEL_SAVE_ALL_DEPTHS, 0, ""},
        {"two levels only", {declared, tmpl, items}, {}, "", 2, 0, ""},
        {"a configuration", {tmpl, items}, {}, "Shop", DATAMODEL_SAVE_ALL_DEPTHS, DATAMODEL_SAVE_CONFIGURATION, tmpl},
        {"a subtree inside an instance", {tmpl, items}, {}, "Shop.Item.a", DATAMODEL_SAVE_ALL_DEPTHS, 0, tmpl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        for (const std::string& text : c.loads)
            ASSERT_TRUE(load(m, dir, text));
        if (c.change)
            c.change(m);
        const std::string before = dump(m.dm);
        const size_t saves = least([&](size_t limit) { return save(m, c.path, c.depth, c.flags, limit); });
        const size_t loads = least([&](size_t limit) { return reload(c.main, limit); });
        if (c.main.empty())
            EXPECT_EQ(saves, loads);
        else
            EXPECT_GE(saves, loads);
        ASSERT_GT(loads, 1u);
        dir.write("saved.odl", oldFile);
        EXPECT_FALSE(save(m, c.path, c.depth, c.flags, loads - 1));
        EXPECT_EQ(dmbus_error, dmbus_error_save);
        EXPECT_EQ(std::string(datamodel_saveError(m.dm)),
                  "not saving " + saved + ": the file would build " + std::to_string(saves) +
                      " entries, more than a load's limit of " + std::to_string(loads - 1) +
                      " entries (datamodel_setLoadLimit)");
        EXPECT_EQ(dir.read("saved.odl"), oldFile);
        ASSERT_TRUE(save(m, c.path, c.depth, c.flags, saves));
        EXPECT_FALSE(reload(c.main, loads - 1));
        EXPECT_TRUE(reload(c.main, loads));
        EXPECT_EQ(dump(m.dm), before);
    }
}

// A host that grew through two loads, each within its limit, may hold more
// than one load takes: its save is refused with the reason and the setting
// that limits it, the old file kept, or, with room, written and loaded
// back whole.
TEST_F(OdlSaveLimits, TwoLoadsWithinTheLimitAreSavedAsOneOrRefusedWithTheReason)
{
    struct Env {
        Env() { setenv("DMBUS_LOAD_ENTRIES", "1001", 1); }
        ~Env() { unsetenv("DMBUS_LOAD_ENTRIES"); }
    };
    // Each 501 entries: the object, its template and parameter, 249
    // instances of two each.
    const auto part = [](const char* name) {
        std::string text = std::string("object ") + name + "\n  template Item\n    param uint32 V persistent\n";
        for (int i = 0; i < 249; ++i)
            text += "    instance \"i" + std::to_string(i) + "\"\n      set V = " + std::to_string(i) + "\n    end\n";
        return text + "  end\nend\n";
    };
    const struct {
        const char* setting;
        bool fromEnvironment;
    } cases[] = {{"datamodel_setLoadLimit", false}, {"DMBUS_LOAD_ENTRIES", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        std::unique_ptr<Env> env(c.fromEnvironment ? new Env : nullptr);
        Model m;
        if (!c.fromEnvironment) {
            ASSERT_TRUE(datamodel_setLoadLimit(m.dm, DATAMODEL_LIMIT_ENTRIES, 1001));
        }
        ASSERT_TRUE(load(m, dir, part("One")));
        ASSERT_TRUE(load(m, dir, part("Two")));
        dir.write("saved.odl", oldFile);
        EXPECT_FALSE(datamodel_save(datamodel_root(m.dm), DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), 0));
        EXPECT_EQ(std::string(datamodel_saveError(m.dm)),
                  "not saving " + saved +
                      ": the file would build 1002 entries, more than a load's limit of 1001 entries (" + c.setting +
                      ")");
        EXPECT_EQ(dir.read("saved.odl"), oldFile);
    }
    // With room for both, the one file loads back what the two made.
    Model m;
    ASSERT_TRUE(datamodel_setLoadLimit(m.dm, DATAMODEL_LIMIT_ENTRIES, 1002));
    ASSERT_TRUE(load(m, dir, part("One")));
    ASSERT_TRUE(load(m, dir, part("Two")));
    ASSERT_TRUE(datamodel_save(datamodel_root(m.dm), DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), 0))
        << datamodel_saveError(m.dm);
    Model back;
    ASSERT_TRUE(datamodel_setLoadLimit(back.dm, DATAMODEL_LIMIT_ENTRIES, 1002));
    ASSERT_TRUE(datamodel_loadDefinition(back.dm, saved.c_str())) << datamodel_definitionError(back.dm);
    EXPECT_EQ(dump(back.dm), dump(m.dm));
}

// The same at the size a gateway grows to, with the default limits: two
// loads of 400,001 entries each are saved as one file, which loads back.
TEST_F(OdlSaveLimits, TwoLargeLoadsSavedAsOneLoadBackWithTheDefaults)
{
    // The object, its template and parameter, 199,999 instances of two.
    const auto part = [](const char* name) {
        std::string text = std::string("object ") + name + "\n  template Item\n    param uint32 V persistent\n";
        for (int i = 0; i < 199999; ++i)
            text += "    instance \"i" + std::to_string(i) + "\"\n      set V = " + std::to_string(i) + "\n    end\n";
        return text + "  end\nend\n";
    };
    {
        Model m;
        ASSERT_TRUE(load(m, dir, part("One")));
        ASSERT_TRUE(load(m, dir, part("Two")));
        ASSERT_TRUE(datamodel_save(datamodel_root(m.dm), DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), 0))
            << datamodel_saveError(m.dm);
    }
    Model back;
    ASSERT_TRUE(datamodel_loadDefinition(back.dm, saved.c_str())) << datamodel_definitionError(back.dm);
    EXPECT_EQ(object_instanceCount(back.get("One.Item")), 199999u);
    EXPECT_EQ(object_instanceCount(back.get("Two.Item")), 199999u);
    EXPECT_EQ(variant_uint32(object_parameterValue(back.get("Two.Item.i199998"), "V")), 199998u);
}

// Each fixed limit, at its bound and one past: at it the file is written
// and loads back; past it the save is refused with the limit, the old
// file kept. The model is measured once with an empty value, then the
// value takes the bytes that bring the file to the bound.
TEST_F(OdlSaveLimits, ASaveAtEachFixedLimitIsWrittenAndOnePastItRefused)
{
    const size_t mib32 = size_t(32) << 20;
    struct Case {
        const char* name;
        int fillers;  // parameters of a million bytes beside the measured one
        bool longest; // the bound is on the longest line, not the whole file
        size_t bound;
        std::string why;
    };
    const Case cases[] = {
        {"a line", 0, true, size_t(1) << 20,
         "the file would hold a line of 1048577 bytes, more than a load's limit of 1048576 bytes (1 MiB, fixed)"},
        {"the file", 33, false, mib32,
         "the file would hold more than a load's limit of 33554432 bytes (32 MiB, fixed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        object_t* box = object_addObject(datamodel_root(m.dm), "Box", 0);
        ASSERT_NE(box, nullptr);
        for (int i = 0; i < c.fillers; ++i) {
            const std::string name = "F" + std::to_string(i);
            ASSERT_NE(object_addParameter(box, name.c_str(), parameter_type_string, parameter_attr_persistent), nullptr);
            ASSERT_TRUE(object_parameterSetCharValue(box, name.c_str(), std::string(1000000, 'f').c_str()));
        }
        ASSERT_NE(object_addParameter(box, "V", parameter_type_string, parameter_attr_persistent), nullptr);
        ASSERT_TRUE(object_commit(box));
        ASSERT_TRUE(datamodel_save(box, DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), 0)) << datamodel_saveError(m.dm);
        size_t measured = 0;
        const std::string empty = dir.read("saved.odl");
        if (c.longest) {
            for (size_t at = 0, nl; at < empty.size(); at = nl + 1) {
                nl = empty.find('\n', at);
                measured = std::max(measured, nl - at);
            }
        } else {
            measured = empty.size();
        }
        ASSERT_LT(measured, c.bound);
        std::string value(c.bound - measured, 'v');
        ASSERT_TRUE(object_parameterSetCharValue(box, "V", value.c_str()));
        ASSERT_TRUE(object_commit(box));
        ASSERT_TRUE(datamodel_save(box, DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), 0)) << datamodel_saveError(m.dm);
        {
            Model back;
            ASSERT_TRUE(datamodel_loadDefinition(back.dm, saved.c_str())) << datamodel_definitionError(back.dm);
            EXPECT_EQ(std::string(variant_da_char(object_parameterValue(back.get("Box"), "V"))), value);
        }
        value += 'v';
        ASSERT_TRUE(object_parameterSetCharValue(box, "V", value.c_str()));
        ASSERT_TRUE(object_commit(box));
        dir.write("saved.odl", oldFile);
        EXPECT_FALSE(datamodel_save(box, DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), 0));
        EXPECT_EQ(dmbus_error, dmbus_error_save);
        EXPECT_EQ(std::string(datamodel_saveError(m.dm)), "not saving " + saved + ": " + c.why);
        EXPECT_EQ(dir.read("saved.odl"), oldFile);
    }
    // Blocks: 64 open at once are written, 65 are not.
    Model m;
    object_t* obj = datamodel_root(m.dm);
    for (int i = 0; i < 64; ++i)
        obj = object_addObject(obj, "D", 0);
    ASSERT_NE(object_addParameter(obj, "V", parameter_type_uint32, parameter_attr_persistent), nullptr);
    ASSERT_TRUE(datamodel_save(datamodel_root(m.dm), DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), 0))
        << datamodel_saveError(m.dm);
    {
        Model back;
        ASSERT_TRUE(datamodel_loadDefinition(back.dm, saved.c_str())) << datamodel_definitionError(back.dm);
        EXPECT_EQ(dump(back.dm), dump(m.dm));
    }
    ASSERT_NE(object_addObject(obj, "D", 0), nullptr);
    dir.write("saved.odl", oldFile);
    EXPECT_FALSE(datamodel_save(datamodel_root(m.dm), DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), 0));
    EXPECT_EQ(std::string(datamodel_saveError(m.dm)),
              "not saving " + saved + ": the file would nest blocks 65 deep, more than a load's limit of 64 blocks (fixed)");
    EXPECT_EQ(dir.read("saved.odl"), oldFile);
}

} // namespace
