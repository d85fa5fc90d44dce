// Connections at a context's own listen sockets, bounded per user (a local
// peer's uid, or a loopback TCP peer's: the owner of its socket) or address
// (a remote TCP peer's; an IPv6 client's /64) and in total, so that nobody
// takes the descriptors the host needs to get its system bus back and to
// read and write its own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <dmbus/dm/context.h>
#include <dmbus/sl/protocol.h>
#include <dmbus/sl/timer.h>
#include <dmbus/sl/types.h>

namespace dmbus::bus {

// Whose a connection is: the principal the link charged its bytes to.
struct PrincipalKey {
    uint32_t kind = peer_principal_none;  // peer_principal_kind_t
    uint64_t value = 0;  // the uid, the IPv4 address, the IPv6 /64 prefix
    bool operator==(const PrincipalKey&) const = default;
};

struct PrincipalKeyHash {
    size_t operator()(const PrincipalKey& k) const
    {
        uint64_t h = (k.value ^ (uint64_t(k.kind) << 61)) * 0x9E3779B97F4A7C15ull;
        return size_t(h ^ (h >> 32));
    }
};

class ListenBounds {
public:
    static constexpr uint32_t kDefaultPerPrincipal = DMBUS_LISTEN_PER_PRINCIPAL;
    static constexpr uint32_t kDefaultTotal = DMBUS_LISTEN_TOTAL;
    // Descriptors the accepted peers leave to the process: its system-bus
    // link, listen sockets, trace and files (a definition load opens up to
    // nine at once, a save two).
    static constexpr uint64_t kReserve = 64;
    // Interval of the warnings of one kind.
    static constexpr uint32_t kWarnIntervalMs = 10000;

    ListenBounds() = default;
    ListenBounds(const ListenBounds&) = delete;
    ListenBounds& operator=(const ListenBounds&) = delete;
    ~ListenBounds();

    // 0 per principal: no bound; 0 total: the default. The settings are
    // how the warnings name them.
    void set(uint32_t perPrincipal, uint32_t total, const char* perSetting, const char* totalSetting);
    // A peer accepted on a listen socket: counted for its principal, or
    // false (said) when it is to be closed. At the total a connection of
    // the principal holding the most may be closed to make room.
    bool admit(peer_info_t* peer);
    // The peer goes (nothing when it was not counted).
    void leave(peer_info_t* peer);

    // The descriptor limit's reserve.
    static uint64_t reserveOf(uint64_t limit);

private:
    struct Principal {
        PrincipalKey key;
        bool exempt = false;  // root or our own user: never gives way
        std::vector<peer_info_t*> peers;
    };
    struct Slot {
        Principal* principal = nullptr;
        size_t index = 0;
    };
    enum Warning { atBound, atTotal, gaveWay, kWarnings };

    size_t totalWithin(uint64_t limit) const;
    // Whether the newcomer takes the connections past their total, or the
    // process's descriptors into their reserve under the descriptor limit.
    bool full(peer_info_t* newcomer, uint64_t limit);
    void add(Principal& p, peer_info_t* peer);
    void remove(Principal& p, size_t index);
    void evict(Principal& victim, size_t share, size_t total);

    bool say(Warning w);
    static void onWarnTimer(dmbus_timer_t* timer, void* self);
    void sayCounted(bool all);

    uint32_t perPrincipal_ = kDefaultPerPrincipal;
    uint32_t total_ = kDefaultTotal;
    std::string perSetting_ = "dmbus_setListenLimits";
    std::string totalSetting_ = "dmbus_setListenLimits";
    std::unordered_map<PrincipalKey, Principal, PrincipalKeyHash> principals_;
    std::unordered_map<peer_info_t*, Slot> slots_;
    // Descriptors open besides the accepted peers when last counted.
    size_t others_ = 0;
    // One line of each kind per interval, the rest counted.
    int64_t warnSince_[kWarnings] = {};
    size_t warnMore_[kWarnings] = {};
    dmbus_timer_t* warnTimer_ = nullptr;
};

// A text of the principal for the warnings: "uid 65534", "address
// 192.0.2.7", "addresses 2001:db8:1:2::/64", "address 127.0.0.0 (loopback
// peers of unknown owner)".
std::string principalText(const PrincipalKey& key);

}  // namespace dmbus::bus
