// The JFFS2 reader against images made by mkfs.jffs2, with each of its
// compressor choices, and the refusal of big-endian images.
#include "gw_read_jffs2.h"
#include "jffs2_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// Seeded, so every run builds the same image from random bytes that give a compressor little to
// gain.
Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// Repeats an 8-character text with roughly one byte in 16 raised by one, so compressors gain much
// but runs still break.
Bytes compressible(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t("gateway-"[i % 8] + (rng() % 16 == 0));
    return b;
}

// Sizes sit at 4096 and one past it, and big exceeds both erase sizes tested (150000 > 0x20000 =
// 131072). empty and one cover the smallest files, and the etc paths exercise lookup through
// nested directories.
std::map<std::string, Bytes> tree()
{
    return {
        {"gw.hdr", random_bytes(1024, 1)},
        {"empty", {}},
        {"one", {0x42}},
        {"page", compressible(4096, 2)},
        {"page_plus", compressible(4097, 3)},
        {"big", compressible(150000, 4)},
        {"noise", random_bytes(70000, 5)},
        {"zeros", Bytes(20000, 0)},
        {"etc/version", compressible(33, 6)},
        {"etc/deep/er/file", random_bytes(5000, 7)},
    };
}

// Returns only the bytes the reader reported, which is empty when it returned 0.
Bytes read(const Bytes& img, const std::string& name, uint32_t bufsize)
{
    GW_Read_Jffs2_Data_Mitf_Ctx ctx{img.data(), uint32_t(img.size()), nullptr};
    Bytes buf(bufsize);
    int n = read_jffs2_file(&gw_read_jffs2_data_mitf, &ctx, name.c_str(), buf.data(), bufsize,
                            nullptr);
    buf.resize(size_t(std::max(n, 0)));
    return buf;
}

class Mkfs : public testing::TestWithParam<const char*> {};

TEST_P(Mkfs, EveryFileReadsBackExactly)
{
    auto files = tree();
    // Each compressor option is run at both erase sizes. The 200000-byte buffer exceeds every
    // file, so whole contents are compared.
    for (uint32_t peb : {0x10000u, 0x20000u}) {
        Bytes img = gw::test::mkfs_jffs2(files, peb, GetParam());
        ASSERT_FALSE(img.empty());
        for (const auto& [name, content] : files)
            EXPECT_EQ(read(img, name, 200000), content) << name << " peb " << peb;
        EXPECT_EQ(read(img, "etc", 100), Bytes()); // a directory has no data nodes
        EXPECT_EQ(read(img, "nothere", 100), Bytes());
    }
}

INSTANTIATE_TEST_SUITE_P(Compressors, Mkfs,
                         testing::Values("", "-x zlib", "-x rtime", "-x zlib -x rtime",
                                         "-m size"));

TEST(MkfsJffs2, BigEndianImagesHoldNoFile)
{
    auto files = tree();
    // With -b the magic 0x1985 is stored as 19 85, which le16 reads as 0x8519, so every node is
    // stepped over.
    Bytes img = gw::test::mkfs_jffs2(files, 0x10000, "-b");
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(read(img, "gw.hdr", 2000), Bytes());
}

TEST(MkfsJffs2, FirstBlockAloneHoldsTheRootEntries)
{
    // The upgrade reads gw.hdr from the rootfs's first erase block only;
    // mkfs.jffs2 writes a small root directory's files first.
    auto files = tree();
    Bytes img = gw::test::mkfs_jffs2(files, 0x10000, "");
    Bytes first(img.begin(), img.begin() + 0x10000);
    // 1025 is one byte over the file's size, so a result longer than the file would show.
    EXPECT_EQ(read(first, "gw.hdr", 1025), files["gw.hdr"]);
}

} // namespace
