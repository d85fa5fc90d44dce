// What a bus subscriber hears when instances come with their values: each
// instance's added before any value of it, through routed adds (a commit
// each) and through a plug-in's own commit of many, as the subscriber's
// answers decode them.
#include "../../model/tests/order_mirror.h"
#include "bus_fixture.h"

using namespace bustest;
using ordertest::Mirror;
using ordertest::joined;

namespace {

constexpr unsigned kMany = 1000;

// The notifications of a subscription, in the order its answers bring them.
struct Subscriber {
    Mirror mirror;
    size_t objects = 0; // object updates that came with them

    static bool onReply(request_t* req, dmbus_t*, peer_info_t*, void* data)
    {
        auto* s = static_cast<Subscriber*>(data);
        for (reply_item_t* it = reply_firstItem(request_reply(req)); it; it = reply_nextItem(it)) {
            if (reply_item_type(it) == reply_type_object)
                s->objects++;
            if (reply_item_type(it) != reply_type_notification)
                continue;
            notification_t* n = reply_item_notification(it);
            s->mirror.take(notification_type(n), notification_objectPath(n), notification_name(n));
        }
        return true;
    }
};

// Device.User with its two instances (alice, bob) known to the subscriber.
struct SubscriberOrder : ::testing::Test {
    Pair p;
    Subscriber sub;
    request_t* watch = nullptr;
    object_t* users = nullptr;

    void SetUp() override
    {
        users = object_getObject(datamodel_root(dmbus_datamodel(p.server)), "Device.User", 0, 0);
        ASSERT_NE(users, nullptr);
        sub.mirror.alive = {"Device.User.1", "Device.User.2"};
        watch = request_create_getObject("Device.User", 0xFFFFFFFF,
                                         request_notify_value_changed | request_notify_object_added |
                                             request_notify_object_deleted | request_notify_only);
        request_setData(watch, &sub);
        request_setReplyHandler(watch, Subscriber::onReply);
        ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, watch));
        // Subscribed once a change made after the request reaches it.
        object_t* alice = object_getObject(users, "1", 0, 0);
        unsigned probe = 0;
        ASSERT_TRUE(p.loop.until([&] {
            if (sub.mirror.changed > 0)
                return true;
            object_parameterSetCharValue(alice, "UserName", ("Alice " + std::to_string(++probe)).c_str());
            object_commit(alice);
            return false;
        }));
        sub.mirror = Mirror{};
        sub.mirror.alive = {"Device.User.1", "Device.User.2"};
    }
    void TearDown() override
    {
        if (watch)
            request_destroy(watch);
    }
};

TEST_F(SubscriberOrder, RoutedAddsWithValuesComeAfterTheirInstances)
{
    unsigned done = 0;
    for (unsigned i = 0; i < kMany; i++) {
        request_t* add = request_create_addInstance("Device.User", 0, ("u" + std::to_string(i)).c_str(), 0);
        variant_t v{};
        variant_setChar(&v, ("User " + std::to_string(i)).c_str());
        ASSERT_TRUE(request_addParameter(add, "UserName", &v));
        variant_cleanup(&v);
        request_setData(add, &done);
        request_setDoneHandler(add, [](request_t* r, dmbus_t*, peer_info_t*, void* d) {
            ++*static_cast<unsigned*>(d);
            request_destroy(r);
            return true;
        });
        ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, add));
        ASSERT_TRUE(p.loop.until([&] { return done == i + 1; }));
    }
    ASSERT_TRUE(p.loop.until([&] { return sub.mirror.added == kMany && sub.mirror.changed == kMany; }))
        << sub.mirror.added << " added, " << sub.mirror.changed << " changed";
    EXPECT_TRUE(sub.mirror.faults.empty()) << joined(sub.mirror.faults);
    EXPECT_EQ(sub.mirror.heard[0], "added Device.User.3");
    EXPECT_EQ(sub.mirror.heard[1], "changed Device.User.3.UserName");
}

TEST_F(SubscriberOrder, APlugInsCommitOfManyInstancesWithValuesComesInstanceFirst)
{
    for (unsigned i = 0; i < kMany; i++) {
        object_t* inst = object_createInstance(users, 0, ("u" + std::to_string(i)).c_str());
        ASSERT_NE(inst, nullptr);
        ASSERT_TRUE(object_parameterSetCharValue(inst, "UserName", ("User " + std::to_string(i)).c_str()));
    }
    ASSERT_TRUE(object_commit(users));
    // Then some of them deleted with a value staged on each: nothing of
    // them after their deleted.
    for (unsigned i = 3; i < 3 + kMany; i += 2) {
        object_t* inst = object_getObject(users, std::to_string(i).c_str(), 0, 0);
        ASSERT_NE(inst, nullptr);
        ASSERT_TRUE(object_parameterSetCharValue(inst, "UserName", "gone"));
        ASSERT_TRUE(object_delete(inst));
    }
    ASSERT_TRUE(object_commit(users));
    ASSERT_TRUE(p.loop.until([&] { return sub.mirror.deleted == kMany / 2; }))
        << sub.mirror.added << " added, " << sub.mirror.changed << " changed, " << sub.mirror.deleted << " deleted";
    EXPECT_EQ(sub.mirror.added, kMany);
    EXPECT_EQ(sub.mirror.changed, kMany);
    EXPECT_TRUE(sub.mirror.faults.empty()) << joined(sub.mirror.faults);
}

} // namespace
