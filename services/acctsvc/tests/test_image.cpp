// The password image as the plug-in writes it: every field at its offset,
// the limits, and a replacement nobody can catch half done.
#include "acct_fixture.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>

using namespace accttest;

namespace {

// Reads the image the plug-in saves at ACCTSVC_IMAGE_PATH as raw bytes and checks it against a
// fixed layout. That layout is a user count byte and three zero bytes, 16 user records of 1432
// bytes from offset 4, a group count at 22916, and 16 group records of 72 bytes from 22920, 24072
// bytes in all. Numbers are little-endian 32-bit values and texts are 65-byte NUL-filled fields,
// checked at given offsets by the expect helpers. rewritten forces a new save by toggling a flag
// and waiting for the timer, and plant stores initial values that the functions never produce, so
// limits and odd contents can be tested.
uint32_t u32At(const std::string& b, size_t off)
{
    return uint32_t(uint8_t(b[off])) | uint32_t(uint8_t(b[off + 1])) << 8 | uint32_t(uint8_t(b[off + 2])) << 16 |
           uint32_t(uint8_t(b[off + 3])) << 24;
}

// A 65-byte text field: the text, then NUL up to its end.
void expectText(const std::string& b, size_t off, const std::string& text, const std::string& what)
{
    // At most 64 characters plus the terminator fit the 65 bytes; "alice" takes 5 and leaves 60
    // NULs.
    ASSERT_LE(text.size(), 64u) << what;
    EXPECT_EQ(b.substr(off, text.size()), text) << what;
    EXPECT_EQ(b.substr(off + text.size(), 65 - text.size()), std::string(65 - text.size(), '\0')) << what;
}

void expectZero(const std::string& b, size_t off, size_t len, const std::string& what)
{
    EXPECT_EQ(b.substr(off, len), std::string(len, '\0')) << what << " at " << off;
}

// A 72-byte group entry: GID at 0, enable byte at 4, name from 5 to 69, two zero bytes at 70 and
// 71.
void expectGroup(const std::string& b, size_t off, uint32_t gid, bool enable, const std::string& name,
                 const std::string& what)
{
    EXPECT_EQ(u32At(b, off), gid) << what;
    EXPECT_EQ(uint8_t(b[off + 4]), enable ? 1 : 0) << what;
    expectText(b, off + 5, name, what + " name");
    expectZero(b, off + 70, 2, what + " padding");
}

// userAt(16) is 4 + 1432 × 16 = 22916, where the group count starts; groupAt(16) is 22920 + 72 ×
// 16 = 24072, the file size.
constexpr size_t userAt(size_t i) { return 4 + 1432 * i; }
constexpr size_t groupAt(size_t i) { return 22920 + 72 * i; }

struct Image : ::testing::Test {
    std::unique_ptr<AcctBus> bus;
    void SetUp() override
    {
        bus = std::make_unique<AcctBus>();
        ASSERT_TRUE(bus->started());
    }
    // Sets the value as the parameter's initial value, bypassing the functions, so a test can
    // store an unknown password type or a list naming a missing group.
    void plant(object_t* obj, const char* param, const std::string& value)
    {
        variant_t v{};
        variant_setChar(&v, value.c_str());
        ASSERT_TRUE(parameter_setInitialValue(object_getParameter(obj, param), &v));
        variant_cleanup(&v);
    }
    // A change, so that the timer writes the image again.
    std::string rewritten()
    {
        // A set to the value held is no change: flip the flag and back.
        object_t* g = bus->group("admin");
        EXPECT_TRUE(object_parameterSetBoolValue(g, "Enable", false) && object_commit(g));
        EXPECT_TRUE(object_parameterSetBoolValue(g, "Enable", true) && object_commit(g));
        // Waits for the save that these commits scheduled, then returns the bytes on disk.
        EXPECT_TRUE(bus->waitForSave());
        return readFile(ACCTSVC_IMAGE_PATH);
    }
};

TEST_F(Image, EveryFieldAtItsOffset)
{
    ASSERT_TRUE(bus->call("addUser", {{"name", str("bob")}, {"password", str("pw")}, {"groups", str("")},
                                      {"enable", boolean(false)}})
                    .succeeded());
    ASSERT_TRUE(
        bus->call("addUser", {{"name", str("alice")}, {"password", str("pw")}, {"groups", str("http,admin")}})
            .succeeded());
    object_t* alice = bus->user("alice");
    // The UID is set directly, so the record shows 1000 instead of an assigned number.
    ASSERT_TRUE(object_parameterSetCharValue(alice, "UID", "1000") && object_commit(alice));
    plant(bus->user("bob"), "PasswordType", "MD5");
    std::string b = rewritten();
    ASSERT_EQ(b.size(), 24072u);

    // Three users (admin, alice, bob) and the four default groups.
    EXPECT_EQ(uint8_t(b[0]), 3);
    expectZero(b, 1, 3, "after userCount");
    EXPECT_EQ(uint8_t(b[22916]), 4);
    expectZero(b, 22917, 3, "after groupCount");

    // Users in acctsvc_usercmp order: admin, alice, bob.
    const size_t a = userAt(1);
    // User record: UID at 0, enable at 4, name at 5, padding at 70 and 71, password type at 72,
    // hash at 76, salt at 141, list count at 206, one pad byte, then 72-byte group entries from
    // 208 to the record's end.
    EXPECT_EQ(u32At(b, a), 1000u);
    EXPECT_EQ(uint8_t(b[a + 4]), 1);
    expectText(b, a + 5, "alice", "alice name");
    expectZero(b, a + 70, 2, "alice padding after name");
    EXPECT_EQ(u32At(b, a + 72), 2u) << "SSHA256";
    expectText(b, a + 76, AcctBus::value(alice, "Password"), "alice password");
    expectText(b, a + 141, AcctBus::value(alice, "Salt"), "alice salt");
    EXPECT_EQ(uint8_t(b[a + 206]), 2);
    expectZero(b, a + 207, 1, "alice padding after groupCount");
    // Entries inside a user's list carry enable 0, though the groups themselves are enabled.
    expectGroup(b, a + 208, 1, false, "admin", "alice group 0");
    expectGroup(b, a + 208 + 72, 3, false, "http", "alice group 1");
    expectZero(b, a + 208 + 144, 72 * 15, "alice unused groups");

    expectText(b, userAt(0) + 5, "admin", "first user");
    const size_t bob = userAt(2);
    expectText(b, bob + 5, "bob", "bob name");
    EXPECT_EQ(uint8_t(b[bob + 4]), 0) << "disabled";
    // The planted MD5 is written as type 1, while SSHA256 is type 2.
    EXPECT_EQ(u32At(b, bob + 72), 1u) << "MD5";
    EXPECT_EQ(uint8_t(b[bob + 206]), 0);
    expectZero(b, userAt(3), 1432 * 13, "unused users");

    const char* names[] = {"admin", "ftp", "http", "remoteadmin"};
    // Groups in name order with their GIDs; remoteadmin has GID 2 though it sorts last.
    const uint32_t gids[] = {1, 4, 3, 2};
    for (size_t i = 0; i < 4; i++)
        expectGroup(b, groupAt(i), gids[i], true, names[i], names[i]);
    expectZero(b, groupAt(4), 72 * 12, "unused groups");

    // The library reads what the plug-in wrote.
    acctsvc_checkChanges();
    ASSERT_EQ(acctsvc_getLastError(), 0);
    EXPECT_NE(acctsvc_authenticate("alice", "pw"), nullptr);
    EXPECT_EQ(acctsvc_authenticate("alice", "PW"), nullptr);
}

TEST_F(Image, NoUsersAndNoGroupsIsAllZero)
{
    // With every group and the only user removed, both counts are zero and every record is unused.
    for (const char* g : {"admin", "remoteadmin", "http", "ftp"})
        ASSERT_TRUE(bus->call("removeGroup", {{"name", str(g)}}).succeeded()) << g;
    ASSERT_TRUE(bus->call("removeUser", {{"name", str("admin")}}).succeeded());
    ASSERT_TRUE(bus->waitForSave());
    EXPECT_EQ(readFile(ACCTSVC_IMAGE_PATH), std::string(24072, '\0'));
}

TEST_F(Image, Limits)
{
    object_t* users = bus->users();
    std::string longName(70, 'l');
    // Created directly on the users object with a 70-character name, six more than the field
    // holds.
    object_t* longUser = object_createInstance(users, 0, longName.c_str());
    ASSERT_TRUE(longUser && object_parameterSetCharValue(longUser, "UserName", longName.c_str()) &&
                object_parameterSetCharValue(longUser, "Password", "pw") && object_commit(users));
    plant(longUser, "PasswordType", "SSHA-256");
    plant(bus->user("admin"), "PasswordType", "md5");
    // Sixteen new groups give 20 in the model and 20 names in the long user's list, four over the
    // limit.
    for (int i = 0; i < 16; i++)
        ASSERT_TRUE(bus->call("addGroup", {{"name", str("g" + std::to_string(i))}}).succeeded());
    std::string all = "admin,remoteadmin,http,ftp";
    for (int i = 0; i < 16; i++)
        all += ",g" + std::to_string(i);
    plant(longUser, "UserGroupParticipation", all);
    // Fifteen more users bring the model to 17, one over the 16 records.
    for (int i = 0; i < 15; i++)
        ASSERT_TRUE(bus->call("addUser", {{"name", str("u" + std::to_string(i))}, {"password", str("pw")},
                                          {"groups", str("")}})
                        .succeeded());
    TraceCapture trace;
    std::string b = rewritten();
    EXPECT_EQ(uint8_t(b[0]), 16);
    EXPECT_EQ(uint8_t(b[22916]), 16);
    EXPECT_EQ(b.find("u14"), std::string::npos) << "the 17th user is left out";
    EXPECT_NE(b.find("u13"), std::string::npos);
    EXPECT_EQ(b.find("g15"), std::string::npos) << "the 17th group of the list and of the model";
    // In name order: admin, the long name, u0, u1, u10 ...
    EXPECT_EQ(u32At(b, userAt(0) + 72), 0u) << "md5 is no known type";
    const size_t l = userAt(1);
    // The 70-character name is cut to its first 64 characters, the terminator taking the 65th
    // byte.
    expectText(b, l + 5, std::string(64, 'l'), "name cut to 64");
    EXPECT_EQ(u32At(b, l + 72), 0u) << "SSHA-256 is no known type";
    // The list count is capped at 16 although 20 names were listed.
    EXPECT_EQ(uint8_t(b[l + 206]), 16);
    expectZero(b, l + 208 + 72 * 16, 72, "the 17th entry of a user's list");
    EXPECT_TRUE(trace.has("17 users"));
    EXPECT_TRUE(trace.has("20 groups"));
    EXPECT_TRUE(trace.has("is cut to 64 characters"));
}

TEST_F(Image, AStaleGroupNameIsLeftOut)
{
    // A list naming a group that does not exist is written with only the existing ones, so admin's
    // count is 1.
    plant(bus->user("admin"), "UserGroupParticipation", "gone,admin");
    TraceCapture trace;
    std::string b = rewritten();
    EXPECT_EQ(uint8_t(b[userAt(0) + 206]), 1);
    expectGroup(b, userAt(0) + 208, 1, false, "admin", "admin's list");
    EXPECT_TRUE(trace.has("lists the missing group gone"));
}

// Names in /tmp starting with the temporary-file prefixes of the image or the configuration; if
// /tmp cannot be opened the list is empty.
std::vector<std::string> leftovers()
{
    std::vector<std::string> out;
    DIR* d = opendir("/tmp");
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n.rfind("dmbuspasswd.", 0) == 0 || n.rfind("acctsvc-config.odl.", 0) == 0)
            out.push_back(n);
    }
    if (d)
        closedir(d);
    return out;
}

