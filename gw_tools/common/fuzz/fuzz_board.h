// The fuzz targets' device: 8 KiB erase blocks (the least mkfs.jffs2 makes), so that whole images fit in
// the few kilobytes a fuzzer mutates.
#pragma once

#include "image_fixture.h"

namespace gw::fuzz {

constexpr uint32_t kPeb = 8192;

// An image spec for the board of the fuzz board table.
inline gw::test::ImageSpec image_spec()
{
    gw::test::ImageSpec spec;
    spec.peb = kPeb;
    spec.board_id = 0x0A01;
    spec.chipset_idx = 2;
    spec.chipset_id = 0x101;
    return spec;
}

} // namespace gw::fuzz
