// Definition files: round trips through datamodel_save, merges into a running
// model, load errors that leave the model untouched, and quoting.
#include "dump.h"

#include <dmbus/utils/error.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string_view>

using odltest::dump;
using odltest::Model;
using odltest::TempDir;
using namespace std::string_view_literals;

namespace {

// Covers every parameter type at its extreme values and the attributes persistent, read_only,
// volatile and template_only. It also declares functions with typed arguments and a template with
// two default instances: admin with a fixed index 1, and guest with no index, which the tests
// expect to get 2.
const char* mainDefinition = R"(# test model
object Accounts
  param uint32 UserCount read_only volatile
  param string Name persistent = "gw"
  param string Scratch = "not saved"
  param int8 I8 persistent = -128
  param int16 I16 persistent = -32768
  param int32 I32 persistent = -2147483648
  param int64 I64 persistent = -9223372036854775808
  param uint8 U8 persistent = 255
  param uint16 U16 persistent = 65535
  param uint32 U32 persistent = 4294967295
  param uint64 U64 persistent = 18446744073709551615
  param bool Flag persistent = true
  param datetime When persistent = "2024-02-29T12:34:56Z"
  param reference Ref persistent = "Accounts.User.1"
  param any Anything persistent = "x"
  param string Fixed read_only persistent = "fixed"
  grant everybody read
  function bool addUser
    arg variant name
    arg string password
    arg bool enable in
  end
  function bool getBoth
    arg list users out
    arg list groups out
  end
  template User
    param string UserName persistent
    param uint32 UID persistent = 0
    param string Password persistent
    param bool Enable persistent = true
    param bool AllowFTP volatile
    param string Note template_only = "t"
    instance "admin" index 1
      set UserName = "admin"
      set Password = "pw1"
    end
    instance "guest"
      set UserName = "guest"
      grant 1000 read value
    end
  end
end
)";

// Instance-deleted handler: counts its calls and keeps the key of the last deleted instance. The
// tests reset deletedCalls before installing it.
int deletedCalls = 0;
std::string deletedKey;
bool countDeleted(object_t*, object_t* inst)
{
    deletedCalls++;
    deletedKey = object_name(inst, path_attr_key_notation);
    return true;
}

// Instance-added handler that refuses every instance, so any commit that adds one fails.
bool refuseAdded(object_t*, object_t*) { return false; }

class OdlTest : public ::testing::Test {
protected:
    TempDir dir;
    // dir is declared first and members initialize in declaration order, so the directory exists
    // before the main definition is written into it.
    std::string mainFile = dir.write("main.odl", mainDefinition);
};

TEST_F(OdlTest, MainDefinitionBuildsTheModel)
{
    Model m;
    // The streamed error text is printed only when the assertion fails.
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, mainFile.c_str())) << datamodel_definitionError(m.dm);
    object_t* acc = m.get("Accounts");
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(variant_uint64(object_parameterValue(acc, "U64")), UINT64_MAX);
    EXPECT_EQ(variant_int64(object_parameterValue(acc, "I64")), INT64_MIN);
    EXPECT_EQ(parameter_type(object_getParameter(acc, "Ref")), parameter_type_reference);
    EXPECT_EQ(parameter_attributes(object_getParameter(acc, "UserCount")),
              uint32_t(parameter_attr_read_only | parameter_attr_volatile));
    object_t* user = m.get("Accounts.User");
    ASSERT_TRUE(object_isTemplate(user));
    EXPECT_EQ(object_instanceCount(user), 2u);
    object_t* guest = m.get("Accounts.User.guest");
    ASSERT_NE(guest, nullptr);
    // guest declares no index, so it takes the next one after admin's 1.
    EXPECT_EQ(object_index(guest), 2u);
    // The grant on guest itself lets user 1000 read UserName's value.
    EXPECT_TRUE(object_parameterCanReadValue(guest, "UserName", 1000));
    // Note is template_only, so instances do not get it.
    EXPECT_EQ(object_getParameter(guest, "Note"), nullptr);
    // Arguments keep their declaration order and attributes.
    function_t* fn = object_getFunction(acc, "getBoth");
    ASSERT_NE(fn, nullptr);
    function_argument_t* a = function_firstArgument(fn);
    EXPECT_STREQ(function_argumentName(a), "users");
    EXPECT_EQ(function_argumentAttributes(a), uint32_t(argument_attr_out));
    EXPECT_STREQ(function_argumentName(function_nextArgument(a)), "groups");
    // The first argument of addUser, name, is declared variant.
    EXPECT_EQ(function_argumentType(function_firstArgument(object_getFunction(acc, "addUser"))), argument_type_variant);
}

