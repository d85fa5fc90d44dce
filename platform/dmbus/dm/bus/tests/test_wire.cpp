// The wire: every variant type across the bus, malformed frames refused,
// and a malformed frame closing its own peer only.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

#include "bus_fixture.h"
#include "frame_bytes.h"

using namespace bustest;
using namespace wiretest;

namespace {

// ---- variants across the bus ----------------------------------------------------

argument_value_list_t g_got;

bool captureSet(peer_info_t*, datamodel_t*, request_t* req)
{
    while (argument_value_t* a = argument_valueTakeArgumentFirst(request_parameterList(req)))
        argument_valueAppend(&g_got, a);
    return true;
}

std::string text(const variant_t* v)
{
    char* t = variant_char(v);
    std::string s = t ? t : "<none>";
    free(t);
    return s;
}

std::string describe(const variant_t* v);

std::string describeList(const variant_list_t* list)
{
    std::string s = "[";
    for (auto* it = variant_list_first(list); it; it = variant_list_iterator_next(it))
        s += describe(&it->data) + ",";
    return s + "]";
}

// Type and value, containers walked.
std::string describe(const variant_t* v)
{
    std::string s = std::to_string(variant_type(v)) + ":";
    switch (variant_type(v)) {
    case variant_type_array:
        return s + describeList(variant_da_list(v));
    case variant_type_map: {
        s += "{";
        for (auto* it = variant_map_first(variant_da_map(v)); it; it = variant_map_iterator_next(it))
            s += std::string(variant_map_iterator_key(it)) + "=" + describe(variant_map_iterator_data(it)) + ",";
        return s + "}";
    }
    case variant_type_byte_array: {
        size_t n = 0;
        const auto* b = static_cast<const unsigned char*>(variant_da_byteArray(v, &n));
        for (size_t k = 0; k < n; k++)
            s += std::to_string(b[k]) + ".";
        return s;
    }
    case variant_type_file_descriptor:
        return s + std::to_string(variant_fd(v));
    case variant_type_unknown:
        return s;
    default:
        return s + text(v);
    }
}

// One value of every variant type (its index), with what the other side
// should see of each: references arrive as their targets, descriptors as
// the type alone.
struct EveryType {
    std::vector<variant_t> values = std::vector<variant_t>(20);
    std::vector<std::string> expected;
    variant_t target{};
    variant_list_t list;
    variant_map_t map;

