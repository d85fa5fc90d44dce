// The order in which a model's subscribers hear of a commit: an instance's
// added before any value or child of it, nothing of it after its deleted,
// whatever the handlers that run in the commit do.
#include "order_mirror.h"

#include <dmbus/dm/dm.h>
#include <dmbus/utils/error.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ordertest::Mirror;
using ordertest::joined;

Mirror* mirror = nullptr;

bool hear(datamodel_t*, object_t*, parameter_t*, notification_t* n)
{
    mirror->take(notification_type(n), notification_objectPath(n), notification_name(n));
    return true;
}

// Net { Host (template) { Name, Port, Alias (template) { Text } } }
struct NotifyOrder : ::testing::Test {
    datamodel_t* dm = nullptr;
    object_t* net = nullptr;
    object_t* hosts = nullptr;
    Mirror seen;

    void SetUp() override
    {
        dm = datamodel_create();
        ASSERT_NE(dm, nullptr);
        net = object_addObject(datamodel_root(dm), "Net", 0);
        hosts = object_addObject(net, "Host", object_attr_template);
        ASSERT_NE(hosts, nullptr);
        ASSERT_NE(object_addParameter(hosts, "Name", parameter_type_string, 0), nullptr);
        ASSERT_NE(object_addParameter(hosts, "Port", parameter_type_uint32, 0), nullptr);
        object_t* alias = object_addObject(hosts, "Alias", object_attr_template);
        ASSERT_NE(alias, nullptr);
        ASSERT_NE(object_addParameter(alias, "Text", parameter_type_string, 0), nullptr);
        // hear reads this global, so it must point at this test's Mirror before any commit can
        // notify.
        mirror = &seen;
        ASSERT_TRUE(datamodel_addNotifyHandler(dm, hear));
    }
    void TearDown() override
    {
        // The model is destroyed before the global is cleared, so mirror is only null once no
        // model is left that could call hear.
        datamodel_destroy(dm);
        mirror = nullptr;
    }

    // Every host deleted and committed.
    void clear()
    {
        // object_delete only marks an instance until its commit, as another test shows, so
        // object_nextInstance(h) can still walk on from a deleted h. The single commit afterwards
        // removes them all, and the last assert checks that none is left.
        for (object_t* h = object_firstInstance(hosts); h; h = object_nextInstance(h))
            ASSERT_TRUE(object_delete(h));
        ASSERT_TRUE(object_commit(hosts));
        ASSERT_EQ(object_firstInstance(hosts), nullptr);
    }

    // A host with its values staged, not committed.
    object_t* stageHost(const char* name, uint32_t port)
    {
        // Index 0 lets the framework choose the index, and the name doubles as the key. A failure
        // in the create or in either set gives nullptr, so callers need only one check.
        object_t* h = object_createInstance(hosts, 0, name);
        if (!h || !object_parameterSetCharValue(h, "Name", name) || !object_parameterSetUInt32Value(h, "Port", port))
            return nullptr;
        return h;
    }
    object_t* stageAlias(object_t* host, const char* text)
    {
        // Finds this host's own Alias template by a plain one-element path and adds a keyless
        // instance under it.
        object_t* a = object_createInstance(object_getObject(host, "Alias", 0, 0), 0, nullptr);
        if (!a || !object_parameterSetCharValue(a, "Text", text))
            return nullptr;
        return a;
    }
};

TEST_F(NotifyOrder, InstancesWithValuesComeBeforeTheirValuesInOneCommitAndInMany)
{
    struct Case {
        const char* what;
        unsigned commits, perCommit;
    };
    // Three cases of 1, 1000 and 1000 hosts in total. The case sizes make both one large commit
    // and many small ones pass through the same checks.
    for (Case c : {Case{"one instance", 1, 1}, Case{"1,000 in one commit", 1, 1000}, Case{"1,000 commits", 1000, 1}}) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty template and a fresh Mirror, so its counts hold only its
        // own notifications. Indexes still keep rising from one case to the next.
        clear();
        seen = Mirror{};
        for (unsigned k = 0; k < c.commits; k++) {
            for (unsigned i = 0; i < c.perCommit; i++)
                ASSERT_NE(stageHost(("h" + std::to_string(k) + "-" + std::to_string(i)).c_str(), 80 + i), nullptr);
            ASSERT_TRUE(object_commit(hosts));
        }
        // Total hosts, widened before multiplying: for example 1 × 1000 = 1000, or 1000 × 1 =
        // 1000.
        const size_t n = size_t{c.commits} * c.perCommit;
        EXPECT_TRUE(seen.faults.empty()) << joined(seen.faults);
        // The values of a new instance still come as changes, after it.
        EXPECT_EQ(seen.added, n);
        // Each host stages Name and Port, so 1000 hosts give 2000 changed notifications.
        EXPECT_EQ(seen.changed, 2 * n);
        // rfind with position 0 tests for a prefix: the first thing heard must be an "added".
        EXPECT_EQ(seen.heard.front().rfind("added ", 0), 0u) << seen.heard.front();
    }
}

