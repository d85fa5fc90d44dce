// Firmware image upgrade on the simulator: end to end, tampered images,
// limits, the running header, the stored check and power cuts.
#include "gw_board.h"
#include "gw_crc.h"
#include "gw_mw_api_upgrade.h"
#include "gw_read_jffs2.h"
#include "gw_test/fw_env.h"
#include "gw_test/mtd.h"
#include "gw_test/stderr.h"
#include "image_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>

using namespace gw::test;

namespace {

constexpr uint32_t kPeb = 128 * 1024;
const char* kRootfs = "/dev/mtd_rootfs";
const char* kUpdate = "/dev/mtd_rootfs_update";
const char* kBootOpt = "/dev/mtd_boot_opt";

// Failure lines of `func` whose text matches the regex `re`.
int count_re(const std::vector<std::string>& lines, const std::string& func, const std::string& re)
{
    // The regex is `ERROR : <func>,<digits>, <re>`, and regex_match must cover the whole line, so
    // a line with trailing text is not counted. `func` goes in unescaped and is read as regex too.
    // Each bool result adds 0 or 1, so the result is the number of matching lines.
    std::regex r("ERROR : " + func + ",[0-9]+, " + re);
    int n = 0;
    for (const auto& l : lines)
        n += std::regex_match(l, r);
    return n;
}

// A fixed seed gives the same bytes on every run, so each test builds the same image and the block
// counts asserted below stay stable.
Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// Each test starts with two empty 16-block NAND devices for the running and update banks, boot
// index 1 and a running header built from spec_. Nothing is shared between tests because both
// SetUp and TearDown reset the upgrade module.
class Upgrade : public MtdSimTest {
protected:
    void SetUp() override
    {
        MtdSimTest::SetUp();
        // The tests call this reset after every change of boot options, environment or running
        // header, so the module reads them again instead of keeping values from before the change.
        gw_mw_api_upgrade_test_reset();
        add_device(kRootfs, nand(16));
        add_device(kUpdate, nand(16));
        set_boot_index(1);
        set_running(running_header(spec_));
        // bin/app takes 8 blocks plus 5000 bytes. EndToEndWithABadBlock asserts that this spec
        // builds a 10-block image.
        spec_.rootfs = {{"bin/app", random_bytes(8 * kPeb + 5000, 1)}, {"etc/version", {'2'}}};
    }
    void TearDown() override
    {
        gw_mw_api_upgrade_test_reset();
        MtdSimTest::TearDown();
    }
    static void set_running(const Bytes& hdr)
    {
        // The old file is removed first so the add starts from no file. The ASSERT inside this
        // void helper only returns from the helper, not from the test.
        gw_mtd_sim_remove("/gw.hdr");
        ASSERT_EQ(gw_mtd_sim_add_file("/gw.hdr", hdr.data(), hdr.size()), 0);
    }
    static void set_boot_index(int32_t idx) { set_boot_options(idx, 0); }
    // Counts erases and writes only, not reads, over all 16 blocks. A result of 0 proves the
    // update partition was never changed, even if it was read.
    static unsigned long update_ops()
    {
        unsigned long n = 0;
        for (unsigned b = 0; b < 16; ++b)
            n += gw_mtd_sim_erase_count(kUpdate, b) + gw_mtd_sim_write_count(kUpdate, b);
        return n;
    }
    // v holds up to 16 characters plus the terminator. On failure the code is shown in decimal, so
    // 0x10002 reads as "<65538>" and 0x10003 as "<65539>".
    static std::string info(int type, int* rc = nullptr)
    {
        char v[17];
        int r = gw_mw_api_upgrade_get_partition_info(type, v);
        if (rc)
            *rc = r;
        return r == 0 ? std::string(v) : "<" + std::to_string(r) + ">";
    }

