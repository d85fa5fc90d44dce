// MD5 throughput beside OpenSSL's, and the cost of reading a record whose
// first copies sit in bad or corrupt blocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <vector>

#include "gw_md5.h"
#include "gw_mtd.h"
#include "gw_partition.h"
#ifdef GW_MTD_SIM
#include "gw_mtd_sim.h"
#endif

namespace {

// 64 MiB of bytes from mt19937 seeded with 1. They are built once on the first call, outside any
// timed loop, and shared so both MD5 benchmarks hash identical input.
const std::vector<unsigned char>& data64()
{
    static std::vector<unsigned char> d = [] {
        std::vector<unsigned char> v(64u << 20);
        std::mt19937 rng(1);
        for (auto& b : v)
            b = static_cast<unsigned char>(rng());
        return v;
    }();
    return d;
}

void BM_gw_md5_64MiB(benchmark::State& state)
{
    const auto& d = data64();
    for (auto _ : state) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        // 64 MiB is 67108864 bytes, which fits the unsigned length.
        MD5Update(&ctx, d.data(), static_cast<unsigned>(d.size()));
        MD5Final(&ctx);
        benchmark::DoNotOptimize(ctx.digest);
    }
    // Iterations times 64 MiB lets the library report throughput in bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_gw_md5_64MiB)->Unit(benchmark::kMillisecond);

void BM_openssl_md5_64MiB(benchmark::State& state)
{
    const auto& d = data64();
    for (auto _ : state) {
        unsigned char md[16];
        unsigned len = 0;
        // A one-shot digest that includes context setup and teardown, like the MD5Init/Final pair
        // above.
        EVP_Digest(d.data(), d.size(), md, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_openssl_md5_64MiB)->Unit(benchmark::kMillisecond);

#ifdef GW_MTD_SIM
// 128 blocks of 128 KiB NAND; the first 100 alternate bad and corrupt.
void BM_record_read_100_of_128_blocks_unusable(benchmark::State& state)
{
    const char* dev = "/dev/mtd_rip_rw";
    gw_mtd_sim_reset();
    // 128 erase blocks of 128 KiB each, with the erase size that the corruption loop below uses as
    // its block stride.
    gw_mtd_sim_geometry g{MTD_NANDFLASH, 128u * 128 * 1024, 128 * 1024, 2048, 64, 0};
    gw_mtd_sim_add(dev, &g);
    GW_Partition p{};
    p.dev_name = dev;
    p.gw_type = 4;
    p.gw_version = 1;
    p.gw_size = 1024;
    p.gw_csum = 1020;
    gw_init_partition(&p, -1);
    std::vector<unsigned char> rec(1024, 0x42);
    int fd = gw_mtd_open(dev, O_RDWR);
    // The record is written once, before any block is damaged.
    gw_write_struct_partition(&p, rec.data(), fd);
    size_t size = 0;
    unsigned char* cells = gw_mtd_sim_data(dev, &size);
    // Odd blocks are marked bad and even blocks get one bit flipped at byte 100. That gives 50 bad
    // and 50 corrupt blocks, so a read must get past block 99 to find a good copy.
    for (unsigned b = 0; b < 100; ++b) {
        if (b % 2)
            gw_mtd_sim_set_bad(dev, b, 1);
        else
            cells[size_t{b} * g.erasesize + 100] ^= 1;
    }
    FILE* quiet = freopen("/dev/null", "w", stderr);  // 50 checksum lines per read
    unsigned long calls = 0;
    for (auto _ : state) {
        unsigned long before = gw_mtd_sim_calls();
        int rc = gw_read_struct_partition(&p, 0xFF, rec.data(), fd);
        // Only the last iteration's device call count is kept and reported as the counter.
        calls = gw_mtd_sim_calls() - before;
        benchmark::DoNotOptimize(rc);
    }
    (void)quiet;
    state.counters["device_calls_per_read"] = static_cast<double>(calls);
    gw_mtd_close(fd);
    gw_mtd_sim_reset();
}
BENCHMARK(BM_record_read_100_of_128_blocks_unusable)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
