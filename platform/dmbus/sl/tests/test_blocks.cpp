// Large messages on protocol peers: room made for them, taken out of the
// input buffer whole, written from a block of their own; the bytes stay
// right and in order whatever path they take.
#include "sl_fixture.h"

#include <cstring>
#include <vector>

namespace {

// Messages are a 4-byte length (big endian, the whole message) and bytes.
struct block_log {
    std::vector<std::string> messages;
    std::vector<size_t> held;   // connection_bufferedBytes seen while a message was under way
    connection_info_t* con = nullptr;
};
block_log B;

size_t length_of(const char* p)
{
    auto* u = reinterpret_cast<const unsigned char*>(p);
    return size_t(u[0]) << 24 | size_t(u[1]) << 16 | size_t(u[2]) << 8 | u[3];
}

bool b_readable(peer_info_t* p, void*)
{
    for (;;) {
        size_t len = 0;
        const char* data = static_cast<const char*>(peer_inputData(p, &len));
        if (len < 4)
            return true;
        size_t total = length_of(data);
        if (len < total) {
            if (!peer_reserveInput(p, total))
                return true;
            B.held.push_back(connection_bufferedBytes(B.con));
            return true;
        }
        size_t cap = 0, off = 0;
        char* block = static_cast<char*>(peer_takeInput(p, total, &cap, &off));
        if (!block)
            return false;
        EXPECT_LE(off + total, cap);
        B.messages.emplace_back(block + off + 4, total - 4);
        connection_giveBlock(block, cap);
    }
}

bool b_accepted(peer_info_t*, void*) { return true; }

const connection_protocol_t ops = {b_accepted, b_accepted, b_readable, nullptr, nullptr, nullptr};

std::string message(const std::string& body)
{
    size_t total = body.size() + 4;
    std::string m{char(total >> 24), char(total >> 16), char(total >> 8), char(total)};
    return m + body;
}

std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + i % 23);
    return s;
}

// Everything the far end has now.
std::string drain(int fd)
{
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return got;
        got.append(buf, size_t(n));
    }
}

} // namespace

class BlockTest : public LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        B = block_log{};
        B.con = con;
        ASSERT_TRUE(connection_setProtocol(con, &ops, nullptr));
        peer = client_peer(con, path("far"), &far);
        ASSERT_NE(peer, nullptr);
        ASSERT_GE(far, 0);
    }
    void TearDown() override
    {
        close(far);
        LoopTest::TearDown();
    }
    peer_info_t* peer = nullptr;
    int far = -1;
};

TEST_F(BlockTest, LargeAndSmallMessagesArriveWholeAndInOrder)
{
    // A large one with small ones around it, sent in one stream while the
    // loop reads it in pieces.
    std::vector<std::string> bodies = {"first", pattern(1 << 20, 'a'), "after", pattern(200 * 1024, 'k'), "last"};
    std::string stream;
    for (const std::string& b : bodies)
        stream += message(b);
    int flags = fcntl(far, F_GETFL);
    fcntl(far, F_SETFL, flags | O_NONBLOCK);
    size_t sent = 0;
    ASSERT_TRUE(run_until(
        [&] {
            while (sent < stream.size()) {
                ssize_t n = write(far, stream.data() + sent, stream.size() - sent);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
            return B.messages.size() == bodies.size();
        },
        5000));
    EXPECT_EQ(B.messages, bodies);
    // The room made for a large message counted while it was under way,
    // and nothing is held once all were taken.
    ASSERT_FALSE(B.held.empty());
    EXPECT_GE(*std::max_element(B.held.begin(), B.held.end()), size_t(1 << 20));
    EXPECT_EQ(connection_bufferedBytes(con), 0u);
}

TEST_F(BlockTest, RoomIsMadeOnlyWhereTheBudgetHasIt)
{
    ASSERT_TRUE(connection_setBufferBudget(con, 512 * 1024));
    std::string big = message(pattern(1 << 20, 'x'));
    write_all(far, big.substr(0, 1000));
    ASSERT_TRUE(run_until([] { return !B.held.empty(); }));
    // A megabyte announced does not count against a half-megabyte budget
    // before it came; the thousand bytes that did are held.
    EXPECT_EQ(B.held.back(), 1000u);
    EXPECT_EQ(peer_type(peer), peer_type_connection);
}

TEST_F(BlockTest, WrittenBlocksGoOutWholeAfterWhatWasQueuedBefore)
{
    std::string small = "queued first;";
    ASSERT_TRUE(peer_write(peer, small.data(), small.size()));
    std::string large = pattern(3 << 19, 'q');
    size_t cap = 0;
    char* block = static_cast<char*>(connection_takeBlock(large.size() + 16, &cap));
    ASSERT_NE(block, nullptr);
    ASSERT_GE(cap, large.size() + 16);
    std::memcpy(block + 16, large.data(), large.size());
    ASSERT_TRUE(peer_writeBlock(peer, block, cap, 16, large.size()));
    // An empty queue takes the next large block over as it is.
    block = static_cast<char*>(connection_takeBlock(large.size(), &cap));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, large.data(), large.size());
    std::string got;
    ASSERT_TRUE(run_until([&] {
        got += drain(far);
        return peer_outputPending(peer) == 0;
    }));
    ASSERT_TRUE(peer_writeBlock(peer, block, cap, 0, large.size()));
    std::string expect = small + large + large;
    ASSERT_TRUE(run_until([&] {
        got += drain(far);
        return got.size() >= expect.size();
    }));
    EXPECT_TRUE(got == expect);
}

