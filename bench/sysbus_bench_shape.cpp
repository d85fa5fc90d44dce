// The fan-out of changes of a tree's shape and of many parameters at a
// time (bench/sysbus_attack_fanshape.sh): subscribers of a whole template
// object that follow its instances, root adding instances and setting
// several parameters of each per request, and the tree root ends with.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "raw_bus.h"
#include "sysbus_bench.h"

namespace sysbus_bench {

bool Subscribers::open(const std::string& frame, int conns, int per)
{
    // Ids 1..total are numbered across connections in turn: with conns = 2 and per = 3, the first
    // connection carries ids 1 to 3 and the second ids 4 to 6.
    total = size_t(conns) * size_t(per);
    uint32_t id = 1;
    for (int k = 0; k < conns; k++) {
        Conn c;
        c.fd = connectBus();
        // On failure, the connections opened so far are already in cs, so the destructor still
        // closes them.
        if (c.fd < 0)
            return false;
        std::string all;
        for (int i = 0; i < per; i++)
            all += sysbus_test::withId(frame, id++);
        size_t sent = 0;
        while (sent < all.size()) {
            pollfd pf{c.fd, POLLOUT, 0};
            // The socket is polled for writability for up to a second; EAGAIN or a zero-byte send
            // just retries, and MSG_NOSIGNAL turns a closed peer into an error return.
            poll(&pf, 1, 1000);
            ssize_t n = send(c.fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
            else if (n < 0 && errno != EAGAIN)
                return false;
        }
        cs.push_back(std::move(c));
    }
    return true;
}

void Subscribers::read(int ms, const std::function<void(uint32_t, dmbus_message_t*)>& take)
{
    std::vector<pollfd> pfs;
    for (Conn& c : cs)
        pfs.push_back({c.fd, POLLIN, 0});
    // A single poll over every connection; on timeout or error nothing is read.
    if (poll(pfs.data(), pfs.size(), ms) <= 0)
        return;
    char chunk[65536];
    for (size_t k = 0; k < cs.size(); k++) {
        if (!(pfs[k].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        Conn& c = cs[k];
        for (;;) {
            ssize_t n = ::read(c.fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            c.in.append(chunk, size_t(n));
        }
        size_t at = 0;
        for (;;) {
            dmbus_message_t* msg = nullptr;
            // Parsing starts at offset at; a result of 0 or less leaves the unparsed tail in c.in
            // for a later call.
            long used = dmbus_message_parse(c.in.data() + at, c.in.size() - at, &msg);
            if (used <= 0)
                break;
            at += size_t(used);
            // Ids are compared with their top bit cleared, so they map onto subscriptions
            // 1..total.
            uint32_t mid = dmbus_message_id(msg) & 0x7FFFFFFFu;
            // Done messages and error replies are only counted, never passed to take, and ids
            // outside 1..total are dropped; each message is destroyed after take, so take must not
            // keep it.
            if (dmbus_message_type(msg) == dmbus_msg_done)
                dones++;
            else if (dmbus_message_type(msg) == dmbus_msg_reply && dmbus_message_error(msg))
                refused++;
            else if (mid >= 1 && mid <= total)
                take(mid, msg);
            dmbus_message_destroy(msg);
        }
        c.in.erase(0, at);
    }
}

Subscribers::~Subscribers()
{
    for (Conn& c : cs)
        close(c.fd);
}

namespace {

// A tree as the digest compares it: the Value of each instance of the
// template from index `first` on (-1: none there).
using Tree = std::vector<int64_t>;

// The instance index of path below tmpl ("tmpl.N" or "tmpl.N."), or 0.
uint32_t indexBelow(std::string path, const std::string& tmpl)
{
    // With tmpl "A.B", both "A.B.12" and "A.B.12." give 12, while "A.B.12.C", "A.B" and "A.B."
    // give 0, the same value as a path outside tmpl.
    if (!path.empty() && path.back() == '.')
        path.pop_back();
    if (path.size() <= tmpl.size() + 1 || path.compare(0, tmpl.size(), tmpl) != 0 || path[tmpl.size()] != '.')
        return 0;
    std::string rest = path.substr(tmpl.size() + 1);
    if (rest.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return uint32_t(std::strtoul(rest.c_str(), nullptr, 10));
}

void put(Tree& t, uint32_t at, int64_t value)
{
    // A slot is grown only for a live value, and new slots are filled with -1, so deleting an
    // index past the end changes nothing.
    if (at >= t.size()) {
        if (value < 0)
            return;
        t.resize(size_t(at) + 1, -1);
    }
    t[at] = value;
}

bool sameTree(const Tree& a, const Tree& b)
{
    // Missing slots count as -1, so {5, -1} and {5} are the same tree.
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if ((i < a.size() ? a[i] : -1) != (i < b.size() ? b[i] : -1))
            return false;
    return true;
}

std::string treeText(const Tree& t, uint32_t first)
{
    std::string out;
    // For example, {-1, -1, 0, 7} from first 2 gives "2=0 3=7 "; with no live entry the text is
    // "-".
    for (size_t i = first; i < t.size(); i++)
        if (t[i] >= 0)
            out += std::to_string(i) + "=" + std::to_string(t[i]) + " ";
    return out.empty() ? "-" : out;
}

Tree treeOfText(const std::string& text)
{
    Tree t;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        size_t eq = item.find('=');
        // Items without '=' are skipped, so "-" reads back as an empty tree; strtoul stops at the
        // '=' to get the index.
        if (eq != std::string::npos)
            put(t, uint32_t(std::strtoul(item.c_str(), nullptr, 10)), std::strtoll(item.c_str() + eq + 1, nullptr, 10));
    }
    return t;
}

}  // namespace

int shapeSubscribers(const std::string& tmpl, uint32_t first, int conns, int per, const std::string& treeFile,
                     double wait)
{
    // One get frame with value-change, add and delete notifications, which open then sends once
    // under each subscription id.
    std::string frame = frameOfRequest(request_create_getObject(
        tmpl.c_str(), 0xFFFFFFFFu,
        request_notify_value_changed | request_notify_object_added | request_notify_object_deleted |
            request_notify_only));
    Subscribers subs;
    if (frame.empty() || !subs.open(frame, conns, per))
        return 1;
    // Each subscription's tree: instances added and not deleted since, with
    // the last Value heard of.
    std::vector<Tree> trees(subs.total + 1);
    // trees holds total + 1 entries so ids index it directly; slot 0 is never used, and the count
    // below starts at 1.
    auto take = [&](uint32_t id, dmbus_message_t* msg) {
        if (dmbus_message_type(msg) != dmbus_msg_reply)
            return;
        Tree& t = trees[id];
        for (reply_item_t* it = reply_firstItem(dmbus_message_reply(msg)); it; it = reply_nextItem(it)) {
            if (reply_item_type(it) != reply_type_notification)
                continue;
            notification_t* n = reply_item_notification(it);
            uint32_t at = indexBelow(notification_objectPath(n) ? notification_objectPath(n) : "", tmpl);
            // Indices below first are ignored, and so is 0, which indexBelow also returns for
            // paths outside tmpl.
            if (at < first)
                continue;
            switch (notification_type(n)) {
            case notify_object_added:
                put(t, at, 0);
                break;
            case notify_object_deleted:
                put(t, at, -1);
                break;
            case notify_value_changed: {
                // A Value change counts only for an instance that is currently live in this
                // subscription's tree; other parameters and dead instances are skipped.
                if (!notification_name(n) || std::strcmp(notification_name(n), "Value") != 0 || at >= t.size() ||
                    t[at] < 0)
                    break;
                notification_parameter_t* p = notification_getParameter(n, "newValue");
                char* v = p ? notification_parameter_value(p) : nullptr;
                if (v)
                    t[at] = std::strtoll(v, nullptr, 10);
                std::free(v);
                break;
            }
            default:
                break;
            }
        }
    };
    // READY, with the total and the number refused, is printed only after a done has come back for
    // every subscription.
    while (subs.dones < subs.total)
        subs.read(1000, take);
    std::printf("READY %zu %zu\n", subs.total, subs.refused);
    std::fflush(stdout);
    std::string text;
    // The file is checked about every 100 ms until its first line is non-empty, and notifications
    // keep being read in the meantime.
    while (text.empty()) {
        subs.read(100, take);
        std::ifstream in(treeFile);
        std::getline(in, text);
    }
    Tree want = treeOfText(text);
    auto ok = [&] {
        size_t k = 0;
        for (size_t i = 1; i < trees.size(); i++)
            k += sameTree(trees[i], want);
        return k;
    };
    double end = now() + wait;
    // Reading continues until every subscription's tree matches the wanted one or wait seconds
    // have passed; LAST reports how many matched out of the total.
    while (ok() < subs.total && now() < end)
        subs.read(100, take);
    std::printf("LAST %zu %zu\n", ok(), subs.total);
    return 0;
}

int shapeChanges(const std::string& tmpl, uint32_t first, int count, double seconds)
{
    BusClient client;
    if (!client.bus)
        return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    double end = now() + seconds;
    int adds = 0, sets = 0, failed = 0;
    // A request counts as failed when it is null, when the call fails, or when any reply item is
    // an error; run always destroys it.
    auto run = [&](request_t* req) {
        bool ok = req && client.call(req);
        for (reply_item_t* it = ok ? reply_firstItem(request_reply(req)) : nullptr; it; it = reply_nextItem(it))
            ok = ok && reply_item_type(it) != reply_type_error;
        if (req)
            request_destroy(req);
        failed += !ok;
    };
    // Instances as fast as they are answered.
    for (int k = 0; k < count && now() < end; k++, adds++)
        run(request_create_addInstance(tmpl.c_str(), first + uint32_t(k), nullptr, 0));
    // Then three parameters of each in turn per request.
    for (uint32_t v = 1; now() < end; v++) {
        // adds counts attempted adds, failed ones included, so sets also go to instances whose add
        // may have been refused.
        for (int k = 0; k < adds && now() < end; k++, sets++) {
            std::string path = tmpl + "." + std::to_string(first + uint32_t(k));
            request_t* req = request_create_setObject(path.c_str(), 0);
            variant_t value{};
            // Round v sets Value to v * 1000 + k, so round 2 of instance k = 3 gives 2003; Step is
            // v and Name is "round v".
            variant_setUInt32(&value, v * 1000 + uint32_t(k));
            request_addParameter(req, "Value", &value);
            variant_setUInt32(&value, v);
            request_addParameter(req, "Step", &value);
            variant_cleanup(&value);
            variant_setChar(&value, ("round " + std::to_string(v)).c_str());
            request_addParameter(req, "Name", &value);
            variant_cleanup(&value);
            run(req);
        }
    }
    // Prints the adds attempted, the sets attempted and the failures, counted together.
    std::printf("%d %d %d\n", adds, sets, failed);
    return 0;
}

int printTree(const std::string& tmpl, uint32_t first)
{
    BusClient client;
    if (!client.bus)
        return 1;
    // The whole tree below tmpl is fetched in one get; the Value of each instance from first on is
    // printed in the text format that shapeSubscribers reads back from its file.
    request_t* req = request_create_getObject(tmpl.c_str(), 0xFFFFFFFFu,
                                              request_get_parameters | request_get_instances | request_get_children);
    if (!client.call(req))
        return 1;
    Tree t;
    // The lambda receives itself as self so that it can recurse into children and instances.
    auto visit = [&](object_t* obj, auto& self) -> void {
        char* path = object_pathChar(obj, 0);
        uint32_t at = path ? indexBelow(path, tmpl) : 0;
        std::free(path);
        parameter_t* p = at >= first ? object_getParameter(obj, "Value") : nullptr;
        if (char* text = p ? variant_char(parameter_getValue(p)) : nullptr) {
            put(t, at, std::strtoll(text, nullptr, 10));
            std::free(text);
        }
        for (object_t* c = object_firstChild(obj); c; c = object_nextSibling(c))
            self(c, self);
        for (object_t* i = object_firstInstance(obj); i; i = object_nextInstance(i))
            self(i, self);
    };
    for (reply_item_t* it = reply_firstItem(request_reply(req)); it; it = reply_nextItem(it))
        if (reply_item_type(it) == reply_type_object)
            visit(reply_item_object(it), visit);
    // The request is destroyed only after the walk, since the objects visited come from its reply.
    request_destroy(req);
    std::printf("%s\n", treeText(t, first).c_str());
    return 0;
}

}  // namespace sysbus_bench
