// Simulator fixtures for the flash library's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

// A descriptor opened through the library's device calls, closed at scope end.
class Fd {
public:
    Fd(const std::string& path, int flags);
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A record frame of `size` bytes with the CRC word at `csum` made valid:
// type, version, two zero bytes, then bytes seed, seed+1, ... up to csum.
std::vector<uint8_t> record(uint32_t size, uint32_t csum, uint8_t type, uint8_t version, uint8_t seed);
// Writes `bytes` straight into the cells at the start of block `index`.
void put(const std::string& path, unsigned index, std::span<const uint8_t> bytes);

// A fresh 2-block NOR /dev/mtd_boot_opt holding, in both blocks, a valid
// boot-options record with these indexes.
void set_boot_options(int32_t boot_index, int32_t splash_index);

// Starts every test on an empty simulator and checks at the end that no
// simulated descriptor was left open.
class MtdSimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace gw::test