TEST_F(OdlTest, ConfigurationSaveRestoresStateAndDeletions)
{
    Model a;
    ASSERT_TRUE(datamodel_loadDefinition(a.dm, mainFile.c_str()));
    object_t* acc = a.get("Accounts");
    object_t* user = a.get("Accounts.User");
    ASSERT_TRUE(object_parameterSetCharValue(acc, "Name", "new name"));
    ASSERT_TRUE(object_parameterSetCharValue(acc, "U64", "12345"));
    // The embedded quote checks that saved strings are escaped.
    ASSERT_TRUE(object_parameterSetCharValue(a.get("Accounts.User.admin"), "Password", "hash\"q"));
    // A deleted default instance has to appear in the configuration so that a later load removes
    // it again.
    ASSERT_TRUE(object_delete(a.get("Accounts.User.guest")));
    // bob follows guest's index 2 and gets 3; carol below is then expected to get 4.
    object_t* bob = object_createInstance(user, 0, "bob");
    ASSERT_NE(bob, nullptr);
    ASSERT_TRUE(object_parameterSetCharValue(bob, "UserName", "bob"));
    ASSERT_TRUE(object_parameterSetCharValue(bob, "UID", "77"));
    ASSERT_TRUE(object_parameterSetBoolValue(bob, "Enable", false));
    // Commits the sets, the deletion and the new instance; the ACL entries are added after the
    // commit.
    ASSERT_TRUE(object_commit(datamodel_root(a.dm)));
    ASSERT_TRUE(object_aclAdd(bob, ACL_EVERYBODY, acl_read));
    // acl_group_id makes id 5 a group, not a user.
    ASSERT_TRUE(object_aclAdd(bob, 5, acl_group_id | acl_read | acl_write));

    // Saves Accounts and everything below it, configuration only.
    ASSERT_TRUE(datamodel_save(acc, DATAMODEL_SAVE_ALL_DEPTHS, (dir.path + "/config.odl").c_str(),
                               DATAMODEL_SAVE_CONFIGURATION));
    struct stat st {};
    ASSERT_EQ(stat((dir.path + "/config.odl").c_str(), &st), 0);
    // The saved file may be read and written only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string saved = dir.read("config.odl");
    // A configuration save keeps only persistent values that can be written. UserCount and Fixed
    // are read_only, Scratch is not persistent, and AllowFTP is volatile. No declaration lines may
    // appear either.
    for (const char* skipped : {"UserCount", "Scratch", "Fixed", "AllowFTP", "param ", "function "})
        EXPECT_EQ(saved.find(skipped), std::string::npos) << skipped << " in\n" << saved;

    Model b;
    ASSERT_TRUE(datamodel_loadDefinition(b.dm, mainFile.c_str()));
    deletedCalls = 0;
    // The handler is installed before the merge, so the removal of guest goes through it.
    ASSERT_TRUE(object_setInstanceDeletedHandler(b.get("Accounts.User"), countDeleted));
    ASSERT_TRUE(datamodel_loadDefinition(b.dm, (dir.path + "/config.odl").c_str())) << datamodel_definitionError(b.dm);
    EXPECT_EQ(dump(b.dm), dump(a.dm));
    // The default instance deleted before the save is gone again, through its handler.
    EXPECT_EQ(deletedCalls, 1);
    EXPECT_EQ(deletedKey, "guest");
    EXPECT_EQ(b.get("Accounts.User.guest"), nullptr);
    // The index counter continues above the highest saved index.
    object_t* next = object_createInstance(b.get("Accounts.User"), 0, "carol");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(object_index(next), 4u);
    // Loading the same configuration again changes nothing.
    ASSERT_TRUE(object_rollback(next));
    std::string before = dump(b.dm);
    ASSERT_TRUE(datamodel_loadDefinition(b.dm, (dir.path + "/config.odl").c_str()));
    EXPECT_EQ(dump(b.dm), before);
}

