// Bad arguments to every function: an error item, no change to the model,
// and so nothing for the saved configuration or the image to follow.
#include "acct_fixture.h"

using namespace accttest;

namespace {

// The uid stamped on the rows that run as the outsider; the test gives it only read rights and
// hides ftp from it.
constexpr uint32_t outsider = 1000;

// Every value and access entry of every user and group.
std::string snapshot(AcctBus& bus)
{
    // Each instance is written as its key-notation name, then its parameters and ACL entries, one
    // line per instance, so that both value and access changes show up.
    std::string out;
    for (object_t* tmpl : {bus.users(), bus.groups()}) {
        for (object_t* inst = object_firstInstance(tmpl); inst; inst = object_nextInstance(inst)) {
            out += std::string(object_name(inst, path_attr_key_notation)) + ":";
            for (parameter_t* p = object_firstParameter(inst); p; p = object_nextParameter(p)) {
                // Volatile parameters are skipped, so values that change without a write do not
                // break the comparison.
                if (parameter_attributes(p) & parameter_attr_volatile)
                    continue;
                out += std::string(parameter_name(p)) + "=" + AcctBus::value(inst, parameter_name(p)) + ";";
            }
            size_t n = 0;
            const acl_entry_t* e = object_aclEntries(inst, &n);
            for (size_t i = 0; i < n; i++)
                out += "acl" + std::to_string(e[i].id) + "/" + std::to_string(e[i].flags) + ";";
            out += "\n";
        }
    }
    return out;
}

struct Bad {
    const char* fn;
    std::vector<Arg> args;
    uint32_t uid;
    // An empty string is treated like NULL: the check at the end of the loop needs a non-empty
    // info.
    const char* info; // the error item's info, or NULL for any item
};

TEST(BadInput, EveryRefusedCallAnswersWithAnErrorAndChangesNothing)
{
    AcctBus bus;
    ASSERT_TRUE(bus.started());
    // alice, in http, is the target of the change, remove and group rows that must be refused.
    ASSERT_TRUE(bus.call("addUser", {{"name", str("alice")}, {"password", str("pw")}, {"groups", str("http")}})
                    .succeeded());
    // The outsider may call everything but is no member: it can read, not write, and not see ftp.
    object_aclSet(object_parent(bus.users()), outsider, acl_read | acl_read_value);
    object_aclSet(bus.group("ftp"), outsider, 0);
    // Waiting for the save means the image and the configuration read next already hold the setup.
    ASSERT_TRUE(bus.waitForSave());
    const std::string before = snapshot(bus);
    const std::string image = readFile(ACCTSVC_IMAGE_PATH);
    const std::string config = readFile(ACCTSVC_CONFIG_FILE);
    // A 65-character name, which the table expects to be refused with the info "name".
    const std::string longName(65, 'n');

    // Each row is a function, its arguments, the uid it runs as, and the info that one error item
    // must carry, often the argument or object at fault.
    const Bad table[] = {
        {"addUser", {{"password", str("pw")}, {"groups", str("")}}, 0, "name"},
        {"addUser", {{"name", str("bob")}, {"groups", str("")}}, 0, "password"},
        {"addUser", {{"name", str("bob")}, {"password", map({})}, {"groups", str("")}}, 0, "password"},
        {"addUser", {{"name", str("bob")}, {"password", str("pw")}}, 0, "groups"},
        {"addUser", {{"name", str("bob")}, {"password", str("pw")}, {"groups", str("nosuch")}}, 0, "groups"},
        {"addUser", {{"name", str("bob")}, {"password", str("pw")}, {"groups", str("ftp")}}, outsider, "groups"},
        {"addUser", {{"name", str("bob")}, {"password", str("pw")}, {"groups", str("")}, {"enable", str("no")}}, 0,
         "enable"},
        {"addUser", {{"name", map({})}, {"password", str("pw")}, {"groups", str("")}}, 0, "UserManagement.User"},
        {"addUser", {{"name", str("")}, {"password", str("pw")}, {"groups", str("")}}, 0, "name"},
        {"addUser", {{"name", str("a.b")}, {"password", str("pw")}, {"groups", str("")}}, 0, "name"},
        {"addUser", {{"name", str("a,b")}, {"password", str("pw")}, {"groups", str("")}}, 0, "name"},
        {"addUser", {{"name", str("a\nb")}, {"password", str("pw")}, {"groups", str("")}}, 0, "name"},
        {"addUser", {{"name", str(longName)}, {"password", str("pw")}, {"groups", str("")}}, 0, "name"},
        {"addUser", {{"name", str("alice")}, {"password", str("pw")}, {"groups", str("")}}, 0, ""},
        {"changeUser", {{"name", str("nosuch")}, {"password", str("pw")}, {"groups", str("")}}, 0, ""},
        {"changeUser", {{"name", str("alice")}, {"password", str("pw")}, {"groups", str("")}}, outsider, "alice"},
        {"changeUser", {{"name", str("alice")}, {"password", str("pw")}, {"groups", str("http,x")}}, 0, "groups"},
        {"changeUser", {{"name", str("")}, {"password", str("pw")}, {"groups", str("")}}, 0, ""},
        {"changePassword", {{"name", str("alice")}}, 0, "password"},
        {"changePassword", {{"password", str("pw")}}, 0, "name"},
        {"changePassword", {{"name", str("alice")}, {"password", str("x")}}, outsider, "alice"},
        {"changePassword", {{"name", u32(99)}, {"password", str("x")}}, 0, ""},
        {"removeUser", {}, 0, "name"},
        {"removeUser", {{"name", str("nosuch")}}, 0, "name"},
        {"removeUser", {{"name", str("alice")}}, outsider, "alice"},
        {"removeUser", {{"name", str("")}}, 0, "name"},
        {"removeUsers", {{"name", str("nosuch")}}, 0, "name"},
        {"removeUsers", {{"name", str("http")}}, outsider, "http"},
        {"addGroup", {}, 0, "name"},
        {"addGroup", {{"name", str("admin")}}, 0, ""},
        {"addGroup", {{"name", str("x,y")}}, 0, "name"},
        {"addGroup", {{"name", list({})}}, 0, "UserManagement.Group"},
        {"addGroup", {{"name", str("staff")}, {"enable", map({})}}, 0, "enable"},
        {"changeGroup", {{"name", str("nosuch")}}, 0, ""},
        {"changeGroup", {{"name", str("http")}}, outsider, "http"},
        {"changeGroup", {{"name", str("ftp")}}, outsider, ""},
        {"removeGroup", {{"name", str("nosuch")}}, 0, "name"},
        {"removeGroup", {{"name", str("http")}}, outsider, "http"},
        {"removeGroup", {{"name", str("")}}, 0, "name"},
        {"addUserToGroups", {{"name", str("alice")}}, 0, "groups"},
        {"addUserToGroups", {{"name", str("nosuch")}, {"groups", str("admin")}}, 0, "name"},
        {"addUserToGroups", {{"name", str("alice")}, {"groups", str("admin,nosuch")}}, 0, "groups"},
        {"addUserToGroups", {{"name", str("alice")}, {"groups", str("admin")}}, outsider, "alice"},
        {"removeUserFromGroups", {{"name", str("alice")}, {"groups", str("admin")}}, 0, "groups"},
        {"removeUserFromGroups", {{"name", str("alice")}, {"groups", str("http")}}, outsider, "alice"},
        {"authenticate", {{"name", str("alice")}}, 0, "password"},
        {"authenticate", {{"password", str("pw")}}, 0, "name"},
        {"getUser", {{"name", str("nosuch")}}, 0, "name"},
        {"getUser", {}, 0, "name"},
        {"getUsers", {{"name", str("nosuch")}}, 0, "name"},
        {"getUsers", {{"name", str("ftp")}}, outsider, "name"},
    };
    // Capture starts after the setup, so the save check after the loop sees only the refused
    // calls.
    TraceCapture trace;
    for (const Bad& b : table) {
        // The row index comes from pointer arithmetic on the table, so failures name the row, such
        // as "addUser #3".
        std::string what = std::string(b.fn) + " #" + std::to_string(&b - table);
        CallResult r = bus.call(b.fn, b.args, b.uid);
        EXPECT_TRUE(r.answered) << what;
        // Even a call that answers with errors must not also return true.
        EXPECT_FALSE(r.returnedTrue()) << what;
        ASSERT_FALSE(r.errors.empty()) << what;
        if (b.info && *b.info) {
            EXPECT_TRUE(r.hasErrorInfo(b.info)) << what << ": first info " << r.errors[0].info;
        }
    }
    // The whole model, values and access alike, must match the snapshot taken before the table
    // ran.
    EXPECT_EQ(snapshot(bus), before);
    EXPECT_FALSE(trace.has("preparing to rewrite passwd file")) << "nothing changed, nothing to save";
    // Spinning past the save delay lets any scheduled save run before both files are compared with
    // their earlier bytes.
    bus.spin(ACCTSVC_SAVE_DELAY + 100);
    EXPECT_EQ(readFile(ACCTSVC_IMAGE_PATH), image);
    EXPECT_EQ(readFile(ACCTSVC_CONFIG_FILE), config);
}

} // namespace
