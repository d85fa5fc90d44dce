// The share rule, one for every total a daemon divides among principals
// (users, addresses, callers), whatever it counts: bytes, descriptors,
// connections, calls.
//
//   The total is divided in equal parts among the principals holding some
//   of it; a principal asking for more counts among them even while it
//   holds nothing. Reserved principals (root, the system's own) are not
//   held to a share: what they hold comes off the total first, and they
//   never give way for another's. When the total is short, the one most
//   over its share gives way, never one within it. Only when the reserved
//   alone hold more than the total do they share it, and the biggest of
//   them gives way.
//
// Each user keeps its own counting and shows the rule what each principal
// holds, one by one over whatever container it keeps them in:
//
//   dmbus::share::Census<User*> census(total);
//   for (User* u : users)
//       census.count(u, u->held, u->reserved);
//   census.count(me, my_held, my_reserved, dmbus::share::asking);
//   if (!census.mayTake(n))                   // past its share: refused
//       ...
//   if (User* const* who = census.givesWayTo(n))  // most over its share
//       ...
//
// A total that has gone past (a budget filled by bytes that came in) asks
// only givesWay(): the one most over its share, whoever asked.
//
// A principal is counted once. The census is a snapshot: count again after
// anything changes (one that gave way, one that took).
#pragma once

#include <cstddef>

namespace dmbus::share {

// What one principal that is not reserved may still take: its equal part of
// what the reserved leave, among `holders` (itself included), less what it
// holds; nothing while the reserved alone hold more than the total. For a
// total kept in running counts, where a census of every principal on each
// question would cost too much.
inline size_t roomOf(size_t total, size_t reservedHeld, size_t holders, size_t held)
{
    if (reservedHeld > total)
        return 0;
    size_t s = (total - reservedHeld) / (holders ? holders : 1);
    return held < s ? s - held : 0;
}

// How a principal is counted.
enum Role {
    holder,   // holds what it holds; may be asked to give way
    asking,   // wants more now: among the holders even at 0, never gives way to itself
    kept,     // holds but has nothing it could give up now (counted, never chosen)
};

template <class Key>
class Census {
public:
    explicit Census(size_t total) : total_(total) {}

    // A principal and what it holds; one holding nothing counts only as
    // the one asking.
    void count(const Key& who, size_t held, bool reserved, Role role = holder)
    {
        if (role == asking) {
            asker_ = held;
            askerReserved_ = reserved;
            asked_ = true;
        }
        if (reserved) {
            if (!held)
                return;
            reservedHeld_ = held > reservedCap() - reservedHeld_ ? reservedCap() : reservedHeld_ + held;
            reservedHolders_++;
            if (role == holder && (!topReserved_ || held > topReservedHeld_)) {
                topReservedKey_ = who;
                topReserved_ = true;
                topReservedHeld_ = held;
            }
            return;
        }
        if (!held && role != asking)
            return;
        holders_++;
        if (role == holder && (!top_ || held > topHeld_)) {
            topKey_ = who;
            top_ = true;
            topHeld_ = held;
        }
    }

    // The total, and those holding it (reserved ones apart).
    size_t total() const { return total_; }
    size_t holders() const { return reservedOver() ? reservedHolders_ : holders_; }
    size_t reservedHeld() const { return reservedHeld_; }

    // Each one's share: of what the reserved leave, or of the total among
    // the reserved when they alone hold more.
    size_t share() const
    {
        if (reservedOver())
            return total_ / reservedHolders_;
        size_t left = total_ - reservedHeld_;
        return holders_ ? left / holders_ : left;
    }

    // Whether one holding `held` may take n more: within its share, or
    // for a reserved one within the total.
    bool mayTake(size_t held, bool reserved, size_t n) const
    {
        if (reserved) {
            size_t others = reservedHeld_ >= held ? reservedHeld_ - held : 0;
            return others <= total_ && n <= total_ - others && held <= total_ - others - n;
        }
        return !reservedOver() && held <= share() && n <= roomOf(total_, reservedHeld_, holders_, held);
    }
    // The same for the one counted as asking.
    bool mayTake(size_t n) const { return asked_ && mayTake(asker_, askerReserved_, n); }

    // The one that gives way: the one most over its share (the one holding
    // the most, as shares are equal), when it is past it; null when none is.
    const Key* givesWay() const
    {
        if (reservedOver())
            return topReserved_ && topReservedHeld_ > share() ? &topReservedKey_ : nullptr;
        return top_ && topHeld_ > share() ? &topKey_ : nullptr;
    }
    // The one that gives way for the asker's n more: none when the asker
    // itself may not take them (a newcomer at its share takes nobody's).
    const Key* givesWayTo(size_t n) const { return mayTake(n) ? givesWay() : nullptr; }
    // What the one that gives way holds (0 when none does).
    size_t givesWayHolding() const
    {
        if (!givesWay())
            return 0;
        return reservedOver() ? topReservedHeld_ : topHeld_;
    }

private:
    bool reservedOver() const { return reservedHeld_ > total_; }
    static constexpr size_t reservedCap() { return ~size_t(0); }

    size_t total_;
    size_t reservedHeld_ = 0;
    size_t reservedHolders_ = 0;
    size_t holders_ = 0;
    Key topKey_{};
    size_t topHeld_ = 0;
    bool top_ = false;
    Key topReservedKey_{};
    size_t topReservedHeld_ = 0;
    bool topReserved_ = false;
    size_t asker_ = 0;
    bool askerReserved_ = false;
    bool asked_ = false;
};

}  // namespace dmbus::share