TEST_F(OdlTest, FullSaveLoadsIntoAFreshModel)
{
    Model a;
    ASSERT_TRUE(datamodel_loadDefinition(a.dm, mainFile.c_str()));
    ASSERT_TRUE(object_aclAdd(a.get("Accounts.User"), 3, acl_read));
    // The ACLs on the template and on a function have to survive the full save.
    ASSERT_TRUE(function_aclAdd(object_getFunction(a.get("Accounts"), "addUser"), 9, acl_execute));
    // Flags 0 saves the declarations as well, so a model with nothing loaded can be rebuilt from
    // the file.
    ASSERT_TRUE(datamodel_save(datamodel_root(a.dm), DATAMODEL_SAVE_ALL_DEPTHS, (dir.path + "/full.odl").c_str(), 0));
    Model b;
    ASSERT_TRUE(datamodel_loadDefinition(b.dm, (dir.path + "/full.odl").c_str())) << datamodel_definitionError(b.dm);
    EXPECT_EQ(dump(b.dm), dump(a.dm));
}

TEST_F(OdlTest, SaveDepthAndNestedObject)
{
    Model a;
    ASSERT_TRUE(datamodel_loadDefinition(a.dm, mainFile.c_str()));
    // Depth 1 below the template: its instances, but nothing below them.
    std::string path = dir.path + "/user.odl";
    // Depth 0 from admin: the file still carries the enclosing object and template lines so that
    // it can be merged back, but none of admin's siblings.
    ASSERT_TRUE(datamodel_save(a.get("Accounts.User.admin"), 0, path.c_str(), DATAMODEL_SAVE_CONFIGURATION));
    std::string saved = dir.read("user.odl");
    EXPECT_NE(saved.find("object Accounts\n  template User\n    instance \"admin\" index 1\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("guest"), std::string::npos);
    // A complete marker would delete every instance the file does not list.
    EXPECT_EQ(saved.find("complete"), std::string::npos) << "a partial save must not delete siblings";
}

TEST_F(OdlTest, MergeReopensObjectsAndAddsAccess)
{
    Model m;
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, mainFile.c_str()));
    // Group 7 gets read, read value and write; user 1000 may read Name; everybody may execute
    // addUser. It also adds an instance operator with UID 500, and a group grant whose id is read
    // from that instance's UID.
    std::string acl = dir.write("acl.odl", R"(object Accounts
  grant group 7 read value write
  grant 1000 read on param Name
  grant everybody execute on function addUser
  template User
    instance "operator"
      set UserName = "operator"
      set UID = 500
    end
  end
  grant group "Accounts.User.operator.UID" read
end
)");
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, acl.c_str())) << datamodel_definitionError(m.dm);
    object_t* acc = m.get("Accounts");
    size_t n = 0;
    const acl_entry_t* e = object_aclEntries(acc, &n);
    // The definition's everybody entry comes first, then the two object grants in file order.
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(e[0].id, ACL_EVERYBODY);
    EXPECT_EQ(e[1].id, 7u);
    EXPECT_EQ(e[1].flags, uint32_t(acl_group_id | acl_read | acl_read_value | acl_write));
    EXPECT_EQ(e[2].id, 500u) << "the group reference resolves to the new instance's UID";
    EXPECT_EQ(e[2].flags, uint32_t(acl_group_id | acl_read));
    // Everybody covers any user id, 12345 included.
    EXPECT_TRUE(function_canExecute(object_getFunction(acc, "addUser"), 12345));
    EXPECT_TRUE(object_parameterCanRead(acc, "Name", 1000));
    // admin, guest and operator.
    EXPECT_EQ(object_instanceCount(m.get("Accounts.User")), 3u);
    EXPECT_NE(m.get("Accounts.User.admin"), nullptr) << "no complete marker: other instances stay";
    std::string once = dump(m.dm);
    // Loading the same file again must not duplicate ACL entries or instances.
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, acl.c_str()));
    EXPECT_EQ(dump(m.dm), once);
}

// text is a string_view so that a case can hold an embedded NUL through the sv literal. where is
// the expected file:line:column prefix after the directory, and why is a fragment of the reason.
struct BadCase {
    std::string_view text;
    const char* where;
    const char* why;
};

