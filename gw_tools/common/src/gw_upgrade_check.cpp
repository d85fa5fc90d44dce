// The image checks. The check before flashing and the check of the stored
// image read the same files from the same places (gw.sig in the first erase
// block, gw.hdr in the second) into buffers of the same size, and apply the
// same tests, so that an image that is flashed also verifies afterwards.
#include "gw_crc.h"
#include "gw_error.h"
#include "gw_md5.h"
#include "gw_mtd.h"
#include "gw_read_jffs2.h"
#include "gw_upgrade_internal.h"

#include <cstring>
#include <memory>
#include <new>

namespace gw::upg {
namespace {

constexpr uint32_t kFileBuf = kSignatureSize + 1; // an oversized file shows as too long

// The messages of the two paths differ only in who they blame.
struct Path {
    const char* func;
    const char* where; // "Image" or the device
    bool ram;
};

// Reads one of the two files from its erase block.
int read_file(std::span<const uint8_t> block, const char* name, uint8_t* buf)
{
    GW_Read_Jffs2_Data_Mitf_Ctx mctx{block.data(), uint32_t(block.size()), nullptr};
    return read_jffs2_file(&gw_read_jffs2_data_mitf, &mctx, name, buf, kFileBuf, nullptr);
}

struct Records {
    GW_Signature sig;         // host order after check_records
    uint8_t sig_head[32];     // its first 32 bytes as stored, for the digest
    GW_Header hdr;            // host order
};

// Signature and header: present, whole, checksummed, consistent with each
// other and with the running system. 0 or -1.
int check_records(const Path& p, std::span<const uint8_t> block0, std::span<const uint8_t> block1,
                  const GW_Header& running, Records& r)
{
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kFileBuf]);
    if (!buf)
        return -1;
    int n = read_file(block0, "gw.sig", buf.get());
    if (n != int(kSignatureSize)) {
        if (p.ram)
            GW_ERROR_IN(p.func, "Image includes signature %s with invalid length (read %d).\n", "gw.sig", n);
        else
            GW_ERROR_IN(p.func, "%s includes signature %s with invalid length (read %d).\n", p.where,
                        "gw.sig", n);
        return -1;
    }
    std::memcpy(&r.sig, buf.get(), kSignatureSize);
    uint32_t calc = getcrc32(&r.sig, offsetof(GW_Signature, crc), 0), found = be32(r.sig.crc);
    if (calc != found) {
        if (p.ram)
            GW_ERROR_IN(p.func, "Image signature %s has wrong checksum, calculated %08x and found %08x.\n",
                        "gw.sig", calc, found);
        else
            GW_ERROR_IN(p.func, "%s includes signature %s with wrong checksum, calculated %08x and found %08x.\n",
                        p.where, "gw.sig", calc, found);
        return -1;
    }
    if (r.sig.type != 2) {
        GW_ERROR_IN(p.func, "Image signature %s has wrong type, expected %02x and found %02x.\n", "gw.sig",
                    2, r.sig.type);
        return -1;
    }
    if (r.sig.version != 1)
        return -1;

