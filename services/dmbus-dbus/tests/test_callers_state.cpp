// The callers' state on its own, without a dbus-daemon: the turns users and
// callers take, who gives way when the total fills, and the replies a user
// has not taken. The road records what the state asks of the bridge.
#include "dbus_callers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

constexpr uint32_t kOwn = 4242; /* the bridge's own user */

struct FakeRoad : DbusCallers::Road {
    std::vector<std::string> converted; /* the sender of each call made into a request */
    std::vector<DBusMessage*> underWay; /* those calls (a reference each) */
    std::vector<std::pair<std::string, std::string>> refused;
    std::map<std::string, std::function<void(std::optional<uint32_t>)>> uidAsked;
    std::map<std::string, std::function<void(std::optional<size_t>)>> heldAsked;
    std::vector<std::string> sent; /* the destination of each reply handed over */
    size_t queue = 0;              /* libdbus's outgoing bytes */

    static std::string sender(DBusMessage* m) { return dbus_message_get_sender(m); }
    void convert(DBusMessage* call) override
    {
        converted.push_back(sender(call));
        underWay.push_back(dbus_message_ref(call));
    }
    void refuse(DBusMessage* call, const std::string& why) override { refused.emplace_back(sender(call), why); }
    void askUid(const std::string& name, std::function<void(std::optional<uint32_t>)> ready) override
    {
        uidAsked[name] = std::move(ready);
    }
    void askHeld(const std::string& name, std::function<void(std::optional<size_t>)> ready) override
    {
        heldAsked[name] = std::move(ready);
    }
    bool send(DBusMessage* reply) override
    {
        sent.emplace_back(dbus_message_get_destination(reply));
        queue += 64 * 1024;
        return true;
    }
    size_t outgoing() override { return queue; }
    int64_t now() override { return clock; }
    void again() override {}
    void wakeAt(int64_t) override {}
    bool say(uint32_t, dbus_refusal) override { return true; }

    int64_t clock = 1;
};

class CallersState : public ::testing::Test {
protected:
    void make(dmbus_bridge_caller_limits_t limits)
    {
        callers_ = std::make_unique<DbusCallers>(limits, kOwn, road_);
    }
    void TearDown() override
    {
        for (DBusMessage* m : road_.underWay) {
            dbus_message_unref(m);
        }
        callers_.reset();
    }
    /* A call of `sender`, taken in; its user is known once `known` ran. */
    void call(const std::string& sender, bool noReply = false)
    {
        DBusMessage* m = dbus_message_new_method_call("com.tevrano.dm", "/Test", "com.tevrano.dm.Test", "who");
        dbus_message_set_sender(m, sender.c_str());
        dbus_message_set_serial(m, ++serial_);
        dbus_message_set_no_reply(m, noReply);
        callers_->take(m, 0);
        dbus_message_unref(m);
    }
    void known(const std::string& sender, uint32_t uid)
    {
        auto ready = std::move(road_.uidAsked.at(sender));
        road_.uidAsked.erase(sender);
        ready(uid);
    }
    /* Answers the oldest call under way with a reply of `bytes`, as the
     * bridge does: the reply queued, the call released. */
    void answerOldest(size_t bytes)
    {
        DBusMessage* call = road_.underWay.front();
        road_.underWay.erase(road_.underWay.begin());
        DBusMessage* reply = dbus_message_new_method_return(call);
        std::string value(bytes, 'v');
        const char* text = value.c_str();
        dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        ASSERT_TRUE(callers_->answer(call, reply));
        dbus_message_unref(reply);
        dbus_message_unref(call);
    }
    /* uid 1000's `first` calls on :1.1 and uid 1001's one on :1.2 answered
     * while libdbus's queue is full: the replies wait in the bridge. */
    void repliesWaiting(int first)
    {
        make(limits());
        for (int i = 0; i < first; i++) {
            call(":1.1");
        }
        call(":1.2");
        known(":1.1", 1000);
        known(":1.2", 1001);
        callers_->serve();
        ASSERT_EQ(road_.converted.size(), size_t(first) + 1);
        road_.queue = 1 << 20;
        for (int i = 0; i <= first; i++) {
            answerOldest(100);
        }
        callers_->serve();
        ASSERT_TRUE(road_.sent.empty());
    }
    static dmbus_bridge_caller_limits_t limits(uint32_t calls = 64, size_t total = 32 << 20, size_t replies = 8 << 20)
    {
        return {calls, 1 << 20, 4 << 20, total, replies};
    }

    FakeRoad road_;
    std::unique_ptr<DbusCallers> callers_;
    dbus_uint32_t serial_ = 0;
};

TEST_F(CallersState, UsersTakeTurnsAndWithinAUserItsCallersDo)
{
    make(limits());
    for (int i = 0; i < 6; i++) {
        call(":1.1", true);
    }
    call(":1.3", true);
    call(":1.2", true);
    known(":1.1", 1000);
    known(":1.3", 1000);
    known(":1.2", 1001);
    callers_->serve();
    /* One call of each user, then the next round; uid 1000's callers
     * alternate within its turns. */
    EXPECT_EQ(road_.converted, (std::vector<std::string>{":1.1", ":1.2", ":1.3", ":1.1", ":1.1", ":1.1", ":1.1",
                                                         ":1.1"}));
}