TEST_F(OdlTest, FailedLoadNamesThePlaceAndChangesNothing)
{
    const BadCase cases[] = {
        {"object Accounts\n  param uint8 Bad = 300\nend\n", "bad.odl:2:21: ", "not a uint8 value"},
        {"object X\n  param string S = \"abc\nend\n", "bad.odl:2:20: ", "unterminated string"},
        {"object Accounts\n  template User\n", "bad.odl:2:3: ", "template without end"},
        {"frobnicate x\n", "bad.odl:1:1: ", "unknown keyword"},
        {"end\n", "bad.odl:1:1: ", "end without"},
        {"object Accounts\n  instance \"x\"\n  end\nend\n", "bad.odl:2:3: ", "inside a template"},
        {"object New\n  param string A = \"a\"\nend\nobject Accounts\n  template User\n    instance \"late\"\n"
         "      set UserName = \"late\"\n      set Nope = 1\n    end\n  end\nend\n",
         "bad.odl:8:11: ", "no parameter Nope"},
        {"object Accounts\n  param uint32 Name\nend\n", "bad.odl:2:16: ", "another type"},
        {"object Accounts\n  template User\n    instance \"z\"\n    end\n  end\n"
         "  grant group \"Accounts.User.nobody.UID\" read\nend\n",
         "bad.odl:6:15: ", "names no number"},
        {"object Accounts\n  param uint32 C read nosuchsym\nend\n", "bad.odl:2:23: ", "exports nosuchsym"},
        {"object Accounts\n  set Name = \"a\\qb\"\nend\n", "bad.odl:2:16: ", "unknown escape"},
        {"object Accounts\n  set Name = \"a\\x00\"\nend\n", "bad.odl:2:16: ", "NUL"},
        {"object Accounts\n  template User\n    instance \"newone\" index 1\n    end\n  end\nend\n",
         "bad.odl:3:29: ", "belongs to instance admin"},
        {"include \"nothere.odl\"\n", "bad.odl:1:9: ", "nothere.odl: cannot open: No such file or directory"},
        {"object Accounts\n  template User\n    complete\n  end\n  grant 5 fly\nend\n", "bad.odl:5:11: ",
         "unknown right"},
        {"object Accounts\n  function bool addUser\n    arg string name\n  end\nend\n", "bad.odl:3:16: ",
         "another argument"},
        {"plugin \"/nonexistent/libnothing.so\"\n", "bad.odl:1:8: ", "cannot load plug-in"},
        // A misspelled block keyword shows on its own line, not at a later end.
        {"object Accounts\n  objct Extra\n    param string A\n  end\nend\n", "bad.odl:2:3: ",
         "unknown keyword objct"},
        {"object Accounts\n  \"template\" User\n  end\nend\n", "bad.odl:2:3: ", "expected a keyword"},
        // A NUL byte is refused wherever it stands, never cut silently.
        {"object Acc\0ounts\nend\n"sv, "bad.odl:1:11: ", "NUL"},
        {"object Accounts\n  set Name = \"a\0b\"\nend\n"sv, "bad.odl:2:16: ", "NUL"},
    };
    // Each case starts from a fresh model with the main definition, so one failed case cannot
    // affect the next.
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        Model m;
        ASSERT_TRUE(datamodel_loadDefinition(m.dm, mainFile.c_str()));
        std::string before = dump(m.dm);
        // Building the std::string from the string_view keeps any embedded NUL and its length.
        std::string bad = dir.write("bad.odl", std::string(c.text));
        // Cleared so that the check below sees only what this load set.
        dmbus_error = dmbus_error_none;
        EXPECT_FALSE(datamodel_loadDefinition(m.dm, bad.c_str()));
        // One check serves all cases, so the plug-in case may report dmbus_error_plugin.
        EXPECT_TRUE(dmbus_error == dmbus_error_definition || dmbus_error == dmbus_error_plugin);
        const char* why = datamodel_definitionError(m.dm);
        ASSERT_NE(why, nullptr);
        std::string text = why;
        // The message names the file by its full path, so the prefix is matched with the directory
        // in front.
        EXPECT_NE(text.find(dir.path + "/" + c.where), std::string::npos) << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_EQ(dump(m.dm), before);
    }
}

