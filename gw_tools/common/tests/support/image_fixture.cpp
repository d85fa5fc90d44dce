/*
 * Builds in memory the byte images that the upgrade code checks, so tests can produce both valid
 * and spoiled inputs. Header, signature and splash records are laid out big-endian, with a CRC-32
 * in their last four bytes. They are then wrapped in JFFS2 areas of whole erase blocks, made
 * either by the test writer or by mkfs.jffs2. build_image rebuilds the rootfs until the size
 * stored in its header matches the size produced, then puts a signature record in block 0 that
 * carries a copy of the header and an MD5 digest. The ImageSpec hooks run between these stages, so
 * each one spoils exactly one stage's output.
 */
#include "image_fixture.h"

#include "gw_crc.h"
#include "gw_md5.h"
#include "jffs2_writer.h"

#include <cstring>
#include <stdexcept>

namespace gw::test {
namespace {

// Stores v most significant byte first at offset at, the order all records use on flash.
void put_be(Bytes& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// A JFFS2 area of whole erase blocks holding `files` in its root.
Bytes jffs2_area(const std::map<std::string, Bytes>& files, const ImageSpec& spec)
{
    Bytes img;
    if (spec.mkfs) {
        img = mkfs_jffs2(files, spec.peb, spec.mkfs_options);
    } else {
        // gw.hdr first, as mkfs.jffs2 puts a small root directory's files
        // first; one level of sub-directories.
        Jffs2Writer w(spec.peb);
        // Inode 1 is the root directory, so directories and files are numbered from 2 in the order
        // they are added. Example: files gw.hdr, x/a and x/b get gw.hdr 2, directory x 3, x/a 4
        // and x/b 5.
        uint32_t ino = 2;
        std::map<std::string, uint32_t> dirs;
        auto add = [&](const std::string& path, const Bytes& content) {
            // Only the first slash is split on, so a path such as a/b/c becomes directory a
            // holding a file named b/c.
            size_t slash = path.find('/');
            uint32_t pino = 1;
            if (slash != std::string::npos) {
                auto [it, fresh] = dirs.emplace(path.substr(0, slash), 0);
                // A directory entry is written only the first time a path names that directory;
                // later files reuse its inode as their parent.
                if (fresh) {
                    it->second = ino++;
                    w.dirent(1, it->second, 1, it->first, 4 /* DT_DIR */);
                }
                pino = it->second;
            }
            w.file(ino++, path.substr(slash == std::string::npos ? 0 : slash + 1), content, 1, pino);
        };
        if (files.count("gw.hdr"))
            add("gw.hdr", files.at("gw.hdr"));
        for (const auto& [name, content] : files)
            if (name != "gw.hdr")
                add(name, content);
        img = w.image();
    }
    // Pads with the erased value 0xFF up to whole erase blocks. Example: with peb 131072, a
    // 200000-byte area becomes 262144 bytes.
    img.resize((img.size() + spec.peb - 1) / spec.peb * spec.peb, 0xFF);
    return img;
}

} // namespace

// Lays out the header in its stored form: type and version in bytes 0 and 1, fields from byte 4
// on, and the CRC of the first 1020 bytes at 1020. With fix_crc false, h.crc is stored as given,
// which lets a test plant a wrong CRC.
Bytes header_record(const GW_Header& h, bool fix_crc)
{
    Bytes b(sizeof(GW_Header), 0);
    b[0] = h.type;
    b[1] = h.version;
    const GW_Header_Fields_v1& f = h.fields;
    put_be(b, 4, f.date);
    put_be(b, 8, f.length);
    put_be(b, 12, f.board_id);
    put_be(b, 16, f.chipset_idx);
    put_be(b, 20, f.chipset_id);
    std::memcpy(&b[24], f.binary_version, 16);
    put_be(b, 40, f.binary_size);
    put_be(b, 1020, fix_crc ? getcrc32(b.data(), 1020, 0) : h.crc);
    return b;
}

// Same layout rule as the header, over 2048 bytes: the signature field starts at byte 32 and the
// CRC of the first 2044 bytes sits at 2044.
Bytes signature_record(const GW_Signature& s, bool fix_crc)
{
    Bytes b(sizeof(GW_Signature), 0);
    b[0] = s.type;
    b[1] = s.version;
    put_be(b, 4, s.fields.date);
    std::memcpy(&b[8], s.fields.binary_version, 16);
    put_be(b, 24, s.fields.original_size);
    put_be(b, 28, s.fields.binary_size);
    std::memcpy(&b[32], s.fields.signature, sizeof s.fields.signature);
    put_be(b, 2044, fix_crc ? getcrc32(b.data(), 2044, 0) : s.crc);
    return b;
}

// Type 6 and version 1 are the values gw_mw_api_upgrade_check_splash accepts. The version is cut
// to 32 bytes, and the bitmap size and bitmap CRC sit at 36 and 40, ahead of the header CRC.
Bytes splash_record(const std::string& version, const Bytes& bitmaps)
{
    Bytes b(sizeof(GW_SPLASH), 0);
    b[0] = 6;
    b[1] = 1;
    std::memcpy(&b[4], version.data(), std::min<size_t>(version.size(), 32));
    put_be(b, 36, uint32_t(bitmaps.size()));
    put_be(b, 40, getcrc32(bitmaps.data(), uint32_t(bitmaps.size()), 0));
    put_be(b, 1020, getcrc32(b.data(), 1020, 0));
    b.insert(b.end(), bitmaps.begin(), bitmaps.end());
    return b;
}

// The date is fixed so that builds are repeatable. length 1024 is the header record's size. The
// version is cut to 16 bytes and is left unterminated when it fills them.
static GW_Header base_header(const ImageSpec& spec, const std::string& version)
{
    GW_Header h{};
    h.type = 1;
    h.version = 1;
    h.fields.date = 0x65000000;
    h.fields.length = 1024;
    h.fields.board_id = spec.board_id;
    h.fields.chipset_idx = spec.chipset_idx;
    h.fields.chipset_id = spec.chipset_id;
    std::memcpy(h.fields.binary_version, version.data(), std::min<size_t>(version.size(), 16));
    return h;
}

// binary_size stays 0 here, since only the running header's identity fields are compared against
// an image.
Bytes running_header(const ImageSpec& spec, const std::string& version)
{
    return header_record(base_header(spec, version));
}

Image build_image(const ImageSpec& spec)
{
    // The header holds the image size, and the rootfs holds the header: build
    // until the size the header claims is the size that comes out.
    uint64_t rootfs_size = spec.peb;
    Bytes hdr_rec, rootfs;
    GW_Header h;
    // Hooks run again on every round, so they must give the same result each time they are
    // applied. Four rounds without a stable size raise an exception instead of looping forever.
    for (int round = 0;; ++round) {
        if (round == 4)
            throw std::runtime_error("image size does not settle");
        h = base_header(spec, spec.version);
        // Example with peb P: round 0 stores 0, and if the area comes out as 2P, round 1 stores P.
        // If that area is again 2P, the loop stops.
        h.fields.binary_size = uint32_t(rootfs_size - spec.peb); // L - 2P
        if (spec.edit_header)
            spec.edit_header(h);
        hdr_rec = header_record(h);
        if (spec.edit_header_record)
            spec.edit_header_record(hdr_rec);
        auto files = spec.rootfs;
        files["gw.hdr"] = hdr_rec;
        if (spec.edit_root_files)
            spec.edit_root_files(files);
        rootfs = jffs2_area(files, spec);
        if (rootfs.size() == rootfs_size)
            break;
        rootfs_size = rootfs.size();
    }
    const uint64_t len = spec.peb + rootfs.size();

    GW_Signature s{};
    s.type = 2;
    s.version = 1;
    s.fields.date = h.fields.date;
    std::memcpy(s.fields.binary_version, h.fields.binary_version, 16);
    // With L = P + rootfs size, original_size is L - 2P, which equals the header's binary_size,
    // and binary_size is L - P.
    s.fields.original_size = uint32_t(len - 2 * spec.peb);
    s.fields.binary_size = uint32_t(len - spec.peb);
    Bytes copy = hdr_rec;
    if (spec.edit_header_copy)
        spec.edit_header_copy(copy);
    std::memcpy(s.fields.signature, copy.data(), 1024);
    // Edits made here feed into both the digest and the CRC below, so they stay self-consistent.
    // Edits to the stored record come only after both are computed.
    if (spec.edit_signature)
        spec.edit_signature(s);
    // Digest: the signature's first 32 bytes as stored, then bytes P..L.
    Bytes head = signature_record(s);
    MD5_CTX md5;
    MD5Init(&md5);
    MD5Update(&md5, head.data(), 32);
    MD5Update(&md5, rootfs.data(), unsigned(rootfs.size()));
    MD5Final(&md5);
    // The signature field holds the 1024-byte header copy followed by the 16-byte digest.
    std::memcpy(s.fields.signature + 1024, md5.digest, 16);
    Bytes sig_rec = signature_record(s);
    if (spec.edit_signature_record)
        spec.edit_signature_record(sig_rec);

    std::map<std::string, Bytes> sig_files{{"gw.sig", sig_rec}};
    if (spec.edit_sig_files)
        spec.edit_sig_files(sig_files);
    // Block 0 holds only gw.sig, and the rootfs starts right at offset P.
    Bytes block0 = jffs2_area(sig_files, spec);
    block0.resize(spec.peb, 0xFF); // anything beyond the first block is cut

    Image img;
    img.bytes = block0;
    img.bytes.insert(img.bytes.end(), rootfs.begin(), rootfs.end());
    img.header = hdr_rec;
    img.signature = sig_rec;
    return img;
}

} // namespace gw::test