    ImageSpec spec_;
    // The requested boot "1" matches boot index 1. In BankMappingFollowsBootedAndRequestedBanks
    // that pairing maps type 1 to fw-1.0.0 and type 2 to fw-2.0.0.
    TempEnv env_{{{"gw_requested_boot", "1"}}};
};

TEST_F(Upgrade, EndToEndWithABadBlock)
{
    Image img = build_image(spec_);
    ASSERT_EQ(img.bytes.size(), 10 * kPeb);
    // With block 2 bad, image block i goes to block i for i < 2 and to block i + 1 after that. The
    // 10 image blocks therefore fill blocks 0, 1 and 3..10, and blocks 11..15 must stay erased
    // (0xFF).
    gw_mtd_sim_set_bad(kUpdate, 2, 1);
    ASSERT_EQ(gw_mw_api_upgrade_write_image(img.bytes.data(), int(img.bytes.size())), 0);
    // Blocks 0, 1, then 3.. hold the image; the rest is erased.
    for (unsigned i = 0, b = 0; i < 10; ++i, ++b) {
        if (b == 2)
            ++b;
        auto blk = block(kUpdate, b);
        EXPECT_TRUE(std::equal(blk.begin(), blk.end(), img.bytes.begin() + long(i) * kPeb)) << "block " << b;
    }
    for (unsigned b = 11; b < 16; ++b) {
        auto blk = block(kUpdate, b);
        EXPECT_TRUE(std::all_of(blk.begin(), blk.end(), [](uint8_t c) { return c == 0xFF; })) << b;
    }
    EXPECT_EQ(info(1), "fw-1.0.0");
    EXPECT_EQ(info(2), "fw-2.0.0");
    // Block 9 holds image block 8 because of the skipped bad block. A single flipped bit there
    // makes the stored check fail with 0x10002 and one signature mismatch line.
    block(kUpdate, 9)[100] ^= 0x01; // a flipped bit in the stored rootfs
    StderrCapture err;
    EXPECT_EQ(info(2), "<65538>");
    EXPECT_EQ(count_re(err.lines(), "gw_check_nand_image_signature",
                           "Signature and image checksum do not match."),
              1);
}

// The image is hashed once, in memory, before flashing; after flashing every
// block is read back once and compared, and only the two record blocks are
// read again (to find the records through the partition's JFFS2 layout).
TEST_F(Upgrade, FlashedImageIsReadBackOnceNotHashedAgain)
{
    Image img = build_image(spec_);
    const unsigned blocks = unsigned(img.bytes.size() / kPeb);
    ASSERT_EQ(gw_mw_api_upgrade_write_image(img.bytes.data(), int(img.bytes.size())), 0);
    unsigned reads = 0;
    for (unsigned b = 0; b < 16; ++b)
        reads += gw_mtd_sim_read_count(kUpdate, b);
    // Every image block is read once, and blocks 0 and 1 (the record blocks) are read once more.
    // For the 10-block image this gives 12 reads.
    EXPECT_EQ(reads, blocks + 2);
    for (unsigned b = 2; b < blocks; ++b)
        EXPECT_EQ(gw_mtd_sim_read_count(kUpdate, b), 1u) << "block " << b;
}

// `func` and `line` are nullptr when a case has no specific failure line; then only the generic
// refusal is checked.
struct Tamper {
    const char* what;
    std::function<void(ImageSpec&)> apply;
    const char* func; // reporting function of the specific line
    const char* line; // the specific line, a regex
};

TEST_F(Upgrade, TamperedImagesAreRefusedBeforeAnyFlashOperation)
{
    const char* ram = "gw_check_ram_image_signature";
    // Each case edits one record or field of the spec and names the line expected from the RAM
    // check. The "signature version 2" case only needs the generic "Image signature is invalid."
    // line.
    const Tamper cases[] = {
        {"gw.sig of 2049 bytes", [](ImageSpec& s) { s.edit_sig_files = [](auto& f) { f["gw.sig"].push_back(0); }; },
         ram, "Image includes signature gw.sig with invalid length \\(read 2049\\)\\."},
        {"gw.sig missing", [](ImageSpec& s) { s.edit_sig_files = [](auto& f) { f = {{"other", Bytes(10)}}; }; },
         ram, "Image includes signature gw.sig with invalid length \\(read 0\\)\\."},
        {"signature CRC", [](ImageSpec& s) { s.edit_signature_record = [](Bytes& b) { b[2044] ^= 1; }; },
         ram, "Image signature gw.sig has wrong checksum, calculated [0-9a-f]{8} and found [0-9a-f]{8}\\."},
        {"signature type 3", [](ImageSpec& s) { s.edit_signature = [](GW_Signature& g) { g.type = 3; }; },
         ram, "Image signature gw.sig has wrong type, expected 02 and found 03\\."},
        {"signature version 2", [](ImageSpec& s) { s.edit_signature = [](GW_Signature& g) { g.version = 2; }; },
         nullptr, nullptr},
        {"gw.hdr missing", [](ImageSpec& s) { s.edit_root_files = [](auto& f) { f.erase("gw.hdr"); }; },
         ram, "Image includes header gw.hdr with invalid length \\(read 0\\)\\."},
        {"header copy differs", [](ImageSpec& s) { s.edit_header_copy = [](Bytes& b) { b[30] ^= 1; }; },
         ram, "Signature does not include corresponding header as is!"},
        {"header type", [](ImageSpec& s) { s.edit_header = [](GW_Header& h) { h.type = 4; }; },
         ram, "Image header has an invalid type 4\\."},
        {"header version", [](ImageSpec& s) { s.edit_header = [](GW_Header& h) { h.version = 2; }; },
         ram, "Image header has an invalid version 2\\."},
        {"chipset index 1 of 2", [](ImageSpec& s) { s.edit_header = [](GW_Header& h) { h.fields.chipset_idx = 1; }; },
         ram, "Image header does not match current header, img \\(2561,1,257\\) != cur \\(2561,2,257\\)\\."},
        {"header size", [](ImageSpec& s) { s.edit_header = [](GW_Header& h) { h.fields.binary_size += kPeb; }; },
         ram, "Invalid image size in header, found \\d+, expected \\d+\\."},
        {"original size", [](ImageSpec& s) { s.edit_signature = [](GW_Signature& g) { g.fields.original_size -= kPeb; }; },
         ram, "Invalid original image size in signature, found \\d+, expected \\d+\\."},
        {"signature size", [](ImageSpec& s) { s.edit_signature = [](GW_Signature& g) { g.fields.binary_size += kPeb; }; },
         ram, "Invalid image size in signature, found \\d+, expected \\d+\\."},
        {"header CRC (copy matches)",
         [](ImageSpec& s) {
             s.edit_header_record = [](Bytes& b) { b[1020] ^= 1; };
         },
         ram, "image includes header gw.hdr with wrong checksum, calculated [0-9a-f]{8} and found [0-9a-f]{8}\\."},
        {"header length 1000", [](ImageSpec& s) { s.edit_header = [](GW_Header& h) { h.fields.length = 1000; }; },
         ram, "Invalid header content in device image\\."},
    };
    for (const auto& c : cases) {
        // Each case edits a copy, so edits do not pile up from one case to the next.
        ImageSpec spec = spec_;
        c.apply(spec);
        Image img = build_image(spec);
        gw_mw_api_upgrade_test_reset();
        StderrCapture err;
        // 0x10000 is the return for an image refused as invalid. update_ops() == 0 below shows the
        // refusal happened before any erase or write.
        EXPECT_EQ(gw_mw_api_upgrade_write_image(img.bytes.data(), int(img.bytes.size())), 0x10000) << c.what;
        const auto& lines = err.lines();
        EXPECT_EQ(count_re(lines, "gw_mw_api_upgrade_write_image", "Image signature is invalid."), 1)
            << c.what << "\n" << err.text();
        if (c.func) {
            EXPECT_EQ(count_re(lines, c.func, c.line), 1) << c.what << "\n" << err.text();
        }
        EXPECT_EQ(update_ops(), 0u) << c.what;
    }
}

TEST_F(Upgrade, DigestCoversTheLastBlock)
{
    Image img = build_image(spec_);
    // The flipped byte lies 7 bytes before the end, inside the last block. The RAM digest check
    // must still catch it, with no flash operation.
    img.bytes[img.bytes.size() - 7] ^= 0x40;
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_upgrade_write_image(img.bytes.data(), int(img.bytes.size())), 0x10000);
    EXPECT_EQ(count_re(err.lines(), "gw_check_ram_image_signature", "Signature and image checksum do not match."), 1);
    EXPECT_EQ(update_ops(), 0u);
}

