// The road of one request: a D-Bus client calls UserManagement.authenticate
// on the bridge, the bridge asks the router on the caller's behalf, the
// account plug-in in its host answers, and the answer comes back to D-Bus.
// The account plug-in's access rules judge the D-Bus caller.
#include "bridge_stack.hpp"

using namespace bridge_test;

namespace {

const char* kIface = "com.tevrano.dm.UserManagement";

class Account : public BridgeStack {
protected:
    void SetUp() override
    {
        BridgeStack::SetUp();
        /* The plug-in reads its access rules from their installed path (a
         * private directory of this test). */
        std::string lib = std::string(std::getenv("GW_BUILD_DIR")) + "/lib/acctsvc";
        std::ofstream(ACCTSVC_LIB_DIR "/acctsvc-acls.odl") << readFile(lib + "/acctsvc-acls.odl");
        unlink("/tmp/acctsvc-config.odl");
        startPlugin(lib + "/acctsvc.odl", "acctsvc");
        startBridge();
    }

    Result fn(const std::string& member, std::vector<std::string> args, uid_t uid = 0)
    {
        return send("/UserManagement", std::string(kIface) + "." + member, std::move(args), uid);
    }
};

TEST_F(Account, AuthenticateOverDbus)
{
    Result add = fn("addUser", {"string:alice", "string:Wonder-land-42", "string:http"});
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_TRUE(contains(add.out, "boolean true")) << add.out;

    Result right = fn("authenticate", {"string:alice", "string:Wonder-land-42"});
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_TRUE(contains(right.out, "boolean true")) << right.out;
    Result wrong = fn("authenticate", {"string:alice", "string:wonder-land-42"});
    EXPECT_EQ(wrong.status, 0) << wrong.err;
    EXPECT_TRUE(contains(wrong.out, "boolean false")) << wrong.out;

    /* busctl reads the same answer. */
    Result busctl = run({"busctl", "--address=" + busAddress_, "call", "com.tevrano.dm", "/UserManagement", kIface,
                         "authenticate", "ss", "alice", "Wonder-land-42"});
    EXPECT_EQ(busctl.out, "b true\n") << busctl.err;

    Result count = get("/UserManagement", kIface, "UserNumberOfEntries");
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_TRUE(contains(count.out, "variant       uint32 2")) << count.out;
}

TEST_F(Account, APlainUserIsRefusedAsOnTheBus)
{
    Result add = fn("addUser", {"string:mallory", "string:Pass-word-99", "string:admin"}, kNobody);
    EXPECT_EQ(add.status, 1) << add.out;
    EXPECT_TRUE(contains(add.err, "Error org.freedesktop.DBus.Error.Failed: ")) << add.err;
    /* A value a plain user may not read is left out, never answered as a
     * zero that looks real: Get has no such property for it, GetAll leaves
     * it out; root gets both. */
    Result hidden = get("/UserManagement", kIface, "UserNumberOfEntries", kNobody);
    EXPECT_EQ(hidden.status, 1) << hidden.out;
    EXPECT_TRUE(contains(hidden.err, "No such property")) << hidden.err;
    EXPECT_FALSE(contains(hidden.out, "uint32")) << hidden.out;
    Result all = send("/UserManagement/User/admin", "org.freedesktop.DBus.Properties.GetAll",
                      {"string:" + std::string(kIface) + ".User.admin"}, kNobody);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_FALSE(contains(all.out, "UserName")) << all.out;
    EXPECT_FALSE(contains(all.out, "Enable")) << all.out;
    Result rootAll = send("/UserManagement/User/admin", "org.freedesktop.DBus.Properties.GetAll",
                          {"string:" + std::string(kIface) + ".User.admin"});
    EXPECT_TRUE(contains(rootAll.out, "string \"admin\"")) << rootAll.out << rootAll.err;
    EXPECT_TRUE(contains(rootAll.out, "Enable")) << rootAll.out;
    /* Nothing was added: root sees the default user alone. */
    Result count = get("/UserManagement", kIface, "UserNumberOfEntries");
    EXPECT_TRUE(contains(count.out, "variant       uint32 1")) << count.out;
    Result auth = fn("authenticate", {"string:mallory", "string:Pass-word-99"});
    EXPECT_TRUE(contains(auth.out, "boolean false")) << auth.out << auth.err;
}

} // namespace
