// The described chip's MTD partitions as the kernel's MTD layer over
// nandsim answers them, for the device's own writer in the preflight: the
// geometry, bad blocks, erases and writes that fail once their `after`
// count has passed (nandsim's weakblocks and weakpages), the bounds the
// kernel checks (EINVAL past a partition's end, ENOSPC at it). No data is
// kept: each open of a device records which erase blocks it erased and
// which pages it programmed. As nandsim does, a failed erase still erases
// its block and a failed page write still stores its page.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/platform/platform.h"
#include "tools/romtool/device.h"

struct mtd_info_user;
struct erase_info_user;

namespace romtool {

class NandModel {
public:
    struct Partition {
        uint64_t size = 0;
        uint32_t erasesize = 0;
        uint32_t pages_per_block = 0;
        std::set<uint32_t> bad;                // erase blocks
        std::map<uint32_t, int64_t> erasable;  // erase block -> erases left before they fail
        std::map<uint64_t, int64_t> writable;  // page -> writes left before they fail
    };
    // What one open of a device saw, until its close.
    struct Session {
        int device = 0;
        uint64_t erased_bytes = 0;
        uint64_t written_bytes = 0;
        int writes = 0;                 // writes that stored what they were given
        std::set<uint32_t> erased;      // erase blocks left erased (a failed erase's too)
        std::set<uint64_t> programmed;  // pages that hold what was written (a failed write's last too)
        bool closed = false;
        // The first failed erase, write or seek: the request, its offset (a
        // seek's: the position it started from and the one it asked for) and errno.
        std::string failed_call;
        uint64_t failed_at = 0;
        int64_t failed_to = 0;
        int failed_errno = 0;
    };

    // Every request, in order, for a caller that asks for them (the test
    // that holds this model to the writer's in-memory NAND).
    enum class Op { Open, BadBlockQuery, GetInfo, Erase, Write, Seek, Close };
    struct Request {
        Op op;
        int device;
        uint64_t offset = 0;  // query and erase offset, write and seek position
        uint64_t length = 0;  // erase length, write count, seek distance
    };

    explicit NandModel(const DeviceDescription &d);
    void record_requests(std::vector<Request> *requests) { requests_ = requests; }

    int open(const char *path, int flags);
    int get_bad_block(int fd, int64_t offset);
    int get_info(int fd, mtd_info_user *info);
    int erase(int fd, const erase_info_user *erase);
    ssize_t write(int fd, const void *data, size_t count);
    int64_t lseek(int fd, int64_t offset, int whence);
    int close(int fd);

    const std::vector<Session> &sessions() const { return sessions_; }
    const std::vector<Partition> &partitions() const { return partitions_; }

private:
    struct Open {
        size_t session;
        uint64_t position;
    };
    Partition *partition_of(int fd);
    void record(int fd, Op op, uint64_t offset = 0, uint64_t length = 0);
    void failed(int fd, const char *call, uint64_t at, int error, int64_t to = 0);

    std::vector<Partition> partitions_;
    std::vector<Session> sessions_;
    std::map<int, Open> open_;
    int next_fd_ = 1000;
    std::vector<Request> *requests_ = nullptr;
};

// A platform whose MTD requests `nand` answers; the SoC side is the
// subclass's.
class NandPlatform : public Platform {
public:
    explicit NandPlatform(NandModel &nand) : nand_(nand) {}
    int mtd_open(const char *path, int flags) override { return nand_.open(path, flags); }
    int mtd_get_bad_block(int fd, int64_t offset) override { return nand_.get_bad_block(fd, offset); }
    int mtd_get_info(int fd, mtd_info_user *info) override { return nand_.get_info(fd, info); }
    int mtd_erase(int fd, const erase_info_user *erase) override { return nand_.erase(fd, erase); }
    ssize_t mtd_write(int fd, const void *data, size_t count) override { return nand_.write(fd, data, count); }
    int64_t mtd_lseek(int fd, int64_t offset, int whence) override { return nand_.lseek(fd, offset, whence); }
    int mtd_close(int fd) override { return nand_.close(fd); }

private:
    NandModel &nand_;
};

}  // namespace romtool
