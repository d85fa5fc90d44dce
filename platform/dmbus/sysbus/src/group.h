// Identical subscriptions of one user to one host, merged: one
// subscription at the host, its notifications fanned out here to every
// route attached (subscription_groups.cpp, fanout_turns.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "router.h"

namespace sysbus {

// No entry (of a log's numbers).
constexpr uint64_t kNoEntry = ~uint64_t(0);

// One notification of a group's log, until every route attached had it.
struct LogEntry {
    MessagePtr msg;        // the newest notification it stands for
    std::string key;       // a value change's path and parameter; empty: never merged
    uint32_t merged = 1;   // changes it stands for
    std::string firstOld;  // the "oldValue" parameter of the first of them
    MessagePtr mergedMsg;  // with the oldest old value and "merged", made when first sent
    size_t bytes = 0;
    // The entries of its parameter before and after it in its run of value
    // changes, and the changes those before it stand for: linked as the log
    // grows, so that a route skips or merges it without a lookup.
    uint64_t prev = kNoEntry;
    uint64_t next = kNoEntry;
    uint64_t before = 0;
    // Its frame merged with its parameter's entries from carriedFrom on,
    // made for the last route that had skipped those (the routes served
    // together skipped the same).
    uint64_t carriedFrom = kNoEntry;
    MessagePtr carriedMsg;
};

struct Group {
    std::map<GroupKey, std::unique_ptr<Group>>::iterator self;
    // The body its key names, unless the founder's parked request holds it
    // (keyIn: that request's leg).
    std::string body;
    Leg* keyIn = nullptr;
    PeerState* server = nullptr;
    uint32_t uid = 0;
    // Opening: the route whose request opens the host's subscription (its
    // leg is among the route's), and the routes that came meanwhile with
    // their requests, in order.
    Route* founder = nullptr;
    std::deque<std::pair<Route*, MessagePtr>> waiting;
    // Open: the subscription at the host, and the routes whose initial get
    // is under way.
    std::unique_ptr<Leg> leg;
    bool open = false;
    std::vector<Route*> joiners;
    // Routes that get the notifications, in the order they are served;
    // the next one of the round is at pos.
    std::vector<Route*> routes;
    size_t pos = 0;
    // Notifications not yet sent to every route; entry number n is
    // log[n - front]. No route's cursor is past maxCursor, so an entry from
    // there on was sent to nobody and a value change may still be merged
    // into it (latest: the entry of each value change since the last other
    // notification, looked up once per notification that comes).
    std::deque<LogEntry> log;
    uint64_t front = 0;
    uint64_t maxCursor = 0;
    std::map<std::string, uint64_t> latest;
    size_t logBytes = 0;
    bool counted = false;  // in its host's distinct subscriptions of users
    bool queued = false;   // in its user's turn
    int busy = 0;         // being delivered: freed after, not during
    bool dead = false;

    uint64_t end() const { return front + log.size(); }
    bool empty() const { return !founder && waiting.empty() && joiners.empty() && routes.empty(); }
};

}  // namespace sysbus
