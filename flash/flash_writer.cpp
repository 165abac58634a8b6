// The MTD partition writer.
#include "flash/flash_writer.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image/cipher.h"
#include "image/result_codes.h"
#include "log/logger.h"
#include "sys/platform/platform.h"

namespace {

constexpr int kNameSize = 32;
constexpr int kProgressStart = 16;
constexpr int kProgressShare = 84;
constexpr int kProgressDone = 100;

// Tags and numbers of the writer's error lines; fixed parts of the messages.
constexpr const char *kTagCheckBadBlock = "check_bad_block";
constexpr const char *kTagErase = "non_region_erase";
constexpr const char *kTagWriter = "write_mtd_flash_with_progress";
constexpr int kLineBadBlockQuery = 1207;
constexpr int kLineBadBlockFound = 1213;
constexpr int kLineEraseRequest = 1190;
constexpr int kLineEraseErrno = 1290;
constexpr int kLineWriteBlock = 1303;
constexpr int kLineWriteLast = 1326;

// The padded last block. The process is single-threaded and writes one
// partition at a time, so one block serves every partition.
uint8_t g_scratch_block[FLASH_BLOCK_SIZE];

enum class BlockState { Good, Bad };

BlockState check_bad_block(Platform &platform, int fd, int64_t offset) {
    const int answer = platform.mtd_get_bad_block(fd, offset);
    if (answer < 0) {
        log_error("ioctl error MEMGETBADBLOCK [%s-%d] errno=%d", kTagCheckBadBlock, kLineBadBlockQuery, errno);
        return BlockState::Bad;
    }
    if (answer == 1) {
        log_error("[%s-%d] MEMGETBADBLOCK found a bad block at 0x%x, skip it", kTagCheckBadBlock, kLineBadBlockFound,
                  static_cast<unsigned>(offset));
        return BlockState::Bad;
    }
    return BlockState::Good;
}

// Erases the block at `offset` by the erase size the device reports. When the
// device cannot tell its geometry the block is left as it is. 0, or -1 after
// the erase request's lines.
int erase_block(Platform &platform, int fd, int64_t offset) {
    mtd_info_user info{};
    if (platform.mtd_get_info(fd, &info) < 0)
        return 0;
    if (info.erasesize != FLASH_BLOCK_SIZE) {
        log_error("------------FLASH_BLOCK_SIZE------ERROR---------------meminfo.erasesize = 0x%x\n", info.erasesize);
    }
    erase_info_user erase{};
    erase.start = static_cast<uint32_t>(offset);
    erase.length = info.erasesize;
    const int result = platform.mtd_erase(fd, &erase);
    if (result != 0) {
        const int erase_errno = errno;
        log_error("Adding [%s-%d] nRet=%d", kTagErase, kLineEraseRequest, result);
        log_error("[%s-%d] errno=%d", kTagWriter, kLineEraseErrno, erase_errno);
        return -1;
    }
    return 0;
}

// One whole block from `data`; a write that stores fewer bytes than a block
// leaves the block part-written and counts as a failure. 0 or -1.
int write_block(Platform &platform, int fd, const uint8_t *data, int line, bool with_strerror) {
    const ssize_t written = platform.mtd_write(fd, data, FLASH_BLOCK_SIZE);
    if (written < 0) {
        const int write_errno = errno;
        if (with_strerror) {
            log_error("[%s-%d] errno=%d, strerror = %s\n", kTagWriter, line, write_errno, std::strerror(write_errno));
        } else {
            log_error("[%s-%d] errno=%d\n", kTagWriter, line, write_errno);
        }
        return -1;
    }
    if (static_cast<size_t>(written) != FLASH_BLOCK_SIZE) {
        log_error("[%s-%d] short write: 0x%zx of 0x%x bytes stored\n", kTagWriter, line, static_cast<size_t>(written),
                  FLASH_BLOCK_SIZE);
        return -1;
    }
    return 0;
}

}  // namespace

