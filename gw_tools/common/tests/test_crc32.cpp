// getcrc32 is the CRC of every record and image, and of the bootloader's
// environment: the standard CRC-32 as zlib computes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gw_crc.h"

namespace {

TEST(Crc32, KnownValues)
{
    const std::string check = "123456789";
    EXPECT_EQ(getcrc32(check.data(), 9, 0), 0xCBF43926u);
    EXPECT_EQ(getcrc32(check.data(), 0, 0), 0u);
    EXPECT_EQ(getcrc32(nullptr, 0, 0), 0u);
    // Blank and zeroed copies never pass as valid records.
    std::vector<uint8_t> zeros(1020, 0), ones(1020, 0xFF);
    EXPECT_EQ(getcrc32(zeros.data(), 1020, 0), 0x67BBAF86u);
    EXPECT_EQ(getcrc32(ones.data(), 1020, 0), 0x207EAF8Du);
}

TEST(Crc32, ContinuesFromAStartValue)
{
    const std::string s = "The quick brown fox jumps over the lazy dog";
    uint32_t whole = getcrc32(s.data(), static_cast<uint32_t>(s.size()), 0);
    EXPECT_EQ(whole, 0x414FA339u);
    for (uint32_t cut = 0; cut <= s.size(); ++cut) {
        uint32_t part = getcrc32(s.data(), cut, 0);
        EXPECT_EQ(getcrc32(s.data() + cut, static_cast<uint32_t>(s.size()) - cut, part), whole) << cut;
    }
}

}  // namespace