    n = read_file(block1, "gw.hdr", buf.get());
    if (n != int(kHeaderSize)) {
        if (p.ram)
            GW_ERROR_IN(p.func, "Image includes header %s with invalid length (read %d).\n", "gw.hdr", n);
        else
            GW_ERROR_IN(p.func, "%s includes header %s with invalid length (read %d).\n", p.where,
                        "gw.hdr", n);
        return -1;
    }
    if (std::memcmp(buf.get(), r.sig.fields.signature, kHeaderSize) != 0) {
        GW_ERROR_IN(p.func, "Signature does not include corresponding header as is!\n");
        return -1;
    }
    // The header must pass what the running-header reader will ask of it once
    // this image runs: its own CRC and its length.
    std::memcpy(&r.hdr, buf.get(), kHeaderSize);
    calc = getcrc32(&r.hdr, offsetof(GW_Header, crc), 0);
    found = be32(r.hdr.crc);
    if (calc != found) {
        GW_ERROR_IN(p.func, "%s includes header %s with wrong checksum, calculated %08x and found %08x.\n",
                    p.where, "gw.hdr", calc, found);
        return -1;
    }
    header_to_host(r.hdr);
    if (r.hdr.type != 1) {
        GW_ERROR_IN(p.func, "Image header has an invalid type %d.\n", r.hdr.type);
        return -1;
    }
    if (r.hdr.version != 1) {
        GW_ERROR_IN(p.func, "Image header has an invalid version %d.\n", r.hdr.version);
        return -1;
    }
    if (r.hdr.fields.length != kHeaderSize) {
        GW_ERROR_IN(p.func, "Invalid header content in device %s.\n", p.where);
        return -1;
    }
    const GW_Header_Fields_v1 &img = r.hdr.fields, &cur = running.fields;
    if (img.board_id != cur.board_id || img.chipset_idx != cur.chipset_idx ||
        img.chipset_id != cur.chipset_id) {
        GW_ERROR_IN(p.func, "Image header does not match current header, img (%d,%d,%d) != cur (%d,%d,%d).\n",
                    int(img.board_id), int(img.chipset_idx), int(img.chipset_id), int(cur.board_id),
                    int(cur.chipset_idx), int(cur.chipset_id));
        return -1;
    }
    std::memcpy(r.sig_head, &r.sig, sizeof r.sig_head);
    signature_to_host(r.sig);
    return 0;
}

// The three sizes against the image length L.
int check_sizes(const Path& p, const Records& r, uint64_t len, uint32_t peb)
{
    if (r.hdr.fields.binary_size != len - 2 * uint64_t(peb)) {
        GW_ERROR_IN(p.func, "Invalid image size in header, found %d, expected %d.\n",
                    int(r.hdr.fields.binary_size), int(len - 2 * uint64_t(peb)));
        return -1;
    }
    if (r.sig.fields.original_size != r.hdr.fields.binary_size) {
        GW_ERROR_IN(p.func, "Invalid original image size in signature, found %d, expected %d.\n",
                    int(r.sig.fields.original_size), int(r.hdr.fields.binary_size));
        return -1;
    }
    if (r.sig.fields.binary_size != len - peb) {
        GW_ERROR_IN(p.func, "Invalid image size in signature, found %d, expected %d.\n",
                    int(r.sig.fields.binary_size), int(len - peb));
        return -1;
    }
    return 0;
}

int digest_matches(const Path& p, MD5_CTX& md5, const Records& r)
{
    MD5Final(&md5);
    if (std::memcmp(md5.digest, r.sig.fields.signature + kHeaderSize, 16) != 0) {
        GW_ERROR_IN(p.func, "Signature and image checksum do not match.\n");
        return -1;
    }
    return 0;
}

int gw_check_ram_image_signature(const uint8_t* img, uint32_t len, uint32_t peb, const GW_Header& running)
{
    const Path p{__func__, "image", true};
    // Blocks that begin erased are passed over by the check of the stored
    // image, so an image holding one could be flashed but never verified.
    for (uint32_t at = peb; at < len; at += peb) {
        if (img[at] == 0xFF) {
            GW_ERROR("Image block %d begins with an erased byte.\n", int(at / peb));
            return -1;
        }
    }
    Records r;
    if (check_records(p, {img, peb}, {img + peb, peb}, running, r) != 0 ||
        check_sizes(p, r, len, peb) != 0)
        return -1;
    MD5_CTX md5;
    MD5Init(&md5);
    MD5Update(&md5, r.sig_head, sizeof r.sig_head);
    MD5Update(&md5, img + peb, len - peb);
    return digest_matches(p, md5, r);
}