TEST_F(OdlTest, RefusedCommitIsUndone)
{
    Model m;
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, mainFile.c_str()));
    ASSERT_TRUE(object_setInstanceAddedHandler(m.get("Accounts.User"), refuseAdded));
    std::string before = dump(m.dm);
    // Extra is added and Name changed before the new instance r is refused at commit. The dump
    // still has to match, so those earlier changes must be undone too.
    std::string bad = dir.write("refused.odl", "object Extra\n  param string A = \"a\"\nend\nobject Accounts\n"
                                               "  set Name = \"changed\"\n  template User\n    instance \"r\"\n"
                                               "    end\n  end\nend\n");
    EXPECT_FALSE(datamodel_loadDefinition(m.dm, bad.c_str()));
    EXPECT_NE(std::string(datamodel_definitionError(m.dm)).find("refused"), std::string::npos);
    EXPECT_EQ(dump(m.dm), before);
}

TEST_F(OdlTest, NastyStringsSurviveSaveAndLoad)
{
    // Empty text, spaces, quotes, backslashes, control and high bytes, a keyword, and texts that
    // look like numbers or escapes. Each one becomes both part of an instance key and a Password
    // value.
    const std::string nasty[] = {"",        "a b",          "quote\"inside", "back\\slash", "line\nbreak",
                                 "tab\there", "\x01\x7f\xff", "0x41",         "-:,|#",      "end",
                                 "caf\xc3\xa9", "\"\"\\\\\"",  "\\x41"};
    Model a;
    ASSERT_TRUE(datamodel_loadDefinition(a.dm, mainFile.c_str()));
    object_t* user = a.get("Accounts.User");
    int i = 0;
    for (const std::string& s : nasty) {
        // The "k" and counter prefix keeps every key unique and non-empty, even for the empty
        // string, which gives "k0".
        std::string key = "k" + std::to_string(i++) + s;
        object_t* inst = object_createInstance(user, 0, key.c_str());
        ASSERT_NE(inst, nullptr);
        ASSERT_TRUE(object_parameterSetCharValue(inst, "Password", s.c_str()));
    }
    ASSERT_TRUE(object_commit(user));
    std::string path = dir.path + "/nasty.odl";
    ASSERT_TRUE(datamodel_save(a.get("Accounts"), DATAMODEL_SAVE_ALL_DEPTHS, path.c_str(), DATAMODEL_SAVE_CONFIGURATION));
    Model b;
    ASSERT_TRUE(datamodel_loadDefinition(b.dm, mainFile.c_str()));
    ASSERT_TRUE(datamodel_loadDefinition(b.dm, path.c_str())) << datamodel_definitionError(b.dm);
    EXPECT_EQ(dump(b.dm), dump(a.dm));
    i = 0;
    for (const std::string& s : nasty) {
        std::string key = "k" + std::to_string(i++) + s;
        // Looked up by key notation, so the saved key text must come back byte for byte.
        object_t* inst = object_getObject(b.get("Accounts.User"), key.c_str(), path_attr_key_notation, 0);
        ASSERT_NE(inst, nullptr) << key;
        EXPECT_STREQ(variant_da_char(object_parameterValue(inst, "Password")), s.c_str());
    }
}

TEST_F(OdlTest, EscapesAndIncludes)
{
    // The quoted value uses the escapes \", \\, \n, \x41, \xff and \t; the expectation below shows
    // \x41 read as A.
    dir.write("part.odl", "object Part\n  param string S persistent = \"q\\\"b\\\\s\\n\\x41\\xff\\t\"\nend\n");
    // part.odl is named without a directory, and both files are in dir. Reopening Part after the
    // include adds T, and an unquoted word is taken as the value.
    std::string top = dir.write("top.odl", "include \"part.odl\"\nobject Part\n  param string T = plain-word\nend\n");
    Model m;
    ASSERT_TRUE(datamodel_loadDefinition(m.dm, top.c_str())) << datamodel_definitionError(m.dm);
    object_t* part = m.get("Part");
    EXPECT_STREQ(variant_da_char(object_parameterValue(part, "S")), "q\"b\\s\nA\xff\t");
    EXPECT_STREQ(variant_da_char(object_parameterValue(part, "T")), "plain-word");
}

TEST_F(OdlTest, FilesOthersCanWriteAreRefused)
{
    std::string path = dir.write("shared.odl", "object Shared\nend\n");
    // 0666 lets group and others write, and 0602 lets others write; both are refused before
    // anything is built.
    for (mode_t mode : {0666, 0602}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        Model m;
        EXPECT_FALSE(datamodel_loadDefinition(m.dm, path.c_str()));
        EXPECT_NE(std::string(datamodel_definitionError(m.dm)).find("refusing"), std::string::npos);
        EXPECT_EQ(object_firstChild(datamodel_root(m.dm)), nullptr);
    }
    // With only the owner able to write, the same file loads.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    Model m;
    EXPECT_TRUE(datamodel_loadDefinition(m.dm, path.c_str()));
}

