// Start-up: defaults hashed, access rights and configuration loaded in
// order, the image written, the marker removed; and the failing starts.
#include "acct_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

using namespace accttest;

namespace {

// Computes the expected SSHA256 hash with the same library function the service uses. A failed
// EXPECT still lets it return the buffer for comparison.
std::string sha256Hex(const std::string& salt, const std::string& pw)
{
    char out[ACCTSVC_TEXT_SIZE];
    EXPECT_TRUE(acctsvc_hashPassword("SSHA256", pw.c_str(), salt.c_str(), out));
    return out;
}

TEST(Start, FirstStartHashesTheDefaultPasswords)
{
    removeState();
    // The marker file is written before the start so the test can check below that start-up
    // removes it.
    ASSERT_TRUE(writeFile(ACCTSVC_RESTORE_MARKER, ""));
    TraceCapture trace;
    AcctBus bus(false);
    ASSERT_TRUE(bus.started()) << trace.all();
    object_t* admin = bus.user("admin");
    ASSERT_NE(admin, nullptr);
    // The generated salt must be 64 lowercase hex digits. The stored password must equal the
    // SSHA256 hash of that salt and "admin".
    std::string salt = AcctBus::value(admin, "Salt");
    EXPECT_TRUE(std::regex_match(salt, std::regex("^[1-90a-f]{64}$"))) << salt;
    EXPECT_EQ(AcctBus::value(admin, "PasswordType"), "SSHA256");
    EXPECT_EQ(AcctBus::value(admin, "Password"), sha256Hex(salt, "admin"));
    EXPECT_EQ(AcctBus::value(admin, "UID"), "1");
    struct stat st {};
    ASSERT_EQ(stat(ACCTSVC_IMAGE_PATH, &st), 0);
    // The image must come out at this exact size with mode 0644.
    EXPECT_EQ(st.st_size, 24072);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A first start writes no configuration file. Saving waits for the first change.
    EXPECT_NE(access(ACCTSVC_CONFIG_FILE, F_OK), 0) << "no save before the first change";
    EXPECT_NE(access(ACCTSVC_RESTORE_MARKER, F_OK), 0);
    // Access rights load before the image is regenerated and before restoring. No "loading config
    // from" line appears because there is no configuration file yet.
    EXPECT_TRUE(trace.inOrder({"initializing plugin", std::string("loading access rights from ") + ACCTSVC_ACL_FILE,
                               "regenerating /tmp/dmbuspasswd file", "restoring", "plugin initialized"}))
        << trace.all();
    EXPECT_FALSE(trace.has("loading config from"));
    // The built-in groups come from the access rights file, ids from their indexes.
    for (auto [name, gid] : {std::pair{"admin", "1"}, {"remoteadmin", "2"}, {"http", "3"}, {"ftp", "4"}})
        EXPECT_EQ(AcctBus::value(bus.group(name), "GID"), gid) << name;
}

TEST(Start, AMissingAccessRightsFileFailsTheStart)
{
    removeState();
    AcctBus bus(false);
    ASSERT_TRUE(bus.started());
    // A group is added and saved so that the configuration on disk is valid before the access
    // rights file is removed.
    ASSERT_TRUE(bus.call("addGroup", {{"name", str("staff")}}).succeeded());
    ASSERT_TRUE(bus.waitForSave());
    unlink(ACCTSVC_ACL_FILE);
    TraceCapture trace;
    // The restart fails even though the saved configuration would load.
    EXPECT_FALSE(bus.restart()) << "even with a good configuration";
    EXPECT_TRUE(trace.has(std::string("unable to load config from ") + ACCTSVC_ACL_FILE)) << trace.all();
}

TEST(Start, AConfigurationThatDoesNotLoadFailsTheStart)
{
    removeState();
    // The text does not parse, so the start fails rather than continuing without the
    // configuration.
    ASSERT_TRUE(writeFile(ACCTSVC_CONFIG_FILE, "object UserManagement\n  nonsense\nend\n", 0600));
    TraceCapture trace;
    AcctBus bus(false);
    EXPECT_FALSE(bus.started());
    EXPECT_TRUE(trace.has("unable to load config from /tmp/acctsvc-config.odl")) << trace.all();
}

// What somebody else could have written is no configuration of ours: the
// start goes on as a first start, and the next save replaces the file.
TEST(Start, AConfigurationOfAnotherUserOrWritableByOthersIsNotLoaded)
{
    // A configuration declaring a user in the admin group. It must not be loaded in any of the
    // cases below.
    const std::string planted = "object UserManagement\n  template User\n    instance \"mallory\"\n"
                                "      set UserName = \"mallory\"\n      set UserGroupParticipation = \"admin\"\n"
                                "    end\n  end\nend\n";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
    } cases[] = {{"owned by another user", 0600, 1000}, {"writable by others", 0666, 0}, {"writable by the group", 0620, 0}};
    for (const Case& c : cases) {
        removeState();
        ASSERT_TRUE(writeFile(ACCTSVC_CONFIG_FILE, planted, c.mode));
        ASSERT_EQ(chown(ACCTSVC_CONFIG_FILE, c.owner, c.owner), 0);
        TraceCapture trace;
        AcctBus bus(false);
        // Each case still starts successfully, like a first start. The planted user is absent and
        // a load failure is traced.
        ASSERT_TRUE(bus.started()) << c.what << "\n" << trace.all();
        EXPECT_EQ(bus.user("mallory"), nullptr) << c.what;
        EXPECT_TRUE(trace.has("unable to load config from /tmp/acctsvc-config.odl")) << c.what;
        EXPECT_FALSE(trace.has("loading config from")) << c.what;
        // The first change saves a fresh file owned by uid 0 with mode 0600, replacing the planted
        // one.
        ASSERT_TRUE(bus.call("addGroup", {{"name", str("staff")}}).succeeded());
        ASSERT_TRUE(bus.waitForSave());
        struct stat st {};
        ASSERT_EQ(stat(ACCTSVC_CONFIG_FILE, &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    }
    // A link is not followed to a file elsewhere.
    removeState();
    ASSERT_TRUE(writeFile("/tmp/elsewhere.odl", planted, 0600));
    // The configuration path is a symbolic link to a file with an acceptable mode. The start still
    // succeeds without the planted user.
    ASSERT_EQ(symlink("/tmp/elsewhere.odl", ACCTSVC_CONFIG_FILE), 0);
    AcctBus bus(false);
    ASSERT_TRUE(bus.started());
    EXPECT_EQ(bus.user("mallory"), nullptr);
}

// A password that a configuration (or a definition) holds in the clear is
// hashed at every start, not only at the first.
TEST(Start, PlainPasswordsAreHashedAtEveryStart)
{
    removeState();
    // A stored plain password with a salt that is not 64 characters long.
    ASSERT_TRUE(writeFile(ACCTSVC_CONFIG_FILE,
                          "object UserManagement\n  template User\n    instance \"carol\"\n"
                          "      set UserName = \"carol\"\n      set Password = \"Plain-Text-77\"\n"
                          "      set PasswordType = \"SSHA256\"\n      set Salt = \"short\"\n    end\n  end\nend\n",
                          0600));
    TraceCapture trace;
    AcctBus bus(false);
    ASSERT_TRUE(bus.started()) << trace.all();
    object_t* carol = bus.user("carol");
    ASSERT_NE(carol, nullptr);
    std::string salt = AcctBus::value(carol, "Salt");
    // The start replaces the salt with a 64-character one and stores the SSHA256 hash of the plain
    // text with it. It traces the user whose password it hashed.
    EXPECT_EQ(salt.size(), 64u);
    EXPECT_EQ(AcctBus::value(carol, "Password"), sha256Hex(salt, "Plain-Text-77"));
    EXPECT_TRUE(trace.has("hashing the password of carol"));
    // The original plain text still authenticates, and the image written at start does not contain
    // it.
    EXPECT_TRUE(bus.call("authenticate", {{"name", str("carol")}, {"password", str("Plain-Text-77")}}).returnedTrue());
    EXPECT_EQ(readFile(ACCTSVC_IMAGE_PATH).find("Plain-Text-77"), std::string::npos);
}

} // namespace
