// The frames of one read, each handed on as a message of its own: whatever
// a frame left in the message before it (what a layer above decoded of it,
// the request head its check kept) is gone when the next frame comes, in
// the message a read reuses and in one made for a large frame alike.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <dmbus/sl/connection.h>
#include <dmbus/sl/peer.h>
#include <dmbus/sl/protocol.h>

#include "body.h"
#include "link.h"
#include "message.h"

namespace wire = dmbus::wire;

namespace {

// What a layer above keeps of a frame it decoded: the frame's id.
struct Mark final : wire::Decoded {
    explicit Mark(uint32_t id) : id(id) {}
    uint32_t id;
};

// What one message showed when it was handed on.
struct Seen {
    int type = 0;
    uint32_t id = 0;
    bool decodedBefore = false;   // a decoded view was there already
    uint32_t headType = 0;        // the request head the message carried
    std::string headPath;         // its path, when the message is a request
    uint32_t keptHeadType = 0;    // the head of a message that takes it over
};

class Keeper final : public wire::Link {
public:
    Keeper(bool inPlace, bool decodes) : inPlace_(inPlace), decodes_(decodes) {}
    bool framesInPlace() const override { return inPlace_; }
    bool decodesBodies() const override { return decodes_; }
    bool opened(peer_info_t* peer) override
    {
        peers.push_back(peer);
        return true;
    }
    bool message(peer_info_t*, dmbus_message_t* msg) override
    {
        Seen s;
        s.type = dmbus_message_type(msg);
        s.id = dmbus_message_id(msg);
        s.decodedBefore = msg->decoded != nullptr;
        s.headType = msg->head.type;
        wire::RequestHead head;
        if (s.type == dmbus_msg_request && wire::requestHead(msg, head))
            s.headPath = std::string(head.path);
        // Decoded as a layer above decodes: the view stays with the message.
        msg->decoded = std::make_unique<Mark>(s.id);
        // An answer is kept past the call (as the router keeps one it
        // merges or holds): it takes the frame, and the head, over.
        if (s.type != dmbus_msg_request) {
            std::unique_ptr<dmbus_message_t> kept(wire::takeMessage(msg));
            if (!kept)
                return false;
            s.keptHeadType = kept->head.type;
        }
        seen.push_back(s);
        return true;
    }
    void closed(peer_info_t*) override {}

    std::vector<peer_info_t*> peers;
    std::vector<Seen> seen;

private:
    bool inPlace_, decodes_;
};

std::string requestFrame(uint32_t id, const std::string& path)
{
    wire::Writer w;
    w.arr(10);
    w.u(1);  // a get
    w.s(path);
    w.u(0);
    w.u(0);
    w.s("");
    w.s("");
    w.u(0);
    w.s("");
    w.s("");
    w.arr(0);
    wire::Header h;
    h.type = dmbus_msg_request;
    h.id = id;
    return std::string(w.finish(h));
}

// A reply of one error item whose text is `info`.
std::string replyFrame(uint32_t id, size_t infoBytes)
{
    wire::Writer w;
    w.u(0);
    wire::encodeErrorItem(w, 5, "failed", std::string(infoBytes, 'i'));
    wire::Header h;
    h.type = dmbus_msg_reply;
    h.id = id;
    return std::string(w.finish(h));
}

std::string emptyFrame(int type, uint32_t id)
{
    wire::Writer w;
    wire::Header h;
    h.type = uint8_t(type);
    h.id = id;
    return std::string(w.finish(h));
}

struct Bed {
    explicit Bed(bool inPlace, bool decodes) : link(inPlace, decodes) {}
    ~Bed()
    {
        if (fd >= 0)
            close(fd);
        llist_cleanup(&list);
        if (con)
            connection_destroy(con);
        unlink((dir + "/sock").c_str());
        rmdir(dir.c_str());
    }
    bool start()
    {
        con = connection_create();
        if (!con)
            return false;
        llist_initialize(&list);
        llist_append(&list, connection_getIterator(con));
        char tmpl[] = "/tmp/wire-frames-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir = tmpl;
        if (!link.attach(con) || !connection_listenOnIPC(con, (dir + "/sock").c_str()))
            return false;
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        (dir + "/sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
        return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               runUntil([&] { return link.peers.size() == 1; });
    }
    bool runUntil(const std::function<bool()>& cond)
    {
        for (int i = 0; i < 600 && !cond(); i++) {
            fd_set rd, wr;
            if (connection_waitForEvents_r(&list, 100, &rd, &wr) < 0)
                return false;
            connection_handleEvents_r(&list, &rd, &wr);
        }
        return cond();
    }

    Keeper link;
    connection_info_t* con = nullptr;
    llist_t list{};
    std::string dir;
    int fd = -1;
};

class LinkFrames : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(connection_initLibrary()); }
    void TearDown() override { connection_exitLibrary(); }
};

// Frames written in one go are read in one go: the frames after the first
// come in the same read, after a request that left its head and a view.
TEST_F(LinkFrames, NothingOfAFrameStaysForTheNextOfTheSameRead)
{
    const std::string path = "Example.Counter.1";
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        std::vector<std::string> paths;  // the request path each should show ("": none)
    };
    const Case cases[] = {
        {"a request, then a done", {requestFrame(1, path), emptyFrame(dmbus_msg_done, 2)}, {path, ""}},
        {"a request, then a reply", {requestFrame(1, path), replyFrame(2, 10)}, {path, ""}},
        {"a request, then a large reply", {requestFrame(1, path), replyFrame(2, 70 * 1024)}, {path, ""}},
        {"a request, then another", {requestFrame(1, path), requestFrame(2, "Other")}, {path, "Other"}},
        {"a request, a close, a request",
         {requestFrame(1, path), emptyFrame(dmbus_msg_close, 2), requestFrame(3, "B")},
         {path, "", "B"}},
    };
    for (bool inPlace : {true, false}) {
        for (bool decodes : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (inPlace ? ", in place" : ", copied") +
                             (decodes ? ", decoded above" : ", checked by the link"));
                Bed bed(inPlace, decodes);
                ASSERT_TRUE(bed.start());
                std::string all;
                for (const std::string& f : c.frames)
                    all += f;
                ASSERT_EQ(send(bed.fd, all.data(), all.size(), MSG_NOSIGNAL), ssize_t(all.size()));
                ASSERT_TRUE(bed.runUntil([&] { return bed.link.seen.size() == c.frames.size(); }));
                for (size_t i = 0; i < c.frames.size(); i++) {
                    const Seen& s = bed.link.seen[i];
                    SCOPED_TRACE("frame " + std::to_string(i + 1));
                    EXPECT_EQ(s.id, i + 1);
                    EXPECT_FALSE(s.decodedBefore);
                    EXPECT_EQ(s.headPath, c.paths[i]);
                    if (s.type != dmbus_msg_request) {
                        // Type 0: no head kept, no views into another frame.
                        EXPECT_EQ(s.headType, 0u);
                        EXPECT_EQ(s.keptHeadType, 0u);
                    }
                }
            }
        }
    }
}

}  // namespace