TEST_F(CallersState, RepliesGoOutUsersInTurnWhileLibdbusHoldsLittle)
{
    repliesWaiting(4);
    /* uid 1000's three replies wait in the bridge when uid 1001's comes,
     * and it goes next. */
    for (int i = 0; i < 5; i++) {
        road_.queue = 0; /* the daemon read it: one more goes */
        callers_->serve();
    }
    EXPECT_EQ(road_.sent, (std::vector<std::string>{":1.1", ":1.2", ":1.1", ":1.1", ":1.1"}));
}

TEST_F(CallersState, ACallerThatLeavesTakesItsQueuedRepliesWithIt)
{
    repliesWaiting(2);
    /* Nobody reads them: they go, and uid 1001's reply is the next. */
    callers_->gone(":1.1");
    road_.queue = 0;
    callers_->serve();
    road_.queue = 0;
    callers_->serve();
    EXPECT_EQ(road_.sent, (std::vector<std::string>{":1.2"}));
}

TEST_F(CallersState, PastTheTotalTheReservedNeverGiveWay)
{
    /* Calls queued, none served yet: 6,000 bytes in all, 1,024 a call. */
    make(limits(64, 6000));
    for (int i = 0; i < 3; i++) {
        call(":1.9");
    }
    known(":1.9", 0);
    call(":1.2");
    call(":1.2");
    known(":1.2", 65534);
    /* A third user's call passes the total: root holds most but is
     * reserved; nobody is past its share of what root leaves. */
    call(":1.5");
    known(":1.5", 1);
    ASSERT_EQ(road_.refused.size(), 1u);
    EXPECT_EQ(road_.refused[0].first, ":1.2");
    EXPECT_EQ(road_.refused[0].second,
              "uid 65534 has 2048 bytes of calls waiting at the bridge, past its share (1464) of the 6000 all callers "
              "may have: its newest call gave way to another user's (dmbus_bridge -T)");
    /* The bridge's own user is reserved as well. */
    call(":1.7");
    known(":1.7", kOwn);
    ASSERT_EQ(road_.refused.size(), 2u);
    EXPECT_EQ(road_.refused[1].first, ":1.7") << "nobody within its share gives way";
    callers_->serve();
    EXPECT_EQ(std::count(road_.converted.begin(), road_.converted.end(), ":1.9"), 3);
}

TEST_F(CallersState, AUserPastItsShareOfRepliesIsAskedAfterThenRefusedWhileOthersGo)
{
    make(limits(64, 32 << 20, 1 << 20));
    for (int i = 0; i < 10; i++) {
        call(":1.1");
    }
    known(":1.1", 65534);
    /* Four calls until a first reply tells the size of them. */
    callers_->serve();
    ASSERT_EQ(road_.converted.size(), 4u);
    for (size_t answered = 0; answered < 10 && !road_.underWay.empty(); answered++) {
        answerOldest(300000);
        road_.queue = 0;
        callers_->serve();
        if (!road_.heldAsked.empty()) {
            break;
        }
    }
    /* Its replies handed over reach its share (1 MiB, alone): the daemon is
     * asked what it still holds, and its calls wait. */
    ASSERT_EQ(road_.heldAsked.count(":1.1"), 1u);
    size_t sentBefore = road_.sent.size();
    EXPECT_LE(sentBefore * 301024, size_t(1 << 20) + 301024);
    size_t converted = road_.converted.size();
    call(":1.2");
    known(":1.2", 1);
    callers_->serve();
    EXPECT_EQ(road_.converted.back(), ":1.2") << "another user's call goes meanwhile";
    EXPECT_EQ(road_.converted.size(), converted + 1);
    /* The daemon holds them all: the user's queued calls are refused,
     * naming the caller, its share and the total. */
    auto held = std::move(road_.heldAsked.at(":1.1"));
    road_.heldAsked.clear();
    held(size_t(1) << 30);
    callers_->serve();
    ASSERT_FALSE(road_.refused.empty());
    EXPECT_EQ(road_.refused[0].first, ":1.1");
    EXPECT_EQ(road_.refused[0].second.rfind("D-Bus caller :1.1 of uid 65534: its user has ", 0), 0u)
        << road_.refused[0].second;
    EXPECT_NE(road_.refused[0].second.find(" bytes of replies the caller has not taken, past its share (1048576) of "
                                           "the 1048576 all callers may have (dmbus_bridge -R)"),
              std::string::npos)
        << road_.refused[0].second;
    /* Once it took them, its next call goes. */
    call(":1.1");
    road_.clock += 1000;
    callers_->serve();
    ASSERT_EQ(road_.heldAsked.count(":1.1"), 1u);
    std::move(road_.heldAsked.at(":1.1"))(0);
    road_.heldAsked.clear();
    callers_->serve();
    EXPECT_EQ(road_.converted.back(), ":1.1");
}

} // namespace