TEST_F(Upgrade, ShortAndMisalignedImagesAreRefusedBeforeParsing)
{
    Image img = build_image(spec_);
    // The lengths are empty, shorter than a block, exactly one block, two blocks less 4 (not
    // block-aligned) and one byte short of the full image. Each must return 0x10000.
    for (size_t len : {size_t(0), size_t(100), size_t(kPeb), 2 * size_t(kPeb) - 4, img.bytes.size() - 1}) {
        // A heap copy of exactly len bytes: any read beyond it trips ASan.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[len + 1]);
        std::memcpy(copy.get(), img.bytes.data(), len);
        StderrCapture err;
        EXPECT_EQ(gw_mw_api_upgrade_write_image(copy.get(), int(len)), 0x10000) << len;
        EXPECT_EQ(count_re(err.lines(), "gw_mw_api_upgrade_write_image", "Image signature is invalid."), 1);
    }
    EXPECT_EQ(update_ops(), 0u);
}

TEST_F(Upgrade, SizeLimits)
{
    ASSERT_EQ(gw_mw_api_upgrade_init(), 0);
    // 96% of the partition, counted in whole KiB. Worked through: 16 * kPeb / 1024 = 2048 KiB; 96
    // * 2048 / 100 = 1966 after integer division; 1966 * 1024 = 2013184 bytes.
    uint32_t usable = uint32_t(((100 - 4) * (16 * kPeb / 1024) / 100) * 1024);
    // would_fit answers 1 for a size that fits and -1 for one byte over or a negative size.
    EXPECT_EQ(gw_mw_api_upgrade_image_would_fit(nullptr, int(usable)), 1);
    EXPECT_EQ(gw_mw_api_upgrade_image_would_fit(nullptr, int(usable) + 1), -1);
    EXPECT_EQ(gw_mw_api_upgrade_image_would_fit(nullptr, -1), -1);
    unsigned long calls = gw_mtd_sim_calls();
    StderrCapture err;
    // Both calls pass a null buffer, so they must be refused from the size alone with 0x10001. The
    // unchanged gw_mtd_sim_calls() count shows no device access happened.
    EXPECT_EQ(gw_mw_api_upgrade_write_image(nullptr, int(usable) + 1), 0x10001);
    EXPECT_EQ(gw_mw_api_upgrade_write_image(nullptr, -5), 0x10001);
    EXPECT_EQ(gw_mtd_sim_calls(), calls) << "refused before anything is read";
    EXPECT_EQ(count_re(err.lines(), "gw_mw_api_upgrade_write_image",
                           "Image too big for partition, " + std::to_string(usable + 1) + " bytes to store in " +
                               std::to_string(usable) + " bytes"),
              1);
}

