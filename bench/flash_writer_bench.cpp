// The flash writer over an in-memory NAND, beside a plain loop that erases
// and writes each good block through the same platform calls: the ratio is
// the writer's own cost (bad-block query, geometry per block, progress).
// 16 MiB of data to a 20 MiB partition, without and with bad blocks.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "env/env_table.h"
#include "flash/flash_writer.h"
#include "image/rom_format.h"
#include "sys/platform/platform.h"

namespace {

constexpr uint32_t kBlock = FLASH_BLOCK_SIZE;
constexpr uint32_t kDataBytes = 16u << 20;
// At 20 MiB for 160 blocks a block is 128 KiB, so the 16 MiB of data fill 128 blocks and 32 remain
// to make up for bad ones.
constexpr uint32_t kPartitionBlocks = 160;

// One device, bytes copied in and out; only what the writer asks.
class MemoryNand : public Platform {
public:
    // The memory starts as 0xFF, the state that mtd_erase leaves behind.
    explicit MemoryNand(std::set<uint32_t> bad) : bytes_(size_t{kPartitionBlocks} * kBlock, 0xFF), bad_(bad) {}

    const char *soc_entry_dir() const override { return "/nonexistent"; }
    const char *soc_device_path() const override { return "/nonexistent"; }
    int soc_ioctl(int, unsigned long, void *) override { return -1; }
    void sync() override {}
    int reboot(int) override { return -1; }

    // Opening rewinds the single shared position, so each iteration writes from the start of the
    // partition again.
    int mtd_open(const char *, int) override {
        position_ = 0;
        return 3;
    }
    int mtd_get_bad_block(int, int64_t offset) override {
        return bad_.count(static_cast<uint32_t>(offset / kBlock)) ? 1 : 0;
    }
    int mtd_get_info(int, mtd_info_user *info) override {
        *info = mtd_info_user{};
        info->erasesize = kBlock;
        info->size = static_cast<uint32_t>(bytes_.size());
        return 0;
    }
    // The erase works on the offset it is given and leaves the write position alone, so erasing a
    // block and then writing it needs no seek in between.
    int mtd_erase(int, const erase_info_user *erase) override {
        std::memset(bytes_.data() + erase->start, 0xFF, erase->length);
        return 0;
    }
    // Writes at the current position and moves it on. A write that would pass the end is refused
    // whole with ENOSPC, and nothing is copied.
    ssize_t mtd_write(int, const void *data, size_t count) override {
        if (position_ + count > bytes_.size()) {
            errno = ENOSPC;
            return -1;
        }
        std::memcpy(bytes_.data() + position_, data, count);
        position_ += count;
        return static_cast<ssize_t>(count);
    }
    // The third argument is not looked at: the offset is added to the current position, which is
    // what SEEK_CUR asks for.
    int64_t mtd_lseek(int, int64_t offset, int) override {
        position_ += static_cast<size_t>(offset);
        return static_cast<int64_t>(position_);
    }
    int mtd_close(int) override { return 0; }

private:
    std::vector<uint8_t> bytes_;
    std::set<uint32_t> bad_;
    size_t position_ = 0;
};

// Keeps only the last value, so the progress reports cost the benchmark next to nothing beyond the
// writer's own work.
class NoProgress : public FlashProgress {
public:
    int SetUpgradingProgressBar(int progress) override {
        last = progress;
        return 0;
    }
    int last = 0;
};

// A count of 4 gives blocks 3, 40, 77 and 114. All lie within the first 132 blocks, the stretch
// that 128 data blocks and 4 bad ones take up, so each is met while data is still being written.
std::set<uint32_t> bad_blocks(int64_t count) {
    std::set<uint32_t> bad;
    for (int64_t i = 0; i < count; ++i)
        bad.insert(static_cast<uint32_t>(3 + 37 * i));
    return bad;
}

struct Partition {
    Partition() : image(256 + kDataBytes) {
        // The product alone would repeat every 256 bytes; the shifted term adds one more every
        // 2048 bytes, so neighbouring stretches differ.
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
        header.partition_id = 2;
        header.partition_size = kDataBytes;
        header.partition_offset = 256;
        // The name follows the "mtd%d" form that env_table_mtd_range looks up and belongs to
        // partition id 2 above. The end address is the first one past the 160 blocks.
        std::snprintf(env.entries[0].name, sizeof env.entries[0].name, "mtd2");
        env.entries[0].start_addr = 0x200000;
        env.entries[0].end_addr = 0x200000 + kPartitionBlocks * kBlock;
    }
    std::vector<uint8_t> image;
    PartitionHeader header{};
    EnvTable env{};
};

void BM_WriteMtdFlash(benchmark::State &state) {
    MemoryNand nand(bad_blocks(state.range(0)));
    install_platform(&nand);
    // Static, so the 16 MiB image is built once and outside the timed loop.
    static Partition partition;
    NoProgress progress;
    for (auto _ : state) {
        // Set anew in each iteration because the writer receives its address and could otherwise
        // carry a value over.
        int value = 16;
        const int result = write_mtd_flash_with_progress(&partition.header, partition.image.data() + 256, partition.env,
                                                         &value, 1, progress);
        if (result != 0)
            state.SkipWithError("write failed");
    }
    // The nand object dies with this function, so the global pointer to it must be withdrawn
    // first.
    install_platform(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataBytes);
}
BENCHMARK(BM_WriteMtdFlash)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);

// The same blocks through the same calls, nothing else.
void BM_PlainBlockLoop(benchmark::State &state) {
    MemoryNand nand(bad_blocks(state.range(0)));
    // Calling through the base class reference keeps the plain loop on the same interface as the
    // writer.
    Platform &platform = nand;
    static Partition partition;
    for (auto _ : state) {
        const int fd = platform.mtd_open("/dev/mtd2", O_RDWR);
        const uint8_t *next = partition.image.data() + 256;
        const uint8_t *end = next + kDataBytes;
        for (uint32_t b = 0; b < kPartitionBlocks; ++b) {
            if (platform.mtd_get_bad_block(fd, int64_t{b} * kBlock) == 1) {
                // Moves the write position past the bad block so that it stays level with b.
                // Without it the next good block's data would land in the bad one.
                platform.mtd_lseek(fd, kBlock, SEEK_CUR);
                continue;
            }
            erase_info_user erase{b * kBlock, kBlock};
            platform.mtd_erase(fd, &erase);
            // Every good block is erased but only the data is written: with no bad blocks, 0 to
            // 127 are written and 128 to 159 just erased.
            if (next < end) {
                platform.mtd_write(fd, next, kBlock);
                next += kBlock;
            }
        }
        platform.mtd_close(fd);
        benchmark::DoNotOptimize(next);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataBytes);
}
BENCHMARK(BM_PlainBlockLoop)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
