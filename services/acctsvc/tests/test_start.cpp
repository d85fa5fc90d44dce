// Start-up: defaults hashed, access rights and configuration loaded in
// order, the image written, the marker removed; and the failing starts.
#include "acct_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

using namespace accttest;

namespace {

std::string sha256Hex(const std::string& salt, const std::string& pw)
{
    char out[ACCTSVC_TEXT_SIZE];
    EXPECT_TRUE(acctsvc_hashPassword("SSHA256", pw.c_str(), salt.c_str(), out));
    return out;
}

TEST(Start, FirstStartHashesTheDefaultPasswords)
{
    removeState();
    ASSERT_TRUE(writeFile(ACCTSVC_RESTORE_MARKER, ""));
    TraceCapture trace;
    AcctBus bus(false);
    ASSERT_TRUE(bus.started()) << trace.all();
    object_t* admin = bus.user("admin");
    ASSERT_NE(admin, nullptr);
    std::string salt = AcctBus::value(admin, "Salt");
    EXPECT_TRUE(std::regex_match(salt, std::regex("^[1-90a-f]{64}$"))) << salt;
    EXPECT_EQ(AcctBus::value(admin, "PasswordType"), "SSHA256");
    EXPECT_EQ(AcctBus::value(admin, "Password"), sha256Hex(salt, "admin"));
    EXPECT_EQ(AcctBus::value(admin, "UID"), "1");
    struct stat st {};
    ASSERT_EQ(stat(ACCTSVC_IMAGE_PATH, &st), 0);
    EXPECT_EQ(st.st_size, 24072);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(access(ACCTSVC_CONFIG_FILE, F_OK), 0) << "no save before the first change";
    EXPECT_NE(access(ACCTSVC_RESTORE_MARKER, F_OK), 0);
    EXPECT_TRUE(trace.inOrder({"initializing plugin", "loading access rights from /usr/lib/acctsvc/acctsvc-acls.odl",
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
    ASSERT_TRUE(bus.call("addGroup", {{"name", str("staff")}}).succeeded());
    ASSERT_TRUE(bus.waitForSave());
    unlink(ACCTSVC_ACL_FILE);
    TraceCapture trace;
    EXPECT_FALSE(bus.restart()) << "even with a good configuration";
    EXPECT_TRUE(trace.has("unable to load config from /usr/lib/acctsvc/acctsvc-acls.odl")) << trace.all();
}

TEST(Start, AConfigurationThatDoesNotLoadFailsTheStart)
{
    removeState();
    ASSERT_TRUE(writeFile(ACCTSVC_CONFIG_FILE, "object UserManagement\n  nonsense\nend\n", 0600));
    TraceCapture trace;
    AcctBus bus(false);
    EXPECT_FALSE(bus.started());
    EXPECT_TRUE(trace.has("unable to load config from /tmp/acctsvc-config.odl")) << trace.all();
}

} // namespace
