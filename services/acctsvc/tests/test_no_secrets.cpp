// No password, hash or salt ever reaches a trace line, and no password the
// saved configuration or the image.
#include "acct_fixture.h"

#include <set>

using namespace accttest;

namespace {

TEST(NoSecrets, NeitherInTracesNorInFiles)
{
    // Four distinct passwords, each longer than the 8-character floor used below, so every one of
    // them is searched for in the trace lines.
    const std::vector<std::string> passwords = {"Pw-alpha-7731", "Pw-bravo-5512", "Pw-charlie-0094", "Pw-wrong-2288"};
    std::set<std::string> secrets(passwords.begin(), passwords.end());
    // The capture starts before the bus exists, so start-up, restart and shutdown lines are all
    // inspected.
    TraceCapture trace;
    auto bus = std::make_unique<AcctBus>();
    ASSERT_TRUE(bus->started());
    // Adds every user's current Password and Salt to the secrets. It runs after each step, so the
    // default users' values and each generation of alice's hash and salt are all searched for.
    auto collect = [&] {
        for (object_t* u = object_firstInstance(bus->users()); u; u = object_nextInstance(u)) {
            secrets.insert(AcctBus::value(u, "Password"));
            secrets.insert(AcctBus::value(u, "Salt"));
        }
    };
    collect();
    ASSERT_TRUE(bus->call("addUser", {{"name", str("alice")}, {"password", str(passwords[0])}, {"groups", str("")}})
                    .succeeded());
    collect();
    ASSERT_TRUE(bus->call("changePassword", {{"name", str("alice")}, {"password", str(passwords[1])}}).succeeded());
    collect();
    ASSERT_TRUE(bus->call("changeUser", {{"name", str("alice")}, {"password", str(passwords[2])}, {"groups", str("http")}})
                    .succeeded());
    collect();
    EXPECT_TRUE(bus->call("authenticate", {{"name", str("alice")}, {"password", str(passwords[2])}}).returnedTrue());
    EXPECT_FALSE(bus->call("authenticate", {{"name", str("alice")}, {"password", str(passwords[3])}}).returnedTrue());
    EXPECT_FALSE(bus->call("authenticate", {{"name", str("nosuch")}, {"password", str(passwords[3])}}).returnedTrue());
    // These calls are not checked. They send a password through failing paths, a second alice and
    // a missing group, so those traces are searched too.
    bus->call("addUser", {{"name", str("alice")}, {"password", str(passwords[3])}, {"groups", str("")}});
    bus->call("changeUser", {{"name", str("alice")}, {"password", str(passwords[3])}, {"groups", str("nosuch")}});
    bus->call("getUsersAndGroups", {});
    // Waiting for the save and restarting writes the configuration and traces a full start.
    // Resetting the bus adds its shutdown lines.
    ASSERT_TRUE(bus->waitForSave());
    ASSERT_TRUE(bus->restart());
    collect();
    bus.reset();

    // The line-count floor shows tracing was really on, so an empty capture cannot pass the
    // search.
    ASSERT_GT(trace.lines().size(), 50u);
    for (const TraceCapture::Line& line : trace.lines()) {
        for (const std::string& s : secrets) {
            // Values shorter than 8 characters are skipped. An empty Salt or Password would
            // otherwise match every line.
            if (s.size() >= 8) {
                EXPECT_EQ(line.text.find(s), std::string::npos) << "secret " << s << " in: " << line.text;
            }
        }
    }
    // The files are searched for the plain passwords only, since hashes and salts are what the
    // saved configuration keeps.
    for (const char* file : {ACCTSVC_CONFIG_FILE, ACCTSVC_IMAGE_PATH}) {
        std::string bytes = readFile(file);
        ASSERT_FALSE(bytes.empty()) << file;
        for (const std::string& pw : passwords)
            EXPECT_EQ(bytes.find(pw), std::string::npos) << pw << " in " << file;
    }
}

} // namespace