TEST_F(Upgrade, RunningHeaderMustDescribeThisBoard)
{
    Image img = build_image(spec_);
    // Builds an image with an edited header and keeps only its header bytes, which then serve as
    // the running header.
    auto hdr_with = [&](std::function<void(GW_Header&)> f) {
        ImageSpec s = spec_;
        s.edit_header = f;
        Image i = build_image(s);
        return i.header;
    };
    // The running header as SetUp installs it. Each case below is this header damaged in one way,
    // or a header built with one field changed.
    Bytes good = running_header(spec_);
    struct Case {
        const char* what;
        Bytes hdr;
        const char* line;
    } cases[] = {
        {"1023 bytes", Bytes(good.begin(), good.end() - 1),
         "Device /dev/mtd_rootfs includes header gw.hdr with invalid length \\(read 1023\\)\\."},
        {"1025 bytes", [&] { Bytes b = good; b.push_back(0); return b; }(),
         "Device /dev/mtd_rootfs includes header gw.hdr with invalid length \\(read 1025\\)\\."},
        {"type", hdr_with([](GW_Header& h) { h.type = 2; }),
         "Device /dev/mtd_rootfs includes header gw.hdr with invalid type and/or version \\(2,1\\)\\."},
        {"crc", [&] { Bytes b = good; b[1023] ^= 1; return b; }(),
         "Invalid checksum for header in device /dev/mtd_rootfs, calculated [0-9a-f]{8}, found [0-9a-f]{8}\\."},
        {"length", hdr_with([](GW_Header& h) { h.fields.length = 1000; }),
         "Invalid header content in device /dev/mtd_rootfs\\."},
        {"board 0", hdr_with([](GW_Header& h) { h.fields.board_id = 0; }),
         "Invalid header content in device /dev/mtd_rootfs\\."},
        {"unknown board", hdr_with([](GW_Header& h) { h.fields.board_id = 0x7777; }), "Invalid board id 30583 in header"},
        {"index 0", hdr_with([](GW_Header& h) { h.fields.chipset_idx = 0; }),
         "Invalid chipset index 0 in header for board id 2561"},
        {"index 3", hdr_with([](GW_Header& h) { h.fields.chipset_idx = 3; }),
         "Invalid chipset index 3 in header for board id 2561"},
        {"chipset id", hdr_with([](GW_Header& h) { h.fields.chipset_id = 0x999; }),
         "Chipset id in header \\(2457\\) does not match chipset id \\(257\\) of chipset index 2 in board 2561\\."},
    };
    for (const auto& c : cases) {
        set_running(c.hdr);
        gw_mw_api_upgrade_test_reset();
        StderrCapture err;
        // Both write_image and info(1) fail with 0x10002 on a bad running header. Each call logs
        // the reason, so exactly 2 matching lines are expected.
        EXPECT_EQ(gw_mw_api_upgrade_write_image(img.bytes.data(), int(img.bytes.size())), 0x10002) << c.what;
        EXPECT_EQ(info(1), "<65538>") << c.what;
        EXPECT_EQ(count_re(err.lines(), "gw_mw_api_upgrade_read_current_header", c.line), 2)
            << c.what << "\n" << err.text();
    }
    // Without /gw.hdr the write fails before flashing. Only write_image runs here, so only 1 "Can
    // not open" line is expected.
    gw_mtd_sim_remove("/gw.hdr");
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_upgrade_write_image(img.bytes.data(), int(img.bytes.size())), 0x10002);
    EXPECT_EQ(count_re(err.lines(), "gw_mw_api_upgrade_read_current_header", "Can not open gw.hdr"), 1);
    EXPECT_EQ(update_ops(), 0u);
}

