// Builds firmware images and splash screens as the image tools do: header
// and signature records (big-endian, CRC, MD5) wrapped in JFFS2, with hooks
// to spoil any one of them.
#pragma once

#include "gw_mw_api_upgrade.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace gw::test {

using Bytes = std::vector<uint8_t>;

// Header fields in host order; to_be() gives the stored record with its CRC.
Bytes header_record(const GW_Header& h, bool fix_crc = true);
Bytes signature_record(const GW_Signature& s, bool fix_crc = true);
Bytes splash_record(const std::string& version, const Bytes& bitmaps);

struct ImageSpec {
    uint32_t peb = 128 * 1024;
    uint32_t board_id = 0x0A01, chipset_idx = 2, chipset_id = 0x101;
    std::string version = "fw-2.0.0";
    std::map<std::string, Bytes> rootfs; // files besides gw.hdr
    // mkfs.jffs2 options for both JFFS2 areas; empty: our own writer.
    bool mkfs = false;
    std::string mkfs_options;
    // Hooks, each at its stage.
    std::function<void(GW_Header&)> edit_header;            // host order, before its CRC
    std::function<void(Bytes&)> edit_header_record;         // the stored header (in the rootfs)
    std::function<void(Bytes&)> edit_header_copy;           // the copy inside the signature
    std::function<void(GW_Signature&)> edit_signature;      // host order, before CRC and digest
    std::function<void(Bytes&)> edit_signature_record;      // after the CRC
    std::function<void(std::map<std::string, Bytes>&)> edit_sig_files;  // files of block 0
    std::function<void(std::map<std::string, Bytes>&)> edit_root_files; // rootfs incl. gw.hdr
};

struct Image {
    Bytes bytes;
    Bytes header;    // as stored
    Bytes signature; // as stored
};

Image build_image(const ImageSpec& spec);

// The running system's /gw.hdr for the same board.
Bytes running_header(const ImageSpec& spec, const std::string& version = "fw-1.0.0");

} // namespace gw::test
