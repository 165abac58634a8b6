// The MTD partition writer: writes the marked partitions of a validated
// image to their NAND flash devices (/dev/mtdN) in 128 KiB erase blocks,
// erasing every good block, stepping over bad ones, padding the last partial
// block with 0xFF, and reporting a progress percentage after each good block.
//
// Every device request goes through the platform interface
// (sys/platform/platform.h). Full blocks are written straight from the
// image memory; only the padded last block, and the first block of a
// partition whose prefix is decrypted, go through one scratch block. The
// image is only read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/env_table.h"
#include "image/rom_format.h"

constexpr uint32_t FLASH_BLOCK_SIZE = 0x20000;

// Where the writer shows its progress. The upgrade run binds it to the UI
// notifier's SetUpgradingProgressBar; tests bind it to a recorder.
class FlashProgress {
public:
    virtual int SetUpgradingProgressBar(int progress) = 0;

protected:
    ~FlashProgress() = default;
};

// Writes every partition among the first `partition_num` whose write flag is
// 1, decrypting the 1 KiB prefix on its way to the flash when g_encrypt_type
// is 1 (the image is never written: it may be a read-only mapping, and
// partitions may share their data), then reports 100. `image_size` is the
// image's extent: a partition whose data reach past it is refused (-91)
// before anything is written to it; the validation has refused such images
// already. 0, or the
// writer's negative result after its text was logged; later partitions are
// then left alone and 100 is not reported. A partition_num above 14 is
// refused with -79.
int burn_partitions(const uint8_t *image, size_t image_size, const EnvTable &env, int partition_num,
                    const PartitionHeader *partitions, const int32_t *write_flags, FlashProgress &ui);

// Writes one partition of `partition->partition_size` bytes at `data`, as
// they are, to /dev/mtd<partition_id>, whose length is taken from the
// "mtd<N>" entry of `env`. The device's erase size is asked once; an erase
// size below 0x20000 that divides it has each block checked and erased
// erase block by erase block (one bad one makes the block bad). `n` is the
// number of partitions of the burn; the partition's share of the bar is
// 2 * (84 / (2 * n)) points from *progress on.
//   0    written; *progress grown by its share
//   -1   null header, data or progress, or n below 1
//   -85  no "mtd<N>" entry
//   -83  the device cannot be opened
//   -82  the geometry cannot be asked, or its erase size does not divide
//        0x20000 (nothing erased or written then); an erase, or the step
//        over a bad block, failed
//   -81  a block write failed or stored fewer bytes than asked, or the
//        partition's good whole blocks (bad ones skipped, a part block at
//        the end of the range unused) were too few for the data
// *progress is left as it was on every failure.
int write_mtd_flash_with_progress(const PartitionHeader *partition, const uint8_t *data, const EnvTable &env,
                                  int *progress, int n, FlashProgress &ui);
