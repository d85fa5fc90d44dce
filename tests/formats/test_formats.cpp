// The files and messages of fixed layout are the same on every target: each
// is made here and compared, byte for byte, with the fixture made on x86-64
// and the one made on 32-bit ARM (under emulation), and both fixtures are
// read back here. With GW_FORMAT_FIXTURES=DIR set, this target's own are
// written into DIR/<target> instead (how the fixtures were made).
#include <acctsvc/acctsvc.h>
#include <dmbus/dm/dm.h>
#include <dmbus/dm/odl.h>
#include <gw_mtd.h>
#include <gw_mtd_sim.h>
#include <gw_partition.h>
#include <gw_test/mtd.h>

#include "wire_codec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
// Names the fixture directory this build writes into when GW_FORMAT_FIXTURES is set. A build of
// any other target writes under "other" but still compares with both stored sets.
const char* const kTarget = "x86_64";
#elif defined(__arm__)
const char* const kTarget = "armhf";
#else
const char* const kTarget = "other";
#endif
// Every target compares its bytes with, and reads back, the fixture of each target listed here.
const char* const kMadeOn[] = {"x86_64", "armhf"};

// A missing file reads as an empty string, which the test reports together with the fixture's
// path.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The temporary ofstream is closed, and so flushed, at the end of its statement, before chmod
// runs.
void spill(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), 0600);
}

// The fixtures are found under the source tree named by GW_SOURCE_DIR.
std::string fixture(const char* madeOn, const std::string& name)
{
    return std::string(std::getenv("GW_SOURCE_DIR")) + "/tests/formats/fixtures/" + madeOn + "/" + name;
}

// ---- the password image: users, groups and their lists at fixed offsets

