// Plug-ins named by definitions: dlopen, binding by exported name, the
// entry points and their timing, re-entrant loads, cleanup at destroy.
#include "dump.h"

#include <dmbus/utils/error.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

using odltest::dump;
using odltest::TempDir;

namespace {

// SetUp reads this struct through the address that dlsym returns for odltest_state, so its field
// order and types must match the object the plug-in exports; SetUp also zeroes it before each
// test.
struct Counters {
    int initCalls;
    int cleanupCalls;
    int addedCalls;
    bool objectsSeen;
    bool nestedLoad;
};

const char* definition = R"(plugin "PLUGIN"
object Plug
  param uint32 Count read_only volatile read plug_readCount
  function void echo call plug_echo
    arg string text
  end
  template Items
    on added plug_itemAdded
    param string Name persistent
    instance "first"
      set Name = "one"
    end
  end
end
)";

class OdlPluginTest : public ::testing::Test {
protected:
    TempDir dir;
    void* self = nullptr; // keeps the plug-in mapped, so its counters outlive the models
    Counters* counters = nullptr;
    // The model is created before SetUp runs; tests that destroy it themselves set dm to nullptr
    // so TearDown does not destroy it a second time.
    datamodel_t* dm = datamodel_create();
    std::vector<char*> args;

    void SetUp() override
    {
        // The fixture opens the same path that the definitions name, so the counters and the
        // plug_echo address seen here belong to the library the model binds. The handler
        // comparison in the first test depends on this.
        self = dlopen(ODL_TEST_PLUGIN, RTLD_NOW);
        ASSERT_NE(self, nullptr) << dlerror();
        counters = static_cast<Counters*>(dlsym(self, "odltest_state"));
        ASSERT_NE(counters, nullptr);
        *counters = Counters{};
    }
    void TearDown() override
    {
        if (dm)
            datamodel_destroy(dm);
        if (self)
            dlclose(self);
    }
    // Only the first "PLUGIN" is replaced, and 6 is that word's length. If the text lacks the
    // word, find returns npos and std::string::replace throws out_of_range.
    std::string file(const std::string& name, const std::string& pluginName, const char* text = definition)
    {
        std::string t = text;
        t.replace(t.find("PLUGIN"), 6, pluginName);
        return dir.write(name, t);
    }
    // The args member keeps the argv array alive after this call returns. The strings themselves
    // are owned by the caller, so a loadArg must outlive the load. A second call appends to the
    // earlier arguments instead of replacing them.
    void arguments(std::initializer_list<const char*> list)
    {
        for (const char* a : list)
            args.push_back(const_cast<char*>(a));
        datamodel_setPluginArguments(dm, reinterpret_cast<struct _dmbus_t*>(dm), static_cast<int>(args.size()),
                                     args.data());
    }
};

TEST_F(OdlPluginTest, BindsNamesAndStartsAfterTheObjectsExist)
{
    arguments({});
    std::string def = file("plug.odl", ODL_TEST_PLUGIN);
    ASSERT_TRUE(datamodel_loadDefinition(dm, def.c_str())) << datamodel_definitionError(dm);
    EXPECT_EQ(counters->initCalls, 1);
    EXPECT_TRUE(counters->objectsSeen) << "templates and default instances exist before initialize";
    EXPECT_EQ(counters->addedCalls, 1) << "the bound instance-added handler ran for the default instance";
    object_t* plug = object_getObject(datamodel_root(dm), "Plug", 0, 0);
    // Count has no default in the definition, so the expected 1 can only come from the bound
    // plug_readCount handler.
    EXPECT_EQ(variant_uint32(object_parameterValue(plug, "Count")), 1u) << "bound read handler";
    EXPECT_EQ(reinterpret_cast<void*>(function_getHandler(object_getFunction(plug, "echo"))), dlsym(self, "plug_echo"));
    // A second load of the same definition merges and does not start the plug-in again.
    ASSERT_TRUE(datamodel_loadDefinition(dm, def.c_str()));
    EXPECT_EQ(counters->initCalls, 1);
    // The model is destroyed here rather than in TearDown so that cleanupCalls can still be read
    // while self keeps the plug-in mapped.
    datamodel_destroy(dm);
    dm = nullptr;
    EXPECT_EQ(counters->cleanupCalls, 1);
}

