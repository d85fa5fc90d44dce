// Simulator fixtures for the flash library's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "gw_mtd_sim.h"

namespace gw::test {

// NAND: 128 KiB blocks, 2048-byte pages unless told otherwise.
gw_mtd_sim_geometry nand(unsigned blocks, uint32_t erasesize = 128 * 1024, uint32_t page = 2048);
// NOR: 64 KiB blocks, write size 1.
gw_mtd_sim_geometry nor(unsigned blocks, uint32_t erasesize = 64 * 1024);

// Adds the device or fails the test.
void add_device(const std::string& path, const gw_mtd_sim_geometry& g);
// The device's cells (empty span when unknown).
std::span<uint8_t> cells(const std::string& path);
// One erase block of the device.
std::span<uint8_t> block(const std::string& path, unsigned index);

// Starts every test on an empty simulator and checks at the end that no
// simulated descriptor was left open.
class MtdSimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace gw::test