    EveryType()
    {
        for (auto& v : values)
            variant_initialize(&v, variant_type_unknown);
        variant_setChar(&values[1], "h\xc3\xa9llo");
        variant_setInt8(&values[2], -5);
        variant_setInt16(&values[3], -300);
        variant_setInt32(&values[4], -70000);
        variant_setInt64(&values[5], -5000000000000LL);
        variant_setUInt8(&values[6], 200);
        variant_setUInt16(&values[7], 60000);
        variant_setUInt32(&values[8], 4000000000u);
        variant_setUInt64(&values[9], 18000000000000000000ull);
        variant_setBool(&values[10], true);
        variant_setDouble(&values[11], 3.25);
        struct tm tm {};
        tm.tm_year = 124;
        tm.tm_mon = 1;
        tm.tm_mday = 29;
        tm.tm_hour = 12;
        variant_setDateTime(&values[12], &tm);
        variant_list_initialize(&list);
        variant_list_addInt32(&list, 1);
        variant_list_addChar(&list, "a");
        variant_setListCopy(&values[13], &list);
        variant_map_initialize(&map);
        variant_map_addInt32(&map, "k", 1);
        variant_map_addInt32(&map, "k", 2);  // a repeated key stays two items
        variant_setMapCopy(&values[14], &map);
        variant_setInt32(&target, 7);
        variant_setReference(&values[15], &target);
        variant_setArrayReference(&values[16], &list);
        variant_setMapReference(&values[17], &map);
        variant_setFd(&values[18], 0);
        const unsigned char bytes[] = {1, 0, 255};
        variant_setByteArray(&values[19], bytes, sizeof bytes);
        for (int t = 0; t < 20; t++) {
            if (t == 15)
                expected.push_back(describe(&target));
            else if (t == 16 || t == 17)
                expected.push_back(describe(t == 16 ? &values[13] : &values[14]));
            else if (t == 18)
                expected.push_back("18:-1");
            else
                expected.push_back(describe(&values[t]));
        }
    }
    ~EveryType()
    {
        for (auto& v : values)
            variant_cleanup(&v);
        variant_cleanup(&target);
        variant_list_cleanup(&list);
        variant_map_cleanup(&map);
    }
};

TEST(Wire, EveryVariantTypeCrossesTheBus)
{
    Pair p(false);
    llist_initialize(&g_got);
    dmbus_getRequestHandlers(p.server)->setObject = captureSet;

    EveryType every;
    std::vector<variant_t>& values = every.values;
    const std::vector<std::string>& expected = every.expected;
    request_t* req = request_create_setObject("X", 0);
    for (int t = 0; t < 20; t++) {
        ASSERT_EQ(variant_type(&values[t]), t);
        request_addParameter(req, ("p" + std::to_string(t)).c_str(), &values[t]);
    }
    Seen seen;
    ASSERT_TRUE(p.run(req, seen));
    request_destroy(req);

    std::vector<std::string> got;
    for (auto* a = argument_valueFirstArgument(&g_got); a; a = argument_valueNextArgument(a))
        got.push_back(describe(argument_value(a)));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(expected[14], "14:{k=4:1,k=4:2,}");

    argument_valueClear(&g_got);
}

// Served parameter values of every type, as read handlers give them (so
// references and descriptors too), reach the client as a get's object.
EveryType* g_every = nullptr;

bool readEvery(parameter_t* param, variant_t* value)
{
    int t = std::atoi(parameter_name(param) + 1);
    variant_t* v = &g_every->values[size_t(t)];
    switch (variant_type(v)) {
    case variant_type_reference:
        return variant_setReference(value, &g_every->target);
    case variant_type_array_reference:
        return variant_setArrayReference(value, &g_every->list);
    case variant_type_map_reference:
        return variant_setMapReference(value, &g_every->map);
    default:
        return variant_copy(value, v);
    }
}

TEST(Wire, EveryVariantTypeCrossesTheBusAsAParameterValue)
{
    Pair p(false);
    EveryType every;
    g_every = &every;
    datamodel_t* dm = dmbus_datamodel(p.server);
    object_aclSet(datamodel_root(dm), ACL_EVERYBODY, acl_read | acl_read_value);
    object_t* x = object_addObject(datamodel_root(dm), "X", 0);
    for (int t = 0; t < 20; t++) {
        parameter_t* param = object_addParameter(x, ("p" + std::to_string(t)).c_str(), parameter_type_unknown, 0);
        ASSERT_NE(param, nullptr);
        parameter_setReadHandler(param, readEvery);
    }

    struct Capture {
        bool done = false;
        std::vector<std::string> got;
    } cap;
    request_t* req = request_create_getObject("X", 0, request_get_parameters);
    request_setData(req, &cap);
    request_setDoneHandler(req, [](request_t* r, dmbus_t*, peer_info_t*, void* d) {
        auto* c = static_cast<Capture*>(d);
        object_t* o = reply_item_object(reply_firstItem(request_reply(r)));
        for (int t = 0; t < 20; t++)
            c->got.push_back(describe(object_parameterValue(o, ("p" + std::to_string(t)).c_str())));
        c->done = true;
        return true;
    });
    ASSERT_TRUE(dmbus_sendRequest(p.client, p.toServer, req));
    ASSERT_TRUE(p.loop.until([&] { return cap.done; }));
    request_destroy(req);
    g_every = nullptr;
    EXPECT_EQ(cap.got, every.expected);
}

// The fuzzer's seeds are frames the decoder takes whole, every item decoded.
TEST(Wire, SeedFramesDecode)
{
    // From the source tree the test runner names: __FILE__ may be relative
    // to the build directory (a compiler cache's base directory), not to
    // where the test runs.
    const char* src = std::getenv("GW_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::string dir = std::string(src) + "/platform/dmbus/dm/bus/fuzz/corpus/";
    for (const char* name : {"req", "rep", "note", "multi"}) {
        FILE* f = fopen((dir + name).c_str(), "rb");
        ASSERT_NE(f, nullptr) << name;
        Bytes b(4096);
        b.resize(fread(b.data(), 1, b.size(), f));
        fclose(f);
        size_t off = 0;
        int frames = 0;
        while (off < b.size()) {
            dmbus_message_t* msg = nullptr;
            long n = dmbus_message_parse(b.data() + off, b.size() - off, &msg);
            ASSERT_GT(n, 0) << name;
            off += size_t(n);
            frames++;
            if (dmbus_message_type(msg) == dmbus_msg_reply) {
                reply_t* r = dmbus_message_reply(msg);
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(reply_itemCount(r), 4u);
                object_t* o = reply_item_object(reply_firstItem(r));
                char* path = object_pathChar(o, 1);
                EXPECT_STREQ(path, "Device.User");
                free(path);
                EXPECT_EQ(object_instanceCount(o), 1u);
            }
            if (dmbus_message_type(msg) == dmbus_msg_request) {
                EXPECT_STREQ(request_functionName(dmbus_message_request(msg)), "echo");
            }
            dmbus_message_destroy(msg);
        }
        EXPECT_EQ(frames, std::string(name) == "multi" ? 3 : 1);
    }
}

// ---- a malformed frame ends its peer, and nothing else -------------------------------

// A non-blocking socket connected to path (-1 when it could not connect).
int rawPeer(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

TEST(Wire, MalformedFrameClosesOnlyThatPeer)
{
    Pair p;
    int fd = rawPeer(p.path);
    ASSERT_GE(fd, 0);
    Bytes bad = frame(1, {0xdd, 0xff, 0xff, 0xff, 0xff});
    ASSERT_EQ(write(fd, bad.data(), bad.size()), ssize_t(bad.size()));

    bool closed = false;
    ASSERT_TRUE(p.loop.until([&] {
        char c;
        ssize_t n = read(fd, &c, 1);
        closed = n == 0;
        return closed;
    }));
    close(fd);

    Seen seen;
    request_t* req = request_create_getObject("Device", 0, 0);
    ASSERT_TRUE(p.run(req, seen));
    request_destroy(req);
    EXPECT_EQ(seen.paths, std::vector<std::string>{"Device"});
}

// A reply that passes the frame check but whose object declares an int32
// parameter with a text value (found by the fuzzer): it cannot be decoded,
// so the client ends that peer like one that sent a malformed frame, and
// the request pending on it is cancelled.
const Bytes undecodableReply{
    0x00, 0x00, 0x00, 0xd5, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x92, 0x01, 0x9a, 0xa4, 0x55, 0x73, 0x65, 0x72, 0xa0, 0x00, 0x02,
    0x02, 0x91, 0x94, 0xa6, 0x44, 0x65, 0x76, 0x69, 0x63, 0x65, 0xa0, 0x00, 0x00, 0x91, 0x95, 0xa8,
    0x55, 0x73, 0x65, 0x72, 0x4e, 0x61, 0x6d, 0x65, 0x04, 0x00, 0x02, 0x92, 0x01, 0xd9, 0x00, 0x91,
    0x93, 0xa1, 0x66, 0x01, 0x91, 0x93, 0xa1, 0x61, 0x01, 0x00, 0x90, 0x91, 0x9a, 0xa1, 0x31, 0xa5,
    0x61, 0x6c, 0x69, 0x63, 0x65, 0x01, 0xcf, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02,
    0x90, 0x91, 0x95, 0xa8, 0x55, 0x2f, 0x65, 0x72, 0x4e, 0x61, 0x6d, 0x65, 0x01, 0x00, 0x02, 0x92,
    0x01, 0xa1, 0x41, 0x90, 0x90, 0x90, 0x94, 0x03, 0x05, 0xa1, 0x64, 0xa1, 0x69, 0x93, 0x04, 0x92,
    0x0d, 0x98, 0x92, 0x01, 0xa1, 0x61, 0x92, 0x04, 0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xfd, 0x92, 0x0e, 0x91, 0x92, 0xa1, 0x6b, 0x92, 0x0a, 0xc3, 0x92, 0x13, 0xc4, 0x02, 0x00, 0xcc,
    0x92, 0x0b, 0xcb, 0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x92, 0x0c, 0x63, 0x92, 0x12,
    0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x91, 0x00, 0x91, 0x92, 0xa1, 0x6f, 0x92,
    0x08, 0x03, 0x92, 0x02, 0x94, 0x01, 0xa1, 0x6e, 0xa1, 0x70, 0x91, 0x92, 0xa8, 0x6f, 0x6c, 0x64,
    0x56, 0x61, 0x6c, 0x75, 0x65, 0x92, 0x01, 0xa1, 0x61,
};

// A client context whose server is a raw socket the test writes frames
// into: a get of Device is sent and its header read, so that a reply can
// carry its id.
struct RawServer {
    std::string dir = bustest::tempDir();
    std::string path = dir + "/raw";
    int lfd = -1, fd = -1;
    dmbus_t* client = nullptr;
    bustest::Loop loop;
    Seen seen;
    request_t* req = nullptr;
    Bytes head = Bytes(DMBUS_WIRE_HEADER_SIZE);

    void open()
    {
        lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(lfd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(lfd, 1), 0);

        client = dmbus_create("client", 0, nullptr);
        loop.add(client);
        peer_info_t* server = connection_connectToIPC(dmbus_connection(client), path.c_str());
        ASSERT_NE(server, nullptr);
        fd = accept(lfd, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);

        req = request_create_getObject("Device", 0, 0);
        seen.attachAll(req);
        ASSERT_TRUE(dmbus_sendRequest(client, server, req));
        bool gotHeader = false;  // until() asks again at the end: read once only
        ASSERT_TRUE(loop.until([&] {
            if (!gotHeader)
                gotHeader = read(fd, head.data(), head.size()) == ssize_t(head.size());
            return gotHeader;
        }));
    }
    // The frame under the request's id.
    Bytes answer(Bytes f) const
    {
        std::copy(head.begin() + 8, head.begin() + 12, f.begin() + 8);
        return f;
    }
    // Whether the client ended the connection.
    bool ended()
    {
        bool end = false;
        return loop.until([&] {
            char c[256];
            if (!end)
                end = read(fd, c, sizeof c) == 0;
            return end;
        });
    }
    ~RawServer()
    {
        if (req)
            request_destroy(req);
        if (fd >= 0)
            close(fd);
        if (lfd >= 0)
            close(lfd);
        if (client)
            dmbus_destroy(client);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

TEST(Wire, ReplyThatDoesNotDecodeEndsThePeerAndCancelsTheRequest)
{
    RawServer s;
    ASSERT_NO_FATAL_FAILURE(s.open());
    Bytes bad = s.answer(undecodableReply);
    ASSERT_EQ(write(s.fd, bad.data(), bad.size()), ssize_t(bad.size()));
    EXPECT_TRUE(s.loop.until([&] { return s.seen.cancels > 0; }));
    EXPECT_EQ(s.seen.replies, 0);
    EXPECT_TRUE(s.ended());
}

// The link leaves the bodies of requests and replies to the context, which
// checks them as it decodes them: a body the full frame check refuses ends
// its peer all the same, whether the context decodes it (a request to
// serve, a reply to a pending request) or only checks it (a late reply).
TEST(Wire, BodiesLeftToTheDecoderAreRefusedAsBefore)
{
    // [type 1, path "Device", depth, attrs, "", "", index, "", "", params]
    const Bytes get{0x9a, 0x01, 0xa6, 'D', 'e', 'v', 'i', 'c', 'e', 0x00, 0x00, 0xa0, 0xa0, 0x00, 0xa0, 0xa0, 0x90};
    Bytes trailing = get;
    trailing.push_back(0xc0);
    Bytes badType = get;
    badType[1] = 0x09;
    Bytes cut(get.begin(), get.end() - 1);
    Bytes nulInPath = get;
    nulInPath[4] = 0x00;
    // Reply bodies: error code 0, then items.
    const Bytes emptyReply{0x00};
    const Bytes errorItem{0x00, 0x94, 0x03, 0x05, 0xa1, 'd', 0xa1, 'i'};
    Bytes itemCut(errorItem.begin(), errorItem.end() - 1);
    Bytes itemTrailing = errorItem;
    itemTrailing.push_back(0x05);
    const Bytes unknownItem{0x00, 0x92, 0x09, 0xc0};
    const Bytes noCode{0xa1, 'x'};

    struct Case {
        const char* what;
        uint8_t type;
        Bytes body;
        bool refused;
    };
    const Case requests[] = {
        {"a whole get", 1, get, false},
        {"a get with a byte after it", 1, trailing, true},
        {"a request of no known type", 1, badType, true},
        {"a get cut short", 1, cut, true},
        {"a NUL in the path", 1, nulInPath, true},
    };
    for (const Case& c : requests) {
        SCOPED_TRACE(c.what);
        Pair p;
        int fd = rawPeer(p.path);
        ASSERT_GE(fd, 0);
        Bytes f = frame(c.type, c.body);
        ASSERT_EQ(write(fd, f.data(), f.size()), ssize_t(f.size()));
        // Refused: the peer is closed with nothing sent. Taken: its answer comes.
        std::string got;
        bool closed = false;
        ASSERT_TRUE(p.loop.until([&] {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, size_t(n));
            closed = n == 0;
            return closed || got.size() >= 2 * DMBUS_WIRE_HEADER_SIZE;
        }));
        EXPECT_EQ(closed, c.refused);
        EXPECT_EQ(got.empty(), c.refused);
        close(fd);
    }

    const Case replies[] = {
        {"an empty reply", 2, emptyReply, false},
        {"an error item", 2, errorItem, false},
        {"an error item cut short", 2, itemCut, true},
        {"an error item with a byte after it", 2, itemTrailing, true},
        {"an item of no known type", 2, unknownItem, true},
        {"a reply without its error code", 2, noCode, true},
    };
    for (bool late : {false, true}) {
        for (const Case& c : replies) {
            SCOPED_TRACE(std::string(c.what) + (late ? ", late" : ", pending"));
            RawServer s;
            ASSERT_NO_FATAL_FAILURE(s.open());
            Bytes f = frame(c.type, c.body);
            if (!late)
                f = s.answer(f);
            // Then a done for the request, so that a peer that stays ends it.
            Bytes done = s.answer(frame(3, {}));
            f.insert(f.end(), done.begin(), done.end());
            ASSERT_EQ(write(s.fd, f.data(), f.size()), ssize_t(f.size()));
            ASSERT_TRUE(s.loop.until([&] { return s.seen.cancels > 0 || s.seen.dones > 0; }));
            EXPECT_EQ(s.seen.cancels > 0, c.refused);
            EXPECT_EQ(s.seen.dones > 0, !c.refused);
            if (c.refused) {
                EXPECT_TRUE(s.ended());
            }
        }
    }
}

}  // namespace
