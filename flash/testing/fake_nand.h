// Test support: an in-memory NAND behind the platform interface. Each MTD
// device /dev/mtdN is a byte array with an erase size, bad blocks and faults
// to inject; every request is recorded in order. Programming only clears
// bits, as on real NAND, so a block written without an erase shows it.
// Erase blocks are numbered in units of the device's own erase size; an
// erase must start and end on its boundaries, as the kernel demands.
#pragma once

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/platform/platform.h"

namespace fake_nand {

// What a device holds before the test touches it: neither 0xFF (erased) nor
// data, so untouched bytes are told apart from both.
constexpr uint8_t kStale = 0x3C;

struct Device {
    std::vector<uint8_t> bytes;
    uint32_t erasesize = 0x20000;
    std::set<uint32_t> bad_blocks;    // by erase block (of erasesize)
    std::set<uint32_t> query_fails;   // MEMGETBADBLOCK fails for these erase blocks
    std::set<uint32_t> erase_fails;   // MEMERASE fails at these erase blocks
    std::set<uint32_t> write_fails;   // a write starting in these blocks of 0x20000 fails
    std::set<uint32_t> short_writes;  // a write starting here stores half
    bool info_fails = false;          // MEMGETINFO fails
    bool lseek_fails = false;         // lseek fails
    bool close_fails = false;         // close fails (the descriptor is released all the same)
};

enum class Op { Open, BadBlockQuery, GetInfo, Erase, Write, Seek, Close };

struct Request {
    Op op;
    int device;
    uint64_t offset = 0;  // query and erase offset, write position
    uint64_t length = 0;  // erase length, write count
    const void *data = nullptr;
};

class FakeNand : public Platform {
public:
    static constexpr uint32_t kBlock = 0x20000;

    FakeNand() { install_platform(this); }
    ~FakeNand() override { install_platform(nullptr); }
    FakeNand(const FakeNand &) = delete;
    FakeNand &operator=(const FakeNand &) = delete;

    // A device of `blocks` blocks, all stale.
    Device &add_device(int id, uint32_t blocks) {
        Device &device = devices[id];
        device.bytes.assign(static_cast<size_t>(blocks) * kBlock, kStale);
        return device;
    }

    std::map<int, Device> devices;
    std::vector<Request> requests;
    int reboots = 0;

    int open_descriptors() const { return static_cast<int>(positions_.size()); }
    int count(Op op, int device = -1) const {
        int n = 0;
        for (const Request &request : requests)
            n += request.op == op && (device < 0 || request.device == device);
        return n;
    }
    std::vector<Request> of(Op op) const {
        std::vector<Request> found;
        for (const Request &request : requests) {
            if (request.op == op)
                found.push_back(request);
        }
        return found;
    }

    // Nothing of the SoC is modelled; the reboot is only counted.
    const char *soc_entry_dir() const override { return "/tmp/soc"; }
    const char *soc_device_path() const override { return "/tmp/soc/akmisc"; }
    int soc_ioctl(int, unsigned long, void *) override { return fail(ENOTTY); }
    void sync() override {}
    int reboot(int) override {
        ++reboots;
        return 0;
    }

    int mtd_open(const char *path, int flags) override {
        int id = -1;
        char rest = 0;
        if (std::sscanf(path, "/dev/mtd%d%c", &id, &rest) != 1 || devices.count(id) == 0)
            return fail(ENOENT);
        if ((flags & O_ACCMODE) != O_RDWR)
            return fail(EACCES);
        const int fd = next_fd_++;
        positions_[fd] = {id, 0};
        requests.push_back({Op::Open, id});
        return fd;
    }

    int mtd_get_bad_block(int fd, int64_t offset) override {
        Device *device = device_of(fd);
        if (device == nullptr)
            return fail(EBADF);
        requests.push_back({Op::BadBlockQuery, positions_[fd].device, static_cast<uint64_t>(offset)});
        if (device->erasesize == 0 || offset < 0 || static_cast<uint64_t>(offset) >= device->bytes.size())
            return fail(EINVAL);
        const uint32_t block = static_cast<uint32_t>(offset / device->erasesize);
        if (device->query_fails.count(block))
            return fail(EINVAL);
        return device->bad_blocks.count(block) ? 1 : 0;
    }

    int mtd_get_info(int fd, mtd_info_user *info) override {
        Device *device = device_of(fd);
        if (device == nullptr)
            return fail(EBADF);
        requests.push_back({Op::GetInfo, positions_[fd].device});
        if (device->info_fails)
            return fail(ENOTTY);
        *info = mtd_info_user{};
        info->type = MTD_NANDFLASH;
        info->size = static_cast<uint32_t>(device->bytes.size());
        info->erasesize = device->erasesize;
        info->writesize = 2048;
        info->oobsize = 64;
        return 0;
    }

    int mtd_erase(int fd, const erase_info_user *erase) override {
        Device *device = device_of(fd);
        if (device == nullptr)
            return fail(EBADF);
        requests.push_back({Op::Erase, positions_[fd].device, erase->start, erase->length});
        const uint64_t end = static_cast<uint64_t>(erase->start) + erase->length;
        const uint32_t unit = device->erasesize;
        if (unit == 0 || erase->start % unit != 0 || erase->length == 0 || erase->length % unit != 0 ||
            end > device->bytes.size())
            return fail(EINVAL);
        for (uint64_t at = erase->start; at < end; at += unit) {
            if (device->erase_fails.count(static_cast<uint32_t>(at / unit)))
                return fail(EIO);
        }
        std::fill(device->bytes.begin() + erase->start, device->bytes.begin() + static_cast<long>(end), 0xFF);
        return 0;
    }

    ssize_t mtd_write(int fd, const void *data, size_t count) override {
        Device *device = device_of(fd);
        if (device == nullptr)
            return fail(EBADF);
        uint64_t &position = positions_[fd].position;
        requests.push_back({Op::Write, positions_[fd].device, position, count, data});
        const uint32_t block = static_cast<uint32_t>(position / kBlock);
        if (position + count > device->bytes.size())
            return fail(ENOSPC);
        if (device->write_fails.count(block))
            return fail(EIO);
        const size_t stored = device->short_writes.count(block) ? count / 2 : count;
        const auto *bytes = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < stored; ++i)
            device->bytes[position + i] &= bytes[i];
        position += stored;
        return static_cast<ssize_t>(stored);
    }

    int64_t mtd_lseek(int fd, int64_t offset, int whence) override {
        Device *device = device_of(fd);
        if (device == nullptr)
            return fail(EBADF);
        uint64_t &position = positions_[fd].position;
        requests.push_back({Op::Seek, positions_[fd].device, position, static_cast<uint64_t>(offset)});
        if (device->lseek_fails || whence != SEEK_CUR)
            return fail(EINVAL);
        position += static_cast<uint64_t>(offset);
        return static_cast<int64_t>(position);
    }

    int mtd_close(int fd) override {
        auto found = positions_.find(fd);
        if (found == positions_.end())
            return fail(EBADF);
        requests.push_back({Op::Close, found->second.device});
        const bool fails = devices[found->second.device].close_fails;
        positions_.erase(found);
        return fails ? fail(EIO) : 0;
    }

private:
    struct Position {
        int device;
        uint64_t position;
    };

    static int fail(int error) {
        errno = error;
        return -1;
    }
    Device *device_of(int fd) {
        auto found = positions_.find(fd);
        return found == positions_.end() ? nullptr : &devices[found->second.device];
    }

    std::map<int, Position> positions_;
    int next_fd_ = 100;
};

}  // namespace fake_nand