TEST_F(NotifyOrder, AnInstanceInsideANewInstanceComesAfterIt)
{
    object_t* h = stageHost("gw", 22);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(stageAlias(h, "router"), nullptr);
    ASSERT_NE(stageAlias(h, "box"), nullptr);
    // Committing at Net takes in the Host template and the Alias templates below it. The host and
    // both aliases make 3 added, and the host, index 1 in this fresh model, comes first.
    ASSERT_TRUE(object_commit(net));
    EXPECT_TRUE(seen.faults.empty()) << joined(seen.faults);
    EXPECT_EQ(seen.added, 3u) << joined(seen.heard);
    EXPECT_EQ(seen.heard.front(), "added Net.Host.1");
}

TEST_F(NotifyOrder, ADeletedInstanceIsHeardOfNoMore)
{
    object_t* a = stageHost("a", 1);
    object_t* b = stageHost("b", 2);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(object_commit(hosts));
    seen = Mirror{};
    // Both hosts were committed before this Mirror was made, so it is given their paths here
    // rather than hearing them added.
    seen.alive = {"Net.Host.1", "Net.Host.2"};
    // Values staged on an instance deleted in the same commit are dropped
    // with it; the other's come.
    ASSERT_TRUE(object_parameterSetUInt32Value(a, "Port", 10));
    ASSERT_TRUE(object_parameterSetUInt32Value(b, "Port", 20));
    ASSERT_TRUE(object_delete(a));
    ASSERT_TRUE(object_commit(hosts));
    EXPECT_TRUE(seen.faults.empty()) << joined(seen.faults);
    // Exactly these two, in this order. Port 10, staged on a, never shows up.
    EXPECT_EQ(seen.heard, (std::vector<std::string>{"deleted Net.Host.1", "changed Net.Host.2.Port"}));
}

// Handlers of the commit that staged an instance, committing on their own.
std::function<void(parameter_t*)> onWrite;
// Plain-function hooks are registered once and forward to these globals, which each case sets and
// clears. An unset global means "accept and do nothing".
std::function<bool(object_t*)> onAdded;
std::function<bool(object_t*)> onDeleted;

void writeHook(parameter_t* p, const variant_t*)
{
    if (onWrite)
        onWrite(p);
}
bool addedHook(object_t*, object_t* inst)
{
    // With no callback set, the added handler accepts the instance.
    return !onAdded || onAdded(inst);
}
bool deletedHook(object_t*, object_t* inst)
{
    return !onDeleted || onDeleted(inst);
}