// The update partition through the flash block source, bad blocks skipped.
class Blocks {
public:
    explicit Blocks(const GW_Partition& part) : part_(part)
    {
        ctx_.dev_name = part.dev_name;
        ctx_.total_size = part.size;
        ctx_.peb_size = part.peb_size;
        ctx_.fd = -1;
        ctx_.offset = 0;
    }
    ~Blocks() { close(); }
    bool alloc()
    {
        buf_.reset(new (std::nothrow) uint8_t[part_.peb_size]);
        ctx_.buf = buf_.get();
        return buf_ != nullptr;
    }
    bool open() { return gw_read_jffs2_data_nitf.open(&ctx_) == 0; }
    int next(const uint8_t** block) { return gw_read_jffs2_data_nitf.read(&ctx_, block); }
    void close() { gw_read_jffs2_data_nitf.close(&ctx_); }
    uint32_t offset() const { return ctx_.offset; }

private:
    const GW_Partition& part_;
    GW_Read_Jffs2_Data_Nitf_Ctx ctx_{};
    std::unique_ptr<uint8_t[]> buf_;
};

int gw_check_nand_image_signature(const GW_Header& running, GW_Header* stored, bool digest)
{
    const GW_Partition& part = ctx().partitions[kUpdate];
    const Path p{__func__, dev(kUpdate), false};
    const uint32_t peb = part.peb_size;
    if (!part.dev_name || peb == 0 || part.nb_pebs < 2)
        return -1; // no update partition
    Blocks blocks(part);
    std::unique_ptr<uint8_t[]> first(new (std::nothrow) uint8_t[peb]);
    if (!first || !blocks.alloc()) {
        GW_ERROR("Can not check nand image signature from %s, no more memory\n", p.where);
        return -1;
    }
    if (!blocks.open()) {
        GW_ERROR("Could not open %s.\n", p.where);
        return -1;
    }
    const uint8_t* block = nullptr;
    if (blocks.next(&block) != int(peb)) {
        GW_ERROR("Could not read first valid block in device %s.\n", p.where);
        return -1;
    }
    std::memcpy(first.get(), block, peb); // the source reuses its buffer
    // The rootfs: good blocks that do not begin erased, hashed whole.
    uint64_t hashed = 0;
    Records r;
    MD5_CTX md5;
    bool have_records = false;
    for (;;) {
        int n = blocks.next(&block);
        if (n != int(peb)) {
            GW_ERROR("Could not read one block (%d) from offset %d in device %s, returned %d.\n", int(peb),
                     int(hashed), p.where, n);
            return -1;
        }
        if (block[0] == 0xFF)
            continue;
        if (!have_records) {
            if (check_records(p, {first.get(), peb}, {block, peb}, running, r) != 0 ||
                check_sizes(p, r, uint64_t(r.hdr.fields.binary_size) + 2 * uint64_t(peb), peb) != 0)
                return -1;
            have_records = true;
            if (!digest)
                break;
            MD5Init(&md5);
            MD5Update(&md5, r.sig_head, sizeof r.sig_head);
        }
        MD5Update(&md5, block, peb);
        hashed += peb;
        if (hashed >= r.sig.fields.binary_size)
            break;
    }
    blocks.close();
    if (digest && digest_matches(p, md5, r) != 0)
        return -1;
    if (stored)
        *stored = r.hdr;
    return 0;
}

} // namespace

int check_ram_image(const uint8_t* img, uint32_t len, uint32_t peb, const GW_Header& running)
{
    return gw_check_ram_image_signature(img, len, peb, running);
}

int check_nand_image(const GW_Header& running, GW_Header* stored, bool digest)
{
    return gw_check_nand_image_signature(running, stored, digest);
}

void header_to_host(GW_Header& h)
{
    GW_Header_Fields_v1& f = h.fields;
    for (uint32_t* v : {&f.date, &f.length, &f.board_id, &f.chipset_idx, &f.chipset_id, &f.binary_size, &h.crc})
        *v = be32(*v);
}

void signature_to_host(GW_Signature& s)
{
    for (uint32_t* v : {&s.fields.date, &s.fields.original_size, &s.fields.binary_size, &s.crc})
        *v = be32(*v);
}

} // namespace gw::upg