// The field is zero already: the text and its terminating NUL.
void copyText(char (&field)[ACCTSVC_TEXT_SIZE], const std::string& text)
{
    // At most size - 1 bytes are copied, so the field keeps its terminating zero; longer text is
    // cut off.
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

std::string makeImage()
{
    // Zeroing the whole model on every call makes padding and unused slots zero, since those bytes
    // are compared too.
    static acctsvc_model_t m;
    std::memset(&m, 0, sizeof m);
    m.userCount = 2;
    const char* names[] = {"admin", "alice"};
    for (int i = 0; i < 2; i++) {
        acctsvc_user_t& u = m.users[i];
        // A uid above the signed 32-bit range, which readImage checks comes back whole.
        u.uid = i == 0 ? 0 : 4000000000u;
        u.enable = true;
        copyText(u.name, names[i]);
        u.passwordType = ACCTSVC_PASSWD_SSHA256;
        copyText(u.password, "9b11c5171dfd0a28f6de18f4ea311f5e42b794d3ca4b780ae1954b44cebf7238");
        copyText(u.salt, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
        u.groupCount = 1;
        u.groups[0].gid = 3;
        copyText(u.groups[0].name, "http");
    }
    m.groupCount = 2;
    m.groups[0].gid = 1;
    m.groups[0].enable = true;
    copyText(m.groups[0].name, "admin");
    m.groups[1].gid = 3;
    m.groups[1].enable = true;
    copyText(m.groups[1].name, "http");
    // The image is the raw bytes of the structure, so its layout, padding and byte order on this
    // target are exactly what gets compared.
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

void readImage(const std::string& bytes)
{
    spill(ACCTSVC_IMAGE_PATH, bytes);
    // spill leaves the file at 0600; the image path is then opened up to 0644.
    chmod(ACCTSVC_IMAGE_PATH, 0644);
    // The service rereads the image from ACCTSVC_IMAGE_PATH, and must report no error.
    acctsvc_checkChanges();
    ASSERT_EQ(acctsvc_getLastError(), 0);
    const acctsvc_user_t* alice = acctsvc_userFindByName("alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->uid, 4000000000u);
    EXPECT_EQ(alice->passwordType, uint32_t(ACCTSVC_PASSWD_SSHA256));
    ASSERT_EQ(alice->groupCount, 1);
    EXPECT_STREQ(alice->groups[0].name, "http");
    EXPECT_EQ(alice->groups[0].gid, 3u);
}

// ---- a flash record: type, version, fields, CRC, as the flash holds it

const char* const kFlash = "/dev/mtd_format";
// The record is 1024 bytes long, with its checksum at offset 1020, in its last 4 bytes.
constexpr uint32_t kRecordSize = 1024, kCsum = 1020;

GW_Partition recordPartition()
{
    GW_Partition p{};
    p.dev_name = kFlash;
    p.gw_type = 4;
    p.gw_version = 1;
    p.gw_size = kRecordSize;
    p.gw_csum = kCsum;
    EXPECT_EQ(gw_init_partition(&p, -1), 0);
    return p;
}

std::string makeRecord()
{
    // A fresh simulated NOR device of two 4096-byte blocks, so that every run writes onto the same
    // empty flash.
    gw_mtd_sim_reset();
    gw::test::add_device(kFlash, gw::test::nor(2, 4096));
    GW_Partition p = recordPartition();
    std::vector<uint8_t> rec(kRecordSize, 0);
    // A use date past 2038 as the field table holds it, and a big-endian
    // image date of 2040 (0x83AA7E80), past what a signed 32 bits hold.
    std::memcpy(rec.data() + GW_RECORD_FIELDS_OFFSET, "2100-12-31T23:59:59Z", 20);
    const uint8_t date[] = {0x83, 0xaa, 0x7e, 0x80};
    std::memcpy(rec.data() + 68, date, 4);
    {
        gw::test::Fd fd(kFlash, O_RDWR);
        EXPECT_EQ(gw_write_struct_partition(&p, rec.data(), fd.get()), 0);
    }
    auto first = gw::test::block(kFlash, 0);
    // The fixture is the first kRecordSize bytes of block 0 as the library wrote them, checksum
    // included.
    return std::string(reinterpret_cast<const char*>(first.data()), kRecordSize);
}

void readRecord(const std::string& bytes)
{
    gw_mtd_sim_reset();
    gw::test::add_device(kFlash, gw::test::nor(2, 4096));
    GW_Partition p = recordPartition();
    // The stored bytes are placed at offset 0 of fresh flash, and the record is then read back
    // through the partition code.
    gw::test::put(kFlash, 0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    std::vector<uint8_t> rec(kRecordSize, 0);
    {
        gw::test::Fd fd(kFlash, O_RDONLY);
        EXPECT_EQ(gw_read_struct_partition(&p, 1, rec.data(), fd.get()), 0);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data()) + GW_RECORD_FIELDS_OFFSET, 20),
              "2100-12-31T23:59:59Z");
    // The four bytes are assembled big-endian by hand, so the value checked does not depend on the
    // host's byte order.
    EXPECT_EQ(uint32_t(rec[68]) << 24 | uint32_t(rec[69]) << 16 | uint32_t(rec[70]) << 8 | rec[71], 2208988800u);
}

// ---- a saved definition file: wide numbers and dates past 2038

const char* const kDefinition = "object Formats\n"
                                "  param uint64 Big persistent = 18446744073709551615\n"
                                "  param int64 Small persistent = -9223372036854775808\n"
                                "  param datetime Past2038 persistent = \"2040-01-01T00:00:00Z\"\n"
                                "  param datetime Century persistent = \"2100-12-31T23:59:59Z\"\n"
                                "  param string Text persistent = \"gateway\"\n"
                                "end\n";

// Saves every depth of the model into a fresh temporary directory and returns the file's bytes;
// the file and directory are removed afterwards.
std::string saved(datamodel_t* dm)
{
    char dir[] = "/tmp/formats.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/saved.odl";
    EXPECT_TRUE(datamodel_save(datamodel_root(dm), DATAMODEL_SAVE_ALL_DEPTHS, path.c_str(), 0));
    std::string bytes = slurp(path);
    unlink(path.c_str());
    rmdir(dir);
    return bytes;
}

// Loads text as a definition file, checks that Century reads back unchanged, then saves the model
// again. For a fixture, a load followed by a save must give the same bytes back.
std::string loadedAndSaved(const std::string& text)
{
    char dir[] = "/tmp/formats.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/def.odl";
    spill(path, text);
    datamodel_t* dm = datamodel_create();
    EXPECT_TRUE(datamodel_loadDefinition(dm, path.c_str())) << datamodel_definitionError(dm);
    // path_attr_key_notation is passed as the lookup flag for the path "Formats".
    object_t* o = object_getObject(datamodel_root(dm), "Formats", path_attr_key_notation, 0);
    EXPECT_NE(o, nullptr);
    if (o) {
        char* century = variant_char(object_parameterValue(o, "Century"));
        EXPECT_STREQ(century, "2100-12-31T23:59:59Z");
        std::free(century);
    }
    std::string out = saved(dm);
    datamodel_destroy(dm);
    unlink(path.c_str());
    rmdir(dir);
    return out;
}

std::string makeDefinition() { return loadedAndSaved(kDefinition); }
// A stored fixture must come through load and save unchanged.
void readDefinition(const std::string& bytes) { EXPECT_EQ(loadedAndSaved(bytes), bytes); }

// ---- a wire message: a frame with a map of wide numbers, text and a date

namespace wire = dmbus::wire;

// Header values chosen so that width or byte-order mistakes show: a uid above the signed 32-bit
// range, pid 65535, and an id whose four bytes all differ.
std::string frameOf(const variant_t* body)
{
    wire::Header h;
    h.type = 3;
    h.id = 0xA1B2C3D4u;
    h.uid = 4000000000u;
    h.pid = 65535;
    wire::Writer w(h);
    w.variant(body);
    return std::string(w.finish(h));
}

std::string makeMessage()
{
    variant_t v{};
    variant_initialize(&v, variant_type_map);
    variant_map_t* m = variant_da_map(&v);
    variant_map_addUInt64(m, "big", UINT64_MAX);
    variant_map_addInt64(m, "small", INT64_MIN);
    variant_map_addChar(m, "text", "gateway");
    variant_t dt{};
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 200 and 11 give 2100-12-31T23:59:59,
    // as readMessage expects.
    t.tm_year = 200, t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59, t.tm_sec = 59;
    variant_setDateTime(&dt, &t);
    variant_map_add(m, "century", &dt);
    variant_cleanup(&dt);
    std::string frame = frameOf(&v);
    variant_cleanup(&v);
    return frame;
}

void readMessage(const std::string& bytes)
{
    // The body follows a header of fixed size, so a frame must be longer than
    // DMBUS_WIRE_HEADER_SIZE.
    ASSERT_GT(bytes.size(), size_t(DMBUS_WIRE_HEADER_SIZE));
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    wire::Header h = wire::getHeader(p);
    EXPECT_EQ(h.id, 0xA1B2C3D4u);
    EXPECT_EQ(h.uid, 4000000000u);
    wire::Reader r(p + DMBUS_WIRE_HEADER_SIZE, bytes.size() - DMBUS_WIRE_HEADER_SIZE);
    variant_t v{};
    ASSERT_TRUE(r.variant(&v));
    // The body must take up the frame exactly, with no bytes left over.
    EXPECT_TRUE(r.atEnd());
    variant_map_iterator_t* it = variant_map_find(variant_da_map(&v), "century");
    ASSERT_NE(it, nullptr);
    char* century = variant_char(variant_map_iterator_data(it));
    EXPECT_STREQ(century, "2100-12-31T23:59:59Z");
    std::free(century);
    // Encoding the decoded message again must reproduce the stored frame byte for byte.
    EXPECT_EQ(frameOf(&v), bytes) << "written again from what was read";
    variant_cleanup(&v);
}

struct Format {
    const char* name;
    std::string (*make)();
    void (*read)(const std::string&);
};

// Each format's bytes come from make; read checks that a stored fixture can be read on this
// target.
const Format kFormats[] = {
    {"password-image", makeImage, readImage},
    {"flash-record", makeRecord, readRecord},
    {"definition-file", makeDefinition, readDefinition},
    {"wire-message", makeMessage, readMessage},
};

TEST(Formats, TheSameBytesOnEveryTarget)
{
    const char* out = std::getenv("GW_FORMAT_FIXTURES");
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        std::string made = f.make();
        ASSERT_FALSE(made.empty());
        // When writing fixtures, nothing is compared or read back.
        if (out) {
            spill(std::string(out) + "/" + kTarget + "/" + f.name, made);
            continue;
        }
        for (const char* madeOn : kMadeOn) {
            SCOPED_TRACE(std::string("the fixture made on ") + madeOn);
            std::string stored = slurp(fixture(madeOn, f.name));
            ASSERT_FALSE(stored.empty()) << fixture(madeOn, f.name);
            // Compared as a bool, so a failure reports the size instead of printing binary bytes.
            EXPECT_TRUE(made == stored) << "made here on " << kTarget << ", " << made.size() << " bytes, differs";
            // The fixture is read back even when the bytes differ, so each target also checks that
            // it can read the other target's bytes.
            f.read(stored);
        }
    }
}

} // namespace