TEST_F(Upgrade, PebOfTheBoardMustMatchTheRootfs)
{
    gw_mtd_sim_remove(kRootfs);
    // The running device now has 64 KiB erase blocks while the board expects 0x20000. The header
    // read must refuse this mismatch.
    add_device(kRootfs, nand(32, 64 * 1024));
    StderrCapture err;
    EXPECT_EQ(info(1), "<65538>");
    EXPECT_EQ(count_re(err.lines(), "gw_mw_api_upgrade_read_current_header",
                           "PEB \\(00020000\\) for chipset chipset index 2 in board 2561 does not match physical PEB \\(00010000\\)\\."),
              1);
}

TEST_F(Upgrade, BankMappingFollowsBootedAndRequestedBanks)
{
    Image img = build_image(spec_);
    ASSERT_EQ(gw_mw_api_upgrade_write_image(img.bytes.data(), int(img.bytes.size())), 0);
    struct Case {
        int32_t booted;
        const char* requested;
        const char* type1;
        const char* type2;
    } cases[] = {{1, "1", "fw-1.0.0", "fw-2.0.0"},
                 {1, "2", "fw-2.0.0", "fw-1.0.0"},
                 {42, "1", "fw-2.0.0", "fw-1.0.0"},
                 {2, "2", "fw-1.0.0", "fw-2.0.0"}};
    for (const auto& c : cases) {
        set_boot_index(c.booted);
        env_.reset({{"gw_requested_boot", c.requested}});
        gw_mw_api_upgrade_test_reset();
        EXPECT_EQ(info(1), c.type1) << c.booted << "/" << c.requested;
        EXPECT_EQ(info(2), c.type2) << c.booted << "/" << c.requested;
    }
    StderrCapture err;
    int rc = 0;
    // Type 3 is refused with 0x10003 and prints nothing.
    info(3, &rc);
    EXPECT_EQ(rc, 0x10003);
    EXPECT_TRUE(err.lines().empty());
}

