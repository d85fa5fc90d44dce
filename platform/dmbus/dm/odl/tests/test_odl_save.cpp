// Saving: a full save keeps every declared default, a refused save tells
// its caller why, and what saves killed half way left is cleared by the
// next save of that file.
#include "dump.h"

#include <dmbus/utils/error.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <string>

using odltest::dump;
using odltest::Model;
using odltest::TempDir;

namespace {

std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.insert(e->d_name);
    }
    if (d)
        closedir(d);
    return out;
}

TEST(OdlSave, AFullSaveKeepsVolatileDefaults)
{
    TempDir dir;
    std::string def = dir.write("def.odl", "object Box\n  param string V volatile = \"v\"\n"
                                           "  param uint32 N volatile persistent = 7\n  template T\n"
                                           "    param string W volatile = \"w\"\n  end\nend\n");
    Model m;
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, def.c_str())) << datamodel_definitionError(m.dm);
    std::string saved = dir.path + "/saved.odl";
    ASSERT_TRUE(datamodel_save(datamodel_root(m.dm), DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), 0));
    Model back;
    ASSERT_TRUE(datamodel_loadDefinition(back.dm, saved.c_str())) << datamodel_definitionError(back.dm);
    EXPECT_EQ(dump(back.dm), dump(m.dm));
    EXPECT_STREQ(variant_da_char(object_parameterValue(back.get("Box"), "V")), "v");
    // A configuration save still leaves volatile values out.
    ASSERT_TRUE(
        datamodel_save(back.get("Box"), DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), DATAMODEL_SAVE_CONFIGURATION));
    EXPECT_EQ(dir.read("saved.odl").find("set V"), std::string::npos) << dir.read("saved.odl");
}

TEST(OdlSave, ARefusedSaveTellsItsCallerWhy)
{
    TempDir dir;
    Model m;
    object_t* box = object_addObject(datamodel_root(m.dm), "Box", 0);
    ASSERT_NE(object_addParameter(box, "Big", parameter_type_string, parameter_attr_persistent), nullptr);
    ASSERT_TRUE(object_parameterSetCharValue(box, "Big", std::string(300 << 10, '\x01').c_str()));
    ASSERT_TRUE(object_commit(box));
    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        {dir.path + "/saved.odl", "the file would hold a line of 1228834 bytes, more than a load's limit of 1048576 bytes (1 MiB, fixed)"},
        {dir.path + "/missing/saved.odl", "missing: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        dmbus_error = dmbus_error_none;
        EXPECT_FALSE(datamodel_save(box, DATAMODEL_SAVE_ALL_DEPTHS, c.path.c_str(), 0));
        EXPECT_EQ(dmbus_error, dmbus_error_save);
        const char* why = datamodel_saveError(m.dm);
        ASSERT_NE(why, nullptr);
        EXPECT_NE(std::string(why).find("not saving " + c.path + ": "), std::string::npos) << why;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        // The limit: file too, so that the first case leaves the second its own reason.
        ASSERT_TRUE(object_parameterSetCharValue(box, "Big", "small"));
        ASSERT_TRUE(object_commit(box));
    }
    ASSERT_TRUE(datamodel_save(box, DATAMODEL_SAVE_ALL_DEPTHS, cases[0].path.c_str(), 0));
    EXPECT_EQ(datamodel_saveError(m.dm), nullptr);
}

TEST(OdlSave, LeftoversOfKilledSavesGoWithTheNextSaveOfThatFile)
{
    TempDir dir;
    Model m;
    ASSERT_NE(object_addObject(datamodel_root(m.dm), "Box", 0), nullptr);
    // Two leftovers of ours; one temporary file a live save holds; another
    // file's leftover, and names that only look alike.
    dir.write(".saved.odl.Ab12Cd", "object Half");
    dir.write(".saved.odl.zzzzzz", "");
    std::string held = dir.write(".saved.odl.HELD01", "object Busy");
    dir.write(".other.odl.Ab12Cd", "");
    dir.write(".saved.odl.short", "");
    dir.write("saved.odl.Ab12Cd", "");
    int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    if (geteuid() == 0) {
        // Another user's file of that name is not ours to remove.
        std::string theirs = dir.write(".saved.odl.THEIRS", "");
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    }
    std::string saved = dir.path + "/saved.odl";
    ASSERT_TRUE(datamodel_save(datamodel_root(m.dm), DATAMODEL_SAVE_ALL_DEPTHS, saved.c_str(), 0));
    close(holder);
    std::set<std::string> want = {"saved.odl", ".saved.odl.HELD01", ".other.odl.Ab12Cd", ".saved.odl.short",
                                  "saved.odl.Ab12Cd"};
    if (geteuid() == 0)
        want.insert(".saved.odl.THEIRS");
    EXPECT_EQ(entries(dir.path), want);
}

} // namespace
