// The JFFS2 reader against images placed node by node.
#include "gw_read_jffs2.h"
#include "jffs2_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using gw::test::Jffs2Writer;
using Bytes = std::vector<uint8_t>;

namespace {

// Block size handed to every Jffs2Writer in these tests, 0x4000 = 16384 bytes; next_block() and
// the block-end cases are laid out against it.
constexpr uint32_t kPeb = 0x4000;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Same seed, same bytes on every run, since std::mt19937 is fully specified by the standard;
// distinct seeds per file make a mix-up between two files show as a mismatch.
Bytes pattern(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// Reads `name` through the memory source; returns the bytes copied.
Bytes read(const Bytes& img, const char* name, uint32_t bufsize = 8192, int* result = nullptr,
           uint32_t* size = nullptr)
{
    // The memory source reads straight from the image vector, so the image must outlive the call.
    GW_Read_Jffs2_Data_Mitf_Ctx ctx{img.data(), uint32_t(img.size()), nullptr};
    // Sixteen 0xA5 guard bytes follow the caller's size; the loop below fails the test if the
    // reader touched any of them.
    Bytes buf(bufsize + 16, 0xA5); // guard bytes behind the caller's size
    int n = read_jffs2_file(&gw_read_jffs2_data_mitf, &ctx, name, buf.data(), bufsize, size);
    for (size_t i = bufsize; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], 0xA5) << "written past the buffer at " << i;
    if (result)
        *result = n;
    // Every read through this helper expects a non-negative result, including reads that find
    // nothing (0); the resize clamps at 0 so a negative result cannot turn into a huge size.
    EXPECT_GE(n, 0);
    // The vector is cut to exactly what the reader reported, so a 9000-byte file read into 2049
    // bytes returns 2049 bytes.
    buf.resize(size_t(std::max(n, 0)));
    return buf;
}

TEST(Jffs2Reader, ReadsWholeFileAndCutsAtTheBuffer)
{
    Jffs2Writer w(kPeb);
    Bytes sig = pattern(2048, 1), big = pattern(9000, 2);
    w.file(2, "gw.sig", sig);
    w.file(3, "big", big);
    Bytes img = w.image();
    uint32_t size = 0;
    // The buffer is one byte larger than the 2048-byte file, so a copy that stops at the file end
    // is told apart from one that stops at the buffer.
    EXPECT_EQ(read(img, "gw.sig", 2049, nullptr, &size), sig);
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(read(img, "/gw.sig", 2049), sig);
    EXPECT_EQ(read(img, "big", 20000), big);
    // An oversized file fills the buffer exactly and reports its real size.
    Bytes cut = read(img, "big", 2049, nullptr, &size);
    EXPECT_EQ(cut, Bytes(big.begin(), big.begin() + 2049));
    EXPECT_EQ(size, 9000u);
}

TEST(Jffs2Reader, MissingFileLeavesBufferAlone)
{
    Jffs2Writer w(kPeb);
    w.file(2, "gw.hdr", pattern(1024, 3));
    Bytes img = w.image();
    // Prefixes, extensions, the empty name, the root and a path through a regular file must all
    // miss: result 0 and every 0x5A byte untouched.
    for (const char* name : {"gw.sig", "gw.hd", "gw.hdr2", "", "/", "gw.hdr/x"}) {
        GW_Read_Jffs2_Data_Mitf_Ctx ctx{img.data(), uint32_t(img.size()), nullptr};
        Bytes buf(64, 0x5A);
        EXPECT_EQ(read_jffs2_file(&gw_read_jffs2_data_mitf, &ctx, name, buf.data(), 64, nullptr), 0)
            << name;
        EXPECT_EQ(buf, Bytes(64, 0x5A)) << name;
    }
}

TEST(Jffs2Reader, RefusesNullArguments)
{
    Bytes img = Jffs2Writer(kPeb).image();
    GW_Read_Jffs2_Data_Mitf_Ctx ctx{img.data(), uint32_t(img.size()), nullptr};
    uint8_t buf[4];
    // Each call nulls exactly one of source, name, buffer or context; the buffer case passes a
    // non-zero size, so it cannot count as the size-only query.
    EXPECT_EQ(read_jffs2_file(nullptr, &ctx, "a", buf, 4, nullptr), 0);
    EXPECT_EQ(read_jffs2_file(&gw_read_jffs2_data_mitf, &ctx, nullptr, buf, 4, nullptr), 0);
    EXPECT_EQ(read_jffs2_file(&gw_read_jffs2_data_mitf, &ctx, "a", nullptr, 4, nullptr), 0);
    EXPECT_EQ(read_jffs2_file(&gw_read_jffs2_data_mitf, nullptr, "a", buf, 4, nullptr), 0);
}

// A buffer of size 0 (with or without a pointer) copies nothing and still
// tells the file's size.
TEST(Jffs2Reader, EmptyBufferTellsTheSizeOnly)
{
    Jffs2Writer w(kPeb);
    w.file(2, "gw.sig", pattern(2048, 4));
    Bytes img = w.image();
    uint8_t byte = 0x5A;
    // A real pointer and nullptr, both with size 0, must give the same answer.
    for (uint8_t* buf : {&byte, static_cast<uint8_t*>(nullptr)}) {
        GW_Read_Jffs2_Data_Mitf_Ctx ctx{img.data(), uint32_t(img.size()), nullptr};
        uint32_t size = 0;
        EXPECT_EQ(read_jffs2_file(&gw_read_jffs2_data_mitf, &ctx, "gw.sig", buf, 0, &size), 0);
        EXPECT_EQ(size, 2048u);
    }
    // The byte stays 0x5A, so a zero-size buffer is never written even when the pointer is valid.
    EXPECT_EQ(byte, 0x5A);
}

TEST(Jffs2Reader, HighestVersionOfEachByteWins)
{
    Jffs2Writer w(kPeb);
    w.dirent(1, 2, 0, "f");
    w.data(2, 1, 0, Bytes(40, 'A'), 40);
    w.data(2, 3, 10, Bytes(10, 'B'), 40);
    w.next_block(); // versions apply regardless of where the nodes lie
    w.data(2, 2, 15, Bytes(15, 'C'), 40);
    // Trace: version 1 fills 0..39 with A; version 3 puts B at 10..19; version 2 covers 15..29
    // with C but loses 15..19 to version 3, so C shows only at 20..29 and 30..39 keep A.
    std::string want = std::string(10, 'A') + std::string(10, 'B') + std::string(10, 'C') +
                       std::string(10, 'A');
    EXPECT_EQ(read(w.image(), "f"), text(want));
}

TEST(Jffs2Reader, NewestNodeSetsTheSizeAndHolesReadAsZero)
{
    Jffs2Writer w(kPeb);
    w.dirent(1, 2, 0, "f");
    w.data(2, 1, 0, text("abcdef"), 6);
    // Bytes 6..9 were never written and must read as zero; the newest node's 12 becomes the file
    // size.
    w.data(2, 2, 10, text("xy"), 12); // grows the file with a hole
    // The explicit length keeps the four NULs that a C-string constructor would stop at.
    EXPECT_EQ(read(w.image(), "f"), text(std::string("abcdef\0\0\0\0xy", 12)));
    // A newer node with no data and size 4 cuts the 12-byte file down to its first four bytes.
    w.inode(2, 3, 0, 0, 4, 0, {}); // truncates to 4
    EXPECT_EQ(read(w.image(), "f"), text("abcd"));
}

TEST(Jffs2Reader, NewestDirentDecidesTheName)
{
    Jffs2Writer w(kPeb);
    w.file(2, "gw.hdr", text("old"));
    w.file(3, "other", text("new"));
    // The higher version rebinds the name to inode 3, so the old content is no longer reachable.
    w.dirent(1, 3, 5, "gw.hdr"); // renamed over
    EXPECT_EQ(read(w.image(), "gw.hdr"), text("new"));
    // A dirent pointing to inode 0 removes the name, while inode 3 stays reachable as "other".
    w.dirent(1, 0, 6, "gw.hdr"); // then deleted
    EXPECT_EQ(read(w.image(), "gw.hdr"), Bytes());
    EXPECT_EQ(read(w.image(), "other"), text("new"));
}

TEST(Jffs2Reader, OnlyEntriesOfTheRightDirectoryCount)
{
    Jffs2Writer w(kPeb);
    w.dirent(1, 5, 0, "etc", 4 /* DT_DIR */);
    w.dirent(5, 6, 0, "gw.hdr");
    w.data(6, 1, 0, text("nested"), 6);
    Bytes img = w.image();
    // The entry lives in directory 5, so the root lookup must not see it; only a path through
    // "etc" reaches it, and doubled or leading slashes are skipped.
    EXPECT_EQ(read(img, "gw.hdr"), Bytes());
    EXPECT_EQ(read(img, "etc/gw.hdr"), text("nested"));
    EXPECT_EQ(read(img, "/etc//gw.hdr"), text("nested"));
}

struct DamageCase {
    const char* what;
    // Three flags, paired in the table below with header, node and name-or-data CRC.
    Jffs2Writer::Damage damage;
    bool on_dirent;
};

TEST(Jffs2Reader, DamagedNodesAreIgnored)
{
    const DamageCase cases[] = {
        {"dirent header crc", {true, false, false}, true},
        {"dirent node crc", {false, true, false}, true},
        {"dirent name crc", {false, false, true}, true},
        {"inode header crc", {true, false, false}, false},
        {"inode node crc", {false, true, false}, false},
        {"inode data crc", {false, false, true}, false},
    };
    // Each case adds a newer, damaged node that would win if accepted; the dirent points at inode
    // 3, whose real content "other" would show up, so ignoring it must still yield "good".
    for (const auto& c : cases) {
        Jffs2Writer w(kPeb);
        w.dirent(1, 2, 0, "f");
        w.data(2, 1, 0, text("good"), 4);
        if (c.on_dirent)
            w.dirent(1, 3, 1, "f", 8, c.damage); // would point the name elsewhere
        else
            w.data(2, 2, 0, text("evil"), 4, c.damage);
        w.file(3, "g", text("other"));
        EXPECT_EQ(read(w.image(), "f"), text("good")) << c.what;
    }
}

TEST(Jffs2Reader, NodesCutByTheBlockEndAreIgnored)
{
    Jffs2Writer w(kPeb);
    w.file(2, "f", text("first"));
    size_t at = w.data(2, 2, 0, text("second"), 6);
    Bytes img = w.image();
    // Claim a length beyond the region: the header CRC is redone, so only
    // the bound stops it.
    uint32_t totlen = uint32_t(img.size() - at + 4);
    for (int i = 0; i < 4; ++i)
        img[at + 4 + i] = uint8_t(totlen >> (8 * i));
    uint32_t hcrc = gw::test::jffs2_crc(&img[at], 8);
    for (int i = 0; i < 4; ++i)
        img[at + 8 + i] = uint8_t(hcrc >> (8 * i));
    EXPECT_EQ(read(img, "f"), text("first"));
    // The same image cut right inside the node.
    Bytes cut(img.begin(), img.begin() + long(at + 30));
    EXPECT_EQ(read(cut, "f"), text("first"));
}

TEST(Jffs2Reader, UnalignedRegionEndingInsideNodePadding)
{
    // A 43-byte node is padded to 44: the region may end in between.
    Jffs2Writer w(kPeb);
    w.file(2, "f", text("data"));
    size_t at = w.dirent(1, 3, 0, "abc");
    Bytes img = w.bytes();
    // Cut between the node's 43rd byte and its padding byte.
    img.resize(at + 43);
    EXPECT_EQ(read(img, "f"), text("data"));
}

TEST(Jffs2Reader, DecodesZeroRtimeAndZlibNodes)
{
    Bytes plain = text(std::string(3000, 'r') + "tail" + std::string(1000, 'q'));
    Jffs2Writer w(kPeb);
    w.dirent(1, 2, 0, "z");
    // Compression type 1 carries no payload and must expand to 100 zero bytes.
    w.inode(2, 1, 0, 100, 100, 1 /* zero */, {});
    w.dirent(1, 3, 0, "r");
    w.inode(3, 1, 0, uint32_t(plain.size()), uint32_t(plain.size()), 2,
            gw::test::rtime_compress(plain));
    w.dirent(1, 4, 0, "l");
    w.inode(4, 1, 0, uint32_t(plain.size()), uint32_t(plain.size()), 6,
            gw::test::zlib_compress(plain));
    Bytes img = w.image();
    EXPECT_EQ(read(img, "z"), Bytes(100, 0));
    EXPECT_EQ(read(img, "r"), plain);
    EXPECT_EQ(read(img, "l"), plain);
    // A prefix is decoded as far as the buffer goes.
    EXPECT_EQ(read(img, "l", 3002), Bytes(plain.begin(), plain.begin() + 3002));
    EXPECT_EQ(read(img, "r", 3002), Bytes(plain.begin(), plain.begin() + 3002));
}

TEST(Jffs2Reader, UndecodableNodesFailTheRead)
{
    Bytes plain = text(std::string(500, 'x'));
    Bytes z = gw::test::zlib_compress(plain);
    Bytes rt = gw::test::rtime_compress(plain);
    struct Case {
        const char* what;
        uint8_t compr;
        uint32_t dsize;
        Bytes payload;
    } cases[] = {
        {"lzo", 7, 500, Bytes(40, 1)},
        {"unknown", 0x55, 500, Bytes(40, 1)},
        {"zlib garbage", 6, 500, Bytes(40, 0x33)},
        {"zlib short", 6, 600, z},
        {"rtime short", 2, 600, rt},
        {"none with csize != dsize", 0, 500, Bytes(100, 'x')},
    };
    for (const auto& c : cases) {
        Jffs2Writer w(kPeb);
        w.dirent(1, 2, 0, "f");
        w.inode(2, 1, 0, c.dsize, c.dsize, c.compr, c.payload);
        int n = -1;
        read(w.image(), "f", 8192, &n);
        // A failed decode must report 0 bytes, not a partial count.
        EXPECT_EQ(n, 0) << c.what;
    }
}

TEST(Jffs2Reader, HugeDeclaredSizesStayInsideTheBuffer)
{
    Jffs2Writer w(kPeb);
    w.dirent(1, 2, 0, "f");
    // Offset 0xFFFFFF00 plus length 0xFFFFFFFF wraps past 32 bits; the read must still stay within
    // the 64-byte buffer.
    w.inode(2, 1, 0xFFFFFF00u, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, {});
    w.inode(2, 2, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, {});
    uint32_t size = 0;
    // Both nodes are zero-compressed, so the 64 bytes read as zero while the size reports the full
    // 0xFFFFFFFF.
    EXPECT_EQ(read(w.image(), "f", 64, nullptr, &size), Bytes(64, 0));
    EXPECT_EQ(size, 0xFFFFFFFFu);
}

TEST(Jffs2Reader, SurvivesRandomDamage)
{
    Jffs2Writer w(kPeb);
    w.file(2, "gw.sig", pattern(2048, 9));
    w.dirent(1, 3, 0, "z");
    w.inode(3, 1, 0, 4000, 4000, 6, gw::test::zlib_compress(Bytes(4000, 'z')));
    w.dirent(1, 4, 0, "r");
    w.inode(4, 1, 0, 4000, 4000, 2, gw::test::rtime_compress(Bytes(4000, 'r')));
    const Bytes good = w.image();
    std::mt19937 rng(1234);
    // 400 rounds with a fixed seed, so any failure reproduces; each round flips 1 to 8 bytes
    // within the first 3000 bytes of the image.
    for (int round = 0; round < 400; ++round) {
        Bytes img = good;
        int flips = 1 + int(rng() % 8);
        for (int i = 0; i < flips; ++i)
            img[rng() % 3000] ^= uint8_t(1 + rng() % 255);
        for (const char* name : {"gw.sig", "z", "r"}) {
            int n = -1;
            read(img, name, 4096, &n);
            // Only bounds are checked here: the helper's guard bytes and n >= 0, plus no more than
            // the buffer; the content may be anything.
            EXPECT_LE(n, 4096);
        }
    }
}

} // namespace