TEST_F(BlockTest, BadBlockArgumentsAreRefusedAndTheBlockTaken)
{
    size_t cap = 0;
    char* block = static_cast<char*>(connection_takeBlock(100, &cap));
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(peer_writeBlock(peer, block, cap, cap, 1));   // past the block: freed, not queued
    EXPECT_EQ(peer_outputPending(peer), 0u);
    size_t off = 0;
    EXPECT_EQ(peer_takeInput(peer, 1, &cap, &off), nullptr);  // nothing buffered
    EXPECT_EQ(connection_takeBlock(10, nullptr), nullptr);
}

// Small blocks wait on a short list per size class (64, 128, ... 4096
// bytes) for the next one: the last given back is the first taken, and
// past the bound they go back to the heap. Their capacity is the size asked
// for, as the buffer budget counts it.
TEST(SmallBlocks, ReusedLastInFirstOutUpToTheirBound)
{
    const size_t sizes[] = {1, 64, 65, 100, 4096};
    const size_t again[] = {60, 2, 128, 70, 2049};  // the same class
    for (size_t i = 0; i < std::size(sizes); i++) {
        size_t cap = 0;
        void* b = connection_takeBlock(sizes[i], &cap);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(cap, sizes[i]);
        std::memset(b, 'x', cap);
        connection_giveBlock(b, cap);
        void* c = connection_takeBlock(again[i], &cap);
        EXPECT_EQ(c, b) << sizes[i];
        EXPECT_EQ(cap, again[i]);
        std::memset(c, 'y', cap);
        connection_giveBlock(c, cap);
    }
    // Whatever waits now is taken first, so that the list starts empty.
    constexpr size_t keep = 8;
    std::vector<void*> before, given;
    size_t cap = 0;
    for (size_t i = 0; i < keep; i++)
        before.push_back(connection_takeBlock(200, &cap));
    for (size_t i = 0; i < keep + 1; i++)
        given.push_back(connection_takeBlock(200, &cap));
    for (void* b : given)
        connection_giveBlock(b, 200);
    for (size_t i = 0; i < keep; i++) {
        void* b = connection_takeBlock(256, &cap);
        EXPECT_EQ(b, given[keep - 1 - i]) << i;
        std::memset(b, 'z', 256);
        given[keep - 1 - i] = b;
    }
    for (size_t i = 0; i < keep; i++)
        connection_giveBlock(given[i], 256);
    for (void* b : before)
        connection_giveBlock(b, 200);
    // A larger block is the heap's as before.
    void* large = connection_takeBlock(5000, &cap);
    ASSERT_NE(large, nullptr);
    EXPECT_GE(cap, 5000u);
    connection_giveBlock(large, cap);
}