int write_mtd_flash_with_progress(const PartitionHeader *partition, const uint8_t *data, const EnvTable &env,
                                  int *progress, int n, FlashProgress &ui) {
    // A share needs at least one partition; n below 1 would divide by zero.
    if (partition == nullptr || data == nullptr || progress == nullptr || n < 1)
        return UPD_MSG_INVALID_ARG;
    const int progress_step = kProgressShare / (2 * n);

    const int id = static_cast<int>(partition->partition_id);
    uint32_t start_addr = 0;
    uint32_t end_addr = 0;
    if (env_table_mtd_range(env, id, &start_addr, &end_addr) != 0) {
        return UPD_MSG_MTD_ENV_LOSED;
    }

    Platform &platform = current_platform();
    char path[kNameSize];
    std::snprintf(path, sizeof path, "/dev/mtd%d", id);
    const int fd = platform.mtd_open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_error("%s open failed!\n", path);
        return UPD_MSG_MTD_OPEN_ERR;
    }

    const uint32_t size = partition->partition_size;
    const uint32_t part_blocks = (end_addr - start_addr) / FLASH_BLOCK_SIZE;
    const uint32_t data_blocks = size / FLASH_BLOCK_SIZE;
    const uint32_t last_size = size % FLASH_BLOCK_SIZE;
    const int base = *progress + progress_step;
    log_debug("part_blocks:%d, data_blocks:%d size:%x\n", static_cast<int>(part_blocks), static_cast<int>(data_blocks),
              size);

    // Writes go to the device's file position, which moves one block with
    // every block written and every bad block stepped over: data block k
    // lands in the k-th good block.
    const uint8_t *next = data;
    uint32_t j = 0;
    uint32_t bad_blocks = 0;
    int result = UPD_MSG_OK;
    for (uint32_t b = 0; b < part_blocks && result == UPD_MSG_OK; ++b) {
        const int64_t offset = static_cast<int64_t>(b) * FLASH_BLOCK_SIZE;
        if (check_bad_block(platform, fd, offset) == BlockState::Bad) {
            ++bad_blocks;
            if (platform.mtd_lseek(fd, FLASH_BLOCK_SIZE, SEEK_CUR) < 0)
                result = UPD_MSG_FLASH_ERASE_ERR;
            continue;
        }
        if (erase_block(platform, fd, offset) != 0) {
            result = UPD_MSG_FLASH_ERASE_ERR;
            break;
        }
        if (j < data_blocks) {
            if (write_block(platform, fd, next, kLineWriteBlock, false) != 0) {
                result = UPD_MSG_FLASH_WRITE_ERR;
                break;
            }
            next += FLASH_BLOCK_SIZE;
        } else if (j == data_blocks) {
            log_debug("last size:%x\n", last_size);
            if (last_size != 0) {
                std::memset(g_scratch_block, 0xFF, sizeof g_scratch_block);
                std::memcpy(g_scratch_block, next, last_size);
                if (write_block(platform, fd, g_scratch_block, kLineWriteLast, true) != 0) {
                    result = UPD_MSG_FLASH_WRITE_ERR;
                    break;
                }
                log_error("write done\n");
            }
        }
        ++j;
        ui.SetUpgradingProgressBar(base + static_cast<int>(j) * progress_step / static_cast<int>(part_blocks));
    }

    // Bad blocks (or a range of fewer blocks than the data) may leave data
    // that found no good block; the partition is then incomplete.
    if (result == UPD_MSG_OK && j <= data_blocks) {
        const uint32_t left = size - j * FLASH_BLOCK_SIZE;
        if (left != 0) {
            // The range alone may be shorter than the data; bad blocks may
            // take what would have been enough.
            const bool range_short = static_cast<uint64_t>(part_blocks) * FLASH_BLOCK_SIZE < size;
            const char *cause = range_short ? (bad_blocks != 0 ? "due to bad blocks and a range shorter than the data"
                                                               : "due to a range shorter than the data")
                                            : "due to bad blocks";
            log_error("Data was only partially written %s: %s, 0x%x of 0x%x bytes left\n", cause, path, left, size);
            result = UPD_MSG_FLASH_WRITE_ERR;
        }
    }

    platform.mtd_close(fd);
    if (result == UPD_MSG_OK)
        *progress += 2 * progress_step;
    return result;
}

int burn_partitions(uint8_t *image, size_t image_size, const EnvTable &env, int partition_num,
                    const PartitionHeader *partitions, const int32_t *write_flags, FlashProgress &ui) {
    if (partition_num <= 0) {
        ui.SetUpgradingProgressBar(kProgressDone);
        return UPD_MSG_OK;
    }
    // The header records and flags are arrays of 14.
    if (partition_num > MAX_PARTITIONS) {
        print_upd_msg(UPD_MSG_PART_NUM_ERR);
        return UPD_MSG_PART_NUM_ERR;
    }
    if (image == nullptr || partitions == nullptr || write_flags == nullptr)
        return UPD_MSG_INVALID_ARG;

    int n = 0;
    for (int i = 0; i < partition_num; ++i) {
        if (write_flags[i] == 1)
            ++n;
    }

    int progress = kProgressStart;
    for (int i = 0; i < partition_num; ++i) {
        if (write_flags[i] != 1)
            continue;
        const PartitionHeader &partition = partitions[i];
        if (!rom_range_inside(partition.partition_offset, partition.partition_size, image_size)) {
            log_error("image too short: %s at 0x%llx needs 0x%llx bytes, image holds 0x%llx\n", "partition data",
                      static_cast<unsigned long long>(partition.partition_offset),
                      static_cast<unsigned long long>(partition.partition_size),
                      static_cast<unsigned long long>(image_size));
            print_upd_msg(UPD_MSG_PART_CHECKSUM_ERR);
            return UPD_MSG_PART_CHECKSUM_ERR;
        }
        uint8_t *data = image + partition.partition_offset;
        // Only the image in memory changes: a file is mapped privately.
        if (g_encrypt_type == 1 && static_cast<int32_t>(partition.partition_size) >= 1024) {
            aes_decrypt_prefix(cipher_builtin_key(), data, CIPHER_PREFIX_BYTES);
        }
        const int result = write_mtd_flash_with_progress(&partition, data, env, &progress, n, ui);
        if (result < 0) {
            print_upd_msg(result);
            return result;
        }
    }
    ui.SetUpgradingProgressBar(kProgressDone);
    return UPD_MSG_OK;
}