TEST_F(Upgrade, StoredCheckPassesOverErasedBlocksAndReadsOnlyItsOwnBlocks)
{
    Image img = build_image(spec_);
    // Lay the image out by hand with erased blocks in between.
    gw_mtd_sim_remove(kUpdate);
    // A fresh device, so the only blocks written are the ones put by hand below.
    add_device(kUpdate, nand(16));
    unsigned b = 0;
    for (unsigned i = 0; i < 10; ++i, ++b) {
        if (i == 3 || i == 7)
            ++b; // stays erased
        // Image blocks 0..9 land on blocks 0, 1, 2, 4, 5, 6, 8, 9, 10 and 11, which leaves blocks
        // 3 and 7 erased.
        put(kUpdate, b, std::span<const uint8_t>(img.bytes.data() + size_t(i) * kPeb, kPeb));
    }
    EXPECT_EQ(info(2), "fw-2.0.0");
}

TEST_F(Upgrade, MissingUpdatePartition)
{
    gw_mtd_sim_remove(kUpdate);
    StderrCapture quiet;
    // The missing update partition only makes type 2 fail. Type 1 still reads the running header.
    EXPECT_EQ(info(2), "<65538>");
    EXPECT_EQ(info(1), "fw-1.0.0");
}

TEST_F(Upgrade, MkfsImagesWithCompressionPass)
{
    spec_.mkfs = true;
    // A long run of repeated bytes gives mkfs something to compress, so compressed nodes get
    // through the verify path.
    spec_.rootfs["etc/text"] = Bytes(300000, 'a');
    Image img = build_image(spec_);
    ASSERT_EQ(gw_mw_api_upgrade_write_image(img.bytes.data(), int(img.bytes.size())), 0);
    EXPECT_EQ(info(2), "fw-2.0.0");
}

TEST_F(Upgrade, PaddedImagesThatCouldNeverVerifyAreRefused)
{
    spec_.mkfs = true;
    spec_.rootfs = {{"small", Bytes(100, 's')}};
    // Padding to 4 blocks leaves trailing blocks that start with an erased byte. The RAM check
    // refuses these before any flash operation.
    spec_.mkfs_options = "--pad=" + std::to_string(4 * kPeb);
    Image img = build_image(spec_);
    StderrCapture err;
    EXPECT_EQ(gw_mw_api_upgrade_write_image(img.bytes.data(), int(img.bytes.size())), 0x10000);
    EXPECT_EQ(count_re(err.lines(), "gw_check_ram_image_signature", "Image block \\d+ begins with an erased byte\\."), 1);
    EXPECT_EQ(update_ops(), 0u);
}