TEST_F(Image, ReplacedInOneStep)
{
    struct stat before {}, after {};
    ASSERT_EQ(stat(ACCTSVC_IMAGE_PATH, &before), 0);
    rewritten();
    ASSERT_EQ(stat(ACCTSVC_IMAGE_PATH, &after), 0);
    // A new inode means the file was swapped for another rather than written in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_size, 24072);
    // The new file has mode 0644, and no temporary file is left in /tmp.
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Image, APlantedLinkIsReplacedNotFollowed)
{
    ASSERT_TRUE(writeFile("/tmp/target", "keep"));
    unlink(ACCTSVC_IMAGE_PATH);
    // Before the save, the image path is turned into a symbolic link to another file.
    ASSERT_EQ(symlink("/tmp/target", ACCTSVC_IMAGE_PATH), 0);
    rewritten();
    EXPECT_EQ(readFile("/tmp/target"), "keep");
    struct stat st {};
    ASSERT_EQ(lstat(ACCTSVC_IMAGE_PATH, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 24072);
}

// A save that cannot be written keeps the old files and stays pending:
// the cleanup at the host's stop writes it.
TEST_F(Image, AFailedWriteKeepsTheOldImageAndTheSavePending)
{
    rewritten();
    std::string old = readFile(ACCTSVC_IMAGE_PATH);
    std::string oldConfig = readFile(ACCTSVC_CONFIG_FILE);
    // Remounting /tmp read-only makes it impossible to create the temporary files for both the
    // image and the configuration.
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    TraceCapture trace;
    ASSERT_TRUE(bus->call("addGroup", {{"name", str("late")}}).succeeded());
    // Runs the loop past the save delay so the timer fires and its writes fail.
    bus->spin(ACCTSVC_SAVE_DELAY + 200);
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr), 0);
    EXPECT_TRUE(trace.has("unable to open /tmp/dmbuspasswd.")) << trace.all();
    EXPECT_TRUE(trace.has("unable to save configuration to /tmp/acctsvc-config.odl"));
    EXPECT_EQ(readFile(ACCTSVC_IMAGE_PATH), old);
    EXPECT_EQ(readFile(ACCTSVC_CONFIG_FILE), oldConfig);
    // Destroying the bus stops the plug-in, whose cleanup writes the pending save now that /tmp is
    // writable again.
    bus.reset();
    EXPECT_NE(readFile(ACCTSVC_IMAGE_PATH), old);
    EXPECT_NE(readFile(ACCTSVC_CONFIG_FILE).find("late"), std::string::npos);
}

} // namespace