TEST_F(OdlPluginTest, RefusedInitializeFailsTheLoadAndLeavesTheModel)
{
    arguments({"fail"});
    // The dump is taken before the load so the test can check that the refused load left the model
    // exactly as it was.
    std::string before = dump(dm);
    std::string def = file("plug.odl", ODL_TEST_PLUGIN);
    EXPECT_FALSE(datamodel_loadDefinition(dm, def.c_str()));
    EXPECT_EQ(dmbus_error, dmbus_error_plugin);
    EXPECT_NE(std::string(datamodel_definitionError(dm)).find("plug.odl:1:8: dmbus_plugin_initialize"), std::string::npos)
        << datamodel_definitionError(dm);
    EXPECT_EQ(counters->initCalls, 1);
    EXPECT_EQ(dump(dm), before);
    datamodel_destroy(dm);
    dm = nullptr;
    EXPECT_EQ(counters->cleanupCalls, 0) << "a plug-in that did not start is not cleaned up";
}

TEST_F(OdlPluginTest, InitializeMayLoadDefinitionsItself)
{
    // This file adds a "second" instance next to the definition's default "first", which gives the
    // two instances and two added calls checked below.
    std::string acl = dir.write("acl.odl", "object Plug\n  grant everybody read\n  template Items\n"
                                           "    instance \"second\"\n      set Name = \"two\"\n    end\n  end\nend\n");
    std::string loadArg = "load=" + acl;
    arguments({loadArg.c_str()});
    std::string def = file("plug.odl", ODL_TEST_PLUGIN);
    ASSERT_TRUE(datamodel_loadDefinition(dm, def.c_str())) << datamodel_definitionError(dm);
    EXPECT_TRUE(counters->nestedLoad);
    object_t* items = object_getObject(datamodel_root(dm), "Plug.Items", 0, 0);
    EXPECT_EQ(object_instanceCount(items), 2u);
    EXPECT_EQ(counters->addedCalls, 2) << "the nested load's instances run the handler bound by the outer one";
    EXPECT_TRUE(object_canRead(object_getObject(datamodel_root(dm), "Plug", 0, 0), 42));
}

TEST_F(OdlPluginTest, FailingNestedLoadFailsTheOuterLoad)
{
    std::string bad = dir.write("bad.odl", "object Plug\n  set Missing = 1\nend\n");
    std::string loadArg = "load=" + bad;
    arguments({loadArg.c_str()});
    std::string def = file("plug.odl", ODL_TEST_PLUGIN);
    std::string before = dump(dm);
    EXPECT_FALSE(datamodel_loadDefinition(dm, def.c_str()));
    EXPECT_FALSE(counters->nestedLoad);
    EXPECT_EQ(dump(dm), before);
}

TEST_F(OdlPluginTest, UndoAfterInitializeSurvivesInstancesItDeleted)
{
    // The nested load deletes the default instance the outer load created and
    // set values on; the refusal then undoes the outer load around the gap.
    std::string wipe = dir.write("wipe.odl", "object Plug\n  template Items\n    complete\n  end\nend\n");
    std::string loadArg = "load=" + wipe;
    // The nested load runs first and the refusal comes after it, so the outer load is undone after
    // the nested one has already removed the default instance.
    arguments({loadArg.c_str(), "fail"});
    std::string before = dump(dm);
    std::string def = file("plug.odl", ODL_TEST_PLUGIN);
    EXPECT_FALSE(datamodel_loadDefinition(dm, def.c_str()));
    EXPECT_TRUE(counters->nestedLoad);
    EXPECT_EQ(dump(dm), before);
}

TEST_F(OdlPluginTest, MissingExportedNameIsALoadError)
{
    arguments({});
    std::string text = definition;
    text.replace(text.find("plug_echo"), 9, "plug_nothing");
    std::string def = file("plug.odl", ODL_TEST_PLUGIN, text.c_str());
    EXPECT_FALSE(datamodel_loadDefinition(dm, def.c_str()));
    EXPECT_NE(std::string(datamodel_definitionError(dm)).find("plug.odl:4:27: "), std::string::npos)
        << datamodel_definitionError(dm);
    EXPECT_EQ(counters->initCalls, 0);
    // An empty root shows that the Plug object from the failed load was not left behind.
    EXPECT_EQ(object_firstChild(datamodel_root(dm)), nullptr);
}

TEST_F(OdlPluginTest, RelativeNameIsFoundBesideTheDefinition)
{
    arguments({});
    // The symlink exists only in the temporary directory, so the bare name "libbeside.so" can load
    // only if it is looked up beside the definition.
    ASSERT_EQ(symlink(ODL_TEST_PLUGIN, (dir.path + "/libbeside.so").c_str()), 0);
    std::string def = file("plug.odl", "libbeside.so");
    ASSERT_TRUE(datamodel_loadDefinition(dm, def.c_str())) << datamodel_definitionError(dm);
    EXPECT_EQ(counters->initCalls, 1);
}

} // namespace