TEST_F(NotifyOrder, HandlersThatCommitOnTheirOwnKeepTheOrder)
{
    // The hooks are installed on the template's Port parameter and on the Host template. They
    // therefore run for the host that each case stages.
    ASSERT_TRUE(parameter_setWriteHandler(object_getParameter(hosts, "Port"), writeHook));
    ASSERT_TRUE(object_setInstanceAddedHandler(hosts, addedHook));
    ASSERT_TRUE(object_setInstanceDeletedHandler(hosts, deletedHook));
    struct Case {
        const char* what;
        std::function<void(parameter_t*)> write;
        std::function<bool(object_t*)> added;
        // Each expected entry must contain one '@'. Otherwise find returns npos and the replace
        // below throws.
        std::vector<std::string> heard; // in this order, exactly ("@": the new host)
    };
    // Stages Name and commits the instance itself, which is a commit nested inside the outer
    // commit of hosts.
    auto commitName = [](object_t* inst, const char* name) {
        return object_parameterSetCharValue(inst, "Name", name) && object_commit(inst);
    };
    std::vector<Case> cases = {
        {"the added handler stages a value: it comes in the commit's next round",
         nullptr,
         [](object_t* inst) { return object_parameterSetCharValue(inst, "Name", "set by handler"); },
         {"added @", "changed @.Name", "changed @.Port", "changed @.Name"}},
        {"the added handler commits a value of the new instance",
         nullptr,
         [&](object_t* inst) { return commitName(inst, "committed by handler"); },
         {"added @", "changed @.Name", "changed @.Name", "changed @.Port"}},
        {"a write handler commits a value of the new instance",
         [&](parameter_t* p) { commitName(parameter_owner(p), "from the port"); },
         nullptr,
         {"added @", "changed @.Name", "changed @.Name", "changed @.Port"}},
        {"a write handler adds an alias inside the new instance",
         [](parameter_t* p) {
             // Runs while Port of the new host is written: adds an Alias inside that host and
             // commits the Alias template on its own.
             object_t* a = object_createInstance(object_getObject(parameter_owner(p), "Alias", 0, 0), 0, nullptr);
             if (a && object_parameterSetCharValue(a, "Text", "x"))
                 object_commit(object_parent(a));
         },
         nullptr,
         {"added @", "added @.Alias.1", "changed @.Alias.1.Text", "changed @.Name",
          "changed @.Port"}},
        {"the added handler refuses: nothing of the instance is heard",
         nullptr,
         [](object_t*) { return false; },
         {}},
        {"a write handler commits a value, then the added handler refuses: told whole",
         [&](parameter_t* p) { commitName(parameter_owner(p), "from the port"); },
         [](object_t*) { return false; },
         {"added @", "changed @.Name", "deleted @"}},
        {"a write handler deletes the new instance",
         [](parameter_t* p) {
             object_t* inst = parameter_owner(p);
             // The template is fetched before the delete, because it is the template's commit that
             // carries the delete out.
             object_t* tmpl = object_parent(inst);
             if (object_delete(inst))
                 object_commit(tmpl);
         },
         nullptr,
         {"added @", "deleted @"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        onWrite = c.write;
        onAdded = c.added;
        seen = Mirror{};
        // clear() at the end of the previous case deleted the last "gw", so the key is free again.
        object_t* h = stageHost("gw", 22);
        ASSERT_NE(h, nullptr);
        // Indexes are never reused: each case's host has the next one.
        const std::string path = "Net.Host." + std::to_string(object_index(h));
        std::vector<std::string> want;
        for (std::string w : c.heard)
            want.push_back(w.replace(w.find('@'), 1, path));
        // The result is not asserted, because the refusing cases make this commit fail.
        object_commit(hosts);
        EXPECT_TRUE(seen.faults.empty()) << joined(seen.faults);
        EXPECT_EQ(seen.heard, want) << joined(seen.heard);
        // Callbacks are reset before clear(), so its delete commit runs with no case handler.
        onWrite = nullptr;
        onAdded = nullptr;
        clear();
    }
}

TEST_F(NotifyOrder, ADeletedHandlerThatWritesTheInstanceIsNotHeardAfterItsDeleted)
{
    ASSERT_TRUE(object_setInstanceDeletedHandler(hosts, deletedHook));
    object_t* h = stageHost("gw", 22);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(object_commit(hosts));
    // The deleted handler stages a value on the instance it is told of and commits that instance
    // itself, in the middle of the delete.
    onDeleted = [](object_t* inst) {
        object_parameterSetCharValue(inst, "Name", "last words");
        object_commit(inst);
        return true;
    };
    seen = Mirror{};
    // The host was committed before this Mirror existed.
    seen.alive.insert("Net.Host.1");
    ASSERT_TRUE(object_delete(h));
    ASSERT_TRUE(object_commit(hosts));
    onDeleted = nullptr;
    EXPECT_TRUE(seen.faults.empty()) << joined(seen.faults);
    ASSERT_FALSE(seen.heard.empty());
    // Whatever the handler's nested commit produced, the delete must be the last thing heard.
    EXPECT_EQ(seen.heard.back(), "deleted Net.Host.1") << joined(seen.heard);
}

} // namespace
