// The subscription tree: service, object path, interface, and the requests
// waiting at the interface.
#include "dmbus_subscriptions.h"
#include "units.hpp"

namespace {

// Each test starts from a fresh tree. TearDown destroys the requests still in requests_ before the
// tree is cleaned up, so a test that destroys a request itself must also remove it from requests_.
class Subscriptions : public BridgeUnit {
protected:
    void SetUp() override
    {
        BridgeUnit::SetUp();
        dmbus_subscription_init();
    }
    void TearDown() override
    {
        for (request_t* r : requests_) {
            request_destroy(r);
        }
        dmbus_subscription_cleanup();
        BridgeUnit::TearDown();
    }
    request_t* request()
    {
        // Any request will do here; it only serves as an entry in a subscription's request list.
        requests_.push_back(request_create_getObject("x", 0, 0));
        return requests_.back();
    }
    std::vector<request_t*> requests_;
};

TEST_F(Subscriptions, OneNodeChainPerServicePathAndInterface)
{
    dbus_subscription_t* a = dmbus_subscription_store(nullptr, "svc", "/p", "if1");
    dbus_subscription_t* b = dmbus_subscription_store(nullptr, "svc", "/p", "if1");
    ASSERT_NE(a, nullptr);
    // Storing the same service, path and interface twice returns the same node and never adds a
    // second one.
    EXPECT_EQ(a, b);
    request_t* r1 = request();
    request_t* r2 = request();
    // A made-up pointer; the test only checks that add records it as the request's data.
    peer_info_t* peer = reinterpret_cast<peer_info_t*>(0x1);
    EXPECT_TRUE(dmbus_subscription_add(r1, peer, a));
    EXPECT_TRUE(dmbus_subscription_add(r2, peer, a));
    EXPECT_EQ(request_data(r1), peer);
    EXPECT_EQ(llist_size(dmbus_subscription_requests(a)), 2u);

    /* A request that goes leaves the list by itself. */
    request_destroy(r1);
    // Erasing the request keeps TearDown from destroying it a second time.
    requests_.erase(requests_.begin());
    EXPECT_EQ(llist_size(dmbus_subscription_requests(a)), 1u);
    request_destroy(r2);
    requests_.clear();
    EXPECT_TRUE(llist_isEmpty(dmbus_subscription_requests(a)));
    dmbus_subscription_remove(a);
    // Once its list is empty, remove takes the node away, so the search fails.
    EXPECT_EQ(dmbus_subscription_search(nullptr, "svc", "/p", "if1"), nullptr);
}

TEST_F(Subscriptions, FoundByTheUniqueNameOfTheOwnerAtSubscription)
{
    // A node stored with a unique name is found by that name or by the service name.
    // dmbus_subscription_service_name maps a known unique name to its service and returns an
    // unknown one unchanged.
    dbus_subscription_t* sub = dmbus_subscription_store(":1.7", "org.a.Svc", "/p", "if1");
    EXPECT_EQ(dmbus_subscription_search(nullptr, ":1.7", "/p", "if1"), sub);
    EXPECT_EQ(dmbus_subscription_search(nullptr, "org.a.Svc", "/p", "if1"), sub);
    EXPECT_EQ(dmbus_subscription_search(nullptr, ":1.8", "/p", "if1"), nullptr);
    EXPECT_EQ(dmbus_subscription_search(nullptr, ":1.7", "/p", "if2"), nullptr);
    EXPECT_STREQ(dmbus_subscription_service_name(":1.7"), "org.a.Svc");
    EXPECT_STREQ(dmbus_subscription_service_name(":1.9"), ":1.9");
}

TEST_F(Subscriptions, TheFirstNodeMatchingByNameOrIdWins)
{
    // "X" is the unique name of the first node and the service name of the second; the search
    // stops at the first node that matches either.
    dbus_subscription_t* first = dmbus_subscription_store("X", "org.a.Svc", "/p", "i");
    dmbus_subscription_store(nullptr, "X", "/p", "i");
    EXPECT_EQ(dmbus_subscription_search(nullptr, "X", "/p", "i"), first);
}

// Each key is a service, path and interface triple; `gone` lists keys that must not be found after
// `removed` is removed.
struct Prune {
    const char* name;
    std::vector<std::array<const char*, 3>> before;
    std::array<const char*, 3> removed;
    std::vector<std::array<const char*, 3>> remaining;
    std::vector<std::array<const char*, 3>> gone;
};

TEST_F(Subscriptions, RemovingPrunesEmptyAncestorsOnly)
{
    // Removing an interface keeps any sibling interface or path; only when nothing is left under
    // the service does the whole chain go.
    const Prune cases[] = {
        {"second interface stays", {{"svc", "/p", "if1"}, {"svc", "/p", "if2"}}, {"svc", "/p", "if1"},
         {{"svc", "/p", "if2"}}, {{"svc", "/p", "if1"}}},
        {"second path stays", {{"svc", "/p1", "if1"}, {"svc", "/p2", "if2"}}, {"svc", "/p1", "if1"},
         {{"svc", "/p2", "if2"}}, {{"svc", "/p1", "if1"}}},
        {"all goes", {{"svc", "/p", "if1"}}, {"svc", "/p", "if1"}, {}, {{"svc", "/p", "if1"}}},
    };
    for (const Prune& c : cases) {
        for (const auto& k : c.before) {
            ASSERT_NE(dmbus_subscription_store(nullptr, k[0], k[1], k[2]), nullptr);
        }
        dmbus_subscription_remove(dmbus_subscription_search(nullptr, c.removed[0], c.removed[1], c.removed[2]));
        for (const auto& k : c.remaining) {
            EXPECT_NE(dmbus_subscription_search(nullptr, k[0], k[1], k[2]), nullptr) << c.name;
        }
        for (const auto& k : c.gone) {
            EXPECT_EQ(dmbus_subscription_search(nullptr, k[0], k[1], k[2]), nullptr) << c.name;
        }
        // The tree is cleared between cases so each case starts empty.
        dmbus_subscription_cleanup();
    }
}

// A node that still has a request survives remove; the request is destroyed in TearDown before the
// tree is cleaned up.
TEST_F(Subscriptions, ANodeWithRequestsIsNotPruned)
{
    dbus_subscription_t* sub = dmbus_subscription_store(nullptr, "svc", "/p", "if1");
    dmbus_subscription_add(request(), nullptr, sub);
    dmbus_subscription_remove(sub);
    EXPECT_EQ(dmbus_subscription_search(nullptr, "svc", "/p", "if1"), sub);
}

TEST_F(Subscriptions, StoredKeysAreCopies)
{
    std::string service = "org.a.Svc";
    dbus_subscription_t* sub = dmbus_subscription_store(nullptr, service.c_str(), "/p", "if1");
    // Overwriting the caller's string does not change the stored key. After cleanup the key is
    // gone, and the same key can be stored again.
    service.assign("overwritten");
    EXPECT_EQ(dmbus_subscription_search(nullptr, "org.a.Svc", "/p", "if1"), sub);
    dmbus_subscription_cleanup();
    EXPECT_EQ(dmbus_subscription_search(nullptr, "org.a.Svc", "/p", "if1"), nullptr);
    EXPECT_NE(dmbus_subscription_store(nullptr, "org.a.Svc", "/p", "if1"), nullptr);
}

} // namespace