TEST_F(OdlTest, NestedTemplatesRoundTrip)
{
    std::string def = dir.write("nested.odl", R"(object Net
  template Iface
    param string Name persistent
    object Stats
      param uint64 Bytes persistent = 0
      param uint32 Live volatile
    end
    template Addr
      param string IP persistent
      instance "a1"
        set IP = "10.0.0.1"
      end
    end
    instance "eth0"
      set Name = "wan"
    end
  end
end
)");
    Model a;
    ASSERT_TRUE(datamodel_loadDefinition(a.dm, def.c_str())) << datamodel_definitionError(a.dm);
    // A default instance of the outer template gets the nested defaults too.
    object_t* eth0 = a.get("Net.Iface.eth0");
    ASSERT_NE(eth0, nullptr);
    // eth0, a default instance of Iface, already has its own nested Addr template.
    object_t* addr = object_getObject(eth0, "Addr", 0, 0);
    ASSERT_NE(addr, nullptr);
    object_t* a2 = object_createInstance(addr, 0, "a2");
    ASSERT_NE(a2, nullptr);
    ASSERT_TRUE(object_parameterSetCharValue(a2, "IP", "192.168.1.1"));
    ASSERT_TRUE(object_parameterSetCharValue(object_getObject(eth0, "Stats", 0, 0), "Bytes", "99"));
    // eth1 is created at run time, not from the definition, and goes through both saves below.
    object_t* eth1 = object_createInstance(a.get("Net.Iface"), 0, "eth1");
    ASSERT_NE(eth1, nullptr);
    ASSERT_TRUE(object_commit(a.get("Net")));
    std::string path = dir.path + "/net.odl";
    ASSERT_TRUE(datamodel_save(a.get("Net"), DATAMODEL_SAVE_ALL_DEPTHS, path.c_str(), DATAMODEL_SAVE_CONFIGURATION));
    Model b;
    ASSERT_TRUE(datamodel_loadDefinition(b.dm, def.c_str()));
    // The saved file is printed along with the error when the merge fails.
    ASSERT_TRUE(datamodel_loadDefinition(b.dm, path.c_str())) << datamodel_definitionError(b.dm) << "\n"
                                                               << dir.read("net.odl");
    EXPECT_EQ(dump(b.dm), dump(a.dm));
    // The full save from the root overwrites net.odl, and an empty model c is rebuilt from it.
    ASSERT_TRUE(datamodel_save(datamodel_root(a.dm), DATAMODEL_SAVE_ALL_DEPTHS, path.c_str(), 0));
    Model c;
    ASSERT_TRUE(datamodel_loadDefinition(c.dm, path.c_str())) << datamodel_definitionError(c.dm) << "\n"
                                                               << dir.read("net.odl");
    EXPECT_EQ(dump(c.dm), dump(a.dm));
}

TEST(OdlArguments, InvalidArgumentsFail)
{
    // A null model is refused as an invalid parameter.
    EXPECT_FALSE(datamodel_loadDefinition(nullptr, "x.odl"));
    EXPECT_EQ(dmbus_error, dmbus_error_invalid_parameter);
    datamodel_t* dm = datamodel_create();
    EXPECT_FALSE(datamodel_loadDefinition(dm, nullptr));
    // A missing file counts as a definition error.
    EXPECT_FALSE(datamodel_loadDefinition(dm, "/nonexistent/x.odl"));
    EXPECT_EQ(dmbus_error, dmbus_error_definition);
    EXPECT_FALSE(datamodel_save(nullptr, 1, "/tmp/x", 0));
    // A flags value of 0x1 is refused.
    EXPECT_FALSE(datamodel_save(datamodel_root(dm), 1, "/tmp/x", 0x1));
    // A path in a directory that does not exist sets dmbus_error_save.
    EXPECT_FALSE(datamodel_save(datamodel_root(dm), 1, "/nonexistent/dir/x.odl", 0));
    EXPECT_EQ(dmbus_error, dmbus_error_save);
    datamodel_destroy(dm);
}

} // namespace
