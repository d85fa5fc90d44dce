// Definition files past their limits are refused at once with the place and
// the limit; a failed load takes back what it changed and leaves no names
// behind; a save that could not be loaded back is refused.
#include "dump.h"

#include <dmbus/utils/error.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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

// The limits a model sets: the files one load opens (the file itself
// counted) and the entries it builds (a new instance's copies of its
// template counted), each refused where it is passed.
TEST_F(OdlLimits, FilesAndEntriesPastTheModelsLimitsAreRefusedWhereTheyPass)
{
    dir.write("one.odl", "object One\nend\n");
    std::string includes;
    for (int i = 0; i < 1024; ++i)
        includes += "include \"one.odl\"\n";
    std::string instances = "object Accounts\n  template User\n";
    for (int i = 0; i < 40; ++i)
        instances += "    instance \"u" + std::to_string(i) + "\"\n      set UserName = \"x\"\n    end\n";
    instances += "  end\nend\n";
    struct Case {
        const char* name;
        uint32_t limit;
        size_t value; // 0: the default
        std::string text;
        const char* where;
        const char* why;
    };
    const Case cases[] = {
        // The default: the file and 1,023 includes; the 1,024th include is one too many.
        {"files by default", DATAMODEL_LIMIT_FILES, 0, includes, "bad.odl:1024:9: ",
         "the load opens more files than its limit of 1024"},
        {"files set lower", DATAMODEL_LIMIT_FILES, 3, "object A\nend\n" + includes, "bad.odl:5:9: ",
         "the load opens more files than its limit of 3"},
        // Each instance is 2 entries (the instance, its UserName): the 21st passes 41.
        {"entries", DATAMODEL_LIMIT_ENTRIES, 41, instances, "bad.odl:63:14: ",
         "the load builds more than its limit of 41 entries"},
        {"entries of declarations", DATAMODEL_LIMIT_ENTRIES, 2,
         "object New\n  param string A\n  param string B\nend\n", "bad.odl:3:16: ",
         "the load builds more than its limit of 2 entries"},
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
    EXPECT_EQ(datamodel_loadLimit(m.dm, DATAMODEL_LIMIT_ENTRIES), 524288u);
    EXPECT_FALSE(datamodel_setLoadLimit(m.dm, DATAMODEL_LIMIT_FILES, 0));
    EXPECT_FALSE(datamodel_setLoadLimit(m.dm, 7, 10));
}

// The operator's entries limit, from the environment of every program that
// loads: a value that is not a whole number from 1 up refuses every load
// with the reason, the model untouched, rather than falling back to a
// default nobody chose; a program's own setting wins over it.
TEST_F(OdlLimits, EntriesFromTheEnvironmentLimitEveryLoadAndABadValueRefusesIt)
{
    struct Env {
        explicit Env(const char* value) { setenv("DMBUS_LOAD_ENTRIES", value, 1); }
        ~Env() { unsetenv("DMBUS_LOAD_ENTRIES"); }
    };
    std::string instances = "object Accounts\n  template User\n";
    for (int i = 0; i < 40; ++i)
        instances += "    instance \"u" + std::to_string(i) + "\"\n      set UserName = \"x\"\n    end\n";
    instances += "  end\nend\n";
    const std::string file = dir.write("bad.odl", instances);
    const std::string noNumber = file + ": DMBUS_LOAD_ENTRIES holds no whole number of entries from 1 up";
    struct Case {
        const char* value;
        size_t limit;       // what datamodel_loadLimit gives; 0 for a bad value
        const char* where;  // where the load is refused; null: it loads
    };
    // The target's largest size and the number one past it, as text (2^n - 1
    // never ends in 9, so the last digit just grows): a 32-bit target takes
    // fewer entries than a 64-bit one.
    const std::string sizeMax = std::to_string(SIZE_MAX);
    std::string pastSizeMax = sizeMax;
    ++pastSizeMax.back();
    const Case cases[] = {
        {"41", 41, "bad.odl:63:14: the load builds more than its limit of 41 entries"},
        {"1", 1, "bad.odl:3:14: the load builds more than its limit of 1 entries"},
        {"81", 81, nullptr},
        {"0081", 81, nullptr},
        {sizeMax.c_str(), SIZE_MAX, nullptr},
        {"", 0, nullptr},
        {"0", 0, nullptr},
        {"-1", 0, nullptr},
        {"+81", 0, nullptr},
        {" 81", 0, nullptr},
        {"81 ", 0, nullptr},
        {"81\n", 0, nullptr},
        {"0x100", 0, nullptr},
        {"1e6", 0, nullptr},
        {"4096 entries", 0, nullptr},
        {pastSizeMax.c_str(), 0, nullptr},
        {"18446744073709551616", 0, nullptr},
        {"99999999999999999999999", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("DMBUS_LOAD_ENTRIES=\"") + c.value + "\"");
        Model m;
        ASSERT_TRUE(datamodel_loadDefinition(m.dm, baseFile.c_str())) << datamodel_definitionError(m.dm);
        const std::string before = dump(m.dm);
        Env env(c.value);
        EXPECT_EQ(datamodel_loadLimit(m.dm, DATAMODEL_LIMIT_ENTRIES), c.limit);
        EXPECT_EQ(datamodel_loadLimit(m.dm, DATAMODEL_LIMIT_FILES), 1024u);
        const bool loads = c.limit != 0 && !c.where;
        EXPECT_EQ(datamodel_loadDefinition(m.dm, file.c_str()), loads);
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
            EXPECT_EQ(std::string(why), noNumber);
        EXPECT_EQ(dump(m.dm), before);
        // The program's own setting wins over the environment's, good or bad.
        ASSERT_TRUE(datamodel_setLoadLimit(m.dm, DATAMODEL_LIMIT_ENTRIES, 4096));
        EXPECT_EQ(datamodel_loadLimit(m.dm, DATAMODEL_LIMIT_ENTRIES), 4096u);
        EXPECT_TRUE(datamodel_loadDefinition(m.dm, file.c_str())) << datamodel_definitionError(m.dm);
    }
}

// A load in a child process, so that one that blocks shows as a failure
// rather than as a test that never ends: the exit status says how it went
// (0 refused as expected, 1 loaded, 2 blocked past the safety net).
int loadInChild(const std::string& file, const std::string& expected)
{
    pid_t pid = fork();
    if (pid == 0) {
        Model m;
        bool ok = datamodel_loadDefinition(m.dm, file.c_str());
        const char* why = datamodel_definitionError(m.dm);
        _exit(ok ? 1 : (why && std::string(why).find(expected) != std::string::npos) ? 0 : 3);
    }
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};
    // Safety net only: a load that does not block ends at once.
    for (int i = 0; i < 6000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            reap.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 2;
}

// Files that are no files are refused on their descriptor, before a read
// and without waiting: a FIFO (another user's, or ours), a directory, a
// link in a directory others may write. A link elsewhere is followed.
TEST_F(OdlLimits, FilesThatAreNoFilesAreRefusedWithoutWaiting)
{
    const bool root = geteuid() == 0;
    TempDir shared;
    ASSERT_EQ(chmod(shared.path.c_str(), 01777), 0);
    std::string target = dir.write("target.odl", "object Target\nend\n");
    struct Case {
        const char* name;
        std::function<std::string()> setup; // the path to load
        const char* why;
    };
    const Case cases[] = {
        {"a FIFO of ours", [&] {
             std::string p = dir.path + "/fifo.odl";
             EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
             return p;
         },
         "fifo.odl: refusing a FIFO, not a regular file"},
        {"a FIFO of another user in a shared directory", [&] {
             std::string p = shared.path + "/planted.odl";
             EXPECT_EQ(mkfifo(p.c_str(), 0666), 0);
             if (root) {
                 EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
             }
             return p;
         },
         "planted.odl: refusing a FIFO, not a regular file"},
        {"an include that is a FIFO", [&] {
             EXPECT_EQ(mkfifo((dir.path + "/inc.fifo").c_str(), 0600), 0);
             return dir.write("main.odl", "object A\nend\ninclude \"inc.fifo\"\n");
         },
         "inc.fifo: refusing a FIFO"},
        {"a directory", [&] {
             std::string p = dir.path + "/sub.odl";
             EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
             return p;
         },
         "sub.odl: refusing a directory, not a regular file"},
        {"a link in a directory others may write", [&] {
             std::string p = shared.path + "/link.odl";
             EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0);
             return p;
         },
         "link.odl: refusing a symbolic link in a directory others may write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.setup();
        EXPECT_EQ(loadInChild(file, c.why), 0);
    }
    // In a directory only we may write, a link is ours and is followed.
    std::string link = dir.path + "/ours.odl";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Model m;
    EXPECT_TRUE(datamodel_loadDefinition(m.dm, link.c_str())) << datamodel_definitionError(m.dm);
    EXPECT_NE(m.get("Target"), nullptr);
}

// A load keeps the directory of its last file open for the next include:
// the link rule must still be that of each file's own directory, whichever
// came first.
TEST_F(OdlLimits, EveryIncludeTakesTheLinkRuleOfItsOwnDirectory)
{
    TempDir shared;
    ASSERT_EQ(chmod(shared.path.c_str(), 01777), 0);
    std::string target = dir.write("target.odl", "object Target\nend\n");
    ASSERT_EQ(symlink(target.c_str(), (dir.path + "/ours.odl").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (shared.path + "/link.odl").c_str()), 0);
    std::string plain = shared.write("plain.odl", "object Plain\nend\n");
    struct Case {
        const char* name;
        std::string includes;
        bool loads;
    };
    const Case cases[] = {
        {"our link, then a link in the shared directory",
         "include \"ours.odl\"\ninclude \"" + shared.path + "/link.odl\"\n", false},
        {"a file in the shared directory, then our link",
         "include \"" + plain + "\"\ninclude \"ours.odl\"\n", true},
        {"back and forth", "include \"" + plain + "\"\ninclude \"ours.odl\"\ninclude \"" + plain +
                               "\"\ninclude \"" + shared.path + "/link.odl\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        std::string file = dir.write("main.odl", c.includes);
        bool ok = datamodel_loadDefinition(m.dm, file.c_str());
        EXPECT_EQ(ok, c.loads) << (ok ? "" : datamodel_definitionError(m.dm));
        if (!ok) {
            EXPECT_NE(std::string(datamodel_definitionError(m.dm)).find(
                          "link.odl: refusing a symbolic link in a directory others may write"),
                      std::string::npos)
                << datamodel_definitionError(m.dm);
        } else {
            EXPECT_NE(m.get("Target"), nullptr);
            EXPECT_NE(m.get("Plain"), nullptr);
        }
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