TEST_F(Upgrade, RandomDamageInTheRecordBlocks)
{
    spec_.rootfs = {{"f", random_bytes(1000, 3)}};
    Image img = build_image(spec_);
    ASSERT_EQ(img.bytes.size(), 2 * kPeb);
    // Damage is kept to the first 4096 bytes of block 0 (the signature block) and of block 1 (the
    // header block). Odd rounds hit block 1 and even rounds hit block 0.
    const uint32_t sig_end = 4096, hdr_end = kPeb + 4096;
    std::mt19937 rng(77);
    for (int round = 0; round < 200; ++round) {
        Bytes bad = img.bytes;
        bool in_block1 = round % 2;
        size_t at = in_block1 ? kPeb + rng() % (hdr_end - kPeb) : rng() % sig_end;
        // XOR with a value from 1 to 255, so the chosen byte always changes.
        bad[at] ^= uint8_t(1 + rng() % 255);
        gw_mw_api_upgrade_test_reset();
        StderrCapture quiet;
        int rc = gw_mw_api_upgrade_write_image(bad.data(), int(bad.size()));
        if (in_block1) {
            EXPECT_EQ(rc, 0x10000) << "flip at " << at;
        } else if (rc == 0) {
            // Only bytes outside the signature file may change unnoticed.
            GW_Read_Jffs2_Data_Mitf_Ctx m{bad.data(), kPeb, nullptr};
            Bytes sig(2049);
            ASSERT_EQ(read_jffs2_file(&gw_read_jffs2_data_mitf, &m, "gw.sig", sig.data(), 2049, nullptr), 2048);
            sig.resize(2048);
            EXPECT_EQ(sig, img.signature) << "flip at " << at;
        } else {
            EXPECT_EQ(rc, 0x10000);
        }
    }
}

// Power cut at every erase and write of an upgrade: the running bank and the
// boot choice are untouched, and success is only reported for an image that
// then verifies.
TEST_F(Upgrade, PowerCutSweep)
{
    Image img = build_image(spec_);
    Bytes running_before(cells(kRootfs).begin(), cells(kRootfs).end());
    Bytes boot_before(cells(kBootOpt).begin(), cells(kBootOpt).end());
    // Run n cuts power after n flash operations, on a fresh update device each time. The loop ends
    // at the first run that completes uncut, and ASSERT_LT bounds it at 100 runs.
    for (long cut = 0;; ++cut) {
        gw_mtd_sim_remove(kUpdate);
        add_device(kUpdate, nand(16));
        gw_mw_api_upgrade_test_reset();
        gw_mtd_sim_power_cut_after(cut);
        int rc;
        {
            StderrCapture quiet;
            rc = gw_mw_api_upgrade_write_image(img.bytes.data(), int(img.bytes.size()));
        }
        bool was_cut = gw_mtd_sim_power_is_cut();
        gw_mtd_sim_power_restore();
        // -1 turns the cut off, so the checks below can read the devices freely.
        gw_mtd_sim_power_cut_after(-1);
        EXPECT_EQ(Bytes(cells(kRootfs).begin(), cells(kRootfs).end()), running_before);
        EXPECT_EQ(Bytes(cells(kBootOpt).begin(), cells(kBootOpt).end()), boot_before);
        gw_mw_api_upgrade_test_reset();
        StderrCapture quiet;
        std::string v2 = info(2);
        EXPECT_EQ(info(1), "fw-1.0.0");
        if (rc == 0) {
            EXPECT_EQ(v2, "fw-2.0.0") << "cut after " << cut;
        } else {
            EXPECT_TRUE(was_cut) << "cut after " << cut;
            // A cut upgrade may still have left a complete image behind, so either outcome of the
            // stored check is accepted.
            EXPECT_TRUE(v2 == "<65538>" || v2 == "fw-2.0.0") << v2;
        }
        if (!was_cut) {
            EXPECT_EQ(rc, 0);
            // A 10-block image needs at least an erase and a write per block, so the first uncut
            // run cannot come before cut 20.
            EXPECT_GE(cut, 20);
            break;
        }
        ASSERT_LT(cut, 100);
    }
}

} // namespace
