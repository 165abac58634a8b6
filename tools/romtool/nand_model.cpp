/*
 * Models NAND flash partitions in memory behind calls shaped like open, ioctl, lseek, write and
 * close, and fails where the device description says so. Each open starts a session, which gathers
 * what was erased, programmed and refused and stays after close; open_ ties a descriptor to its
 * session and write position. Bad blocks and the remaining lives of weak blocks and pages belong
 * to the partition, so they carry over from one session to the next. Written bytes are not kept,
 * only the numbers of the pages they went to.
 */
#include "tools/romtool/nand_model.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace romtool {

namespace {

// Reports an error the way the system calls do: errno set and -1 returned.
int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

NandModel::NandModel(const DeviceDescription &d) {
    const uint32_t erasesize = static_cast<uint32_t>(d.erase_block);
    // The sum gives the size of a partition past the end of the list: on a chip of 100 blocks with
    // 10 and 20 listed, it gets the remaining 70.
    int64_t used = 0;
    for (int64_t blocks : d.partitions) {
        used += blocks;
    }
    for (int n = 0; n < d.mtd_count(); ++n) {
        // The listed partitions, then the chip's remaining blocks.
        const int64_t blocks =
            n < static_cast<int>(d.partitions.size()) ? d.partitions[static_cast<size_t>(n)] : d.chip_blocks() - used;
        Partition p;
        p.size = static_cast<uint64_t>(blocks) * erasesize;
        p.erasesize = erasesize;
        p.pages_per_block = erasesize / static_cast<uint32_t>(DEVICE_PAGE_SIZE);
        partitions_.push_back(p);
    }
    // The fault lists index partitions_ directly, so they must name partitions that exist.
    for (const BlockFault &f : d.bad_blocks) {
        partitions_[static_cast<size_t>(f.mtd)].bad.insert(static_cast<uint32_t>(f.block));
    }
    for (const BlockFault &f : d.erase_failures) {
        // `after` is the number of erases that still succeed; with 0 the first one fails.
        partitions_[static_cast<size_t>(f.mtd)].erasable[static_cast<uint32_t>(f.block)] = f.after;
    }
    for (const BlockFault &f : d.write_failures) {
        Partition &p = partitions_[static_cast<size_t>(f.mtd)];
        // Pages are numbered through the whole partition: with 64 pages per block, page 5 of block
        // 3 is 3 * 64 + 5 = 197.
        p.writable[static_cast<uint64_t>(f.block) * p.pages_per_block + static_cast<uint64_t>(f.page)] = f.after;
    }
}

// Gives null for a descriptor that was never opened or is closed. Callers must test this before
// record or failed, because those use open_[fd], which would create an entry for an unknown
// descriptor.
NandModel::Partition *NandModel::partition_of(int fd) {
    const auto found = open_.find(fd);
    return found == open_.end() ? nullptr : &partitions_[static_cast<size_t>(sessions_[found->second.session].device)];
}

void NandModel::record(int fd, Op op, uint64_t offset, uint64_t length) {
    if (requests_ != nullptr) {
        requests_->push_back({op, sessions_[open_[fd].session].device, offset, length});
    }
}

void NandModel::failed(int fd, const char *call, uint64_t at, int error, int64_t to) {
    Session &s = sessions_[open_[fd].session];
    // Only the first failure of a session is kept, with its errno and place; later ones leave it
    // unchanged.
    if (s.failed_call.empty()) {
        s.failed_call = call;
        s.failed_at = at;
        s.failed_to = to;
        s.failed_errno = error;
    }
}

int NandModel::open(const char *path, int flags) {
    int id = -1;
    char rest = 0;
    // The extra %c catches trailing text: "/dev/mtd3" converts one item and passes, "/dev/mtd3ro"
    // converts two and is refused.
    if (std::sscanf(path, "/dev/mtd%d%c", &id, &rest) != 1 || id < 0 || id >= static_cast<int>(partitions_.size())) {
        return fail(ENOENT);
    }
    (void)flags;
    // Numbers only count up, so a closed descriptor is never handed out again and its late use
    // gives EBADF.
    const int fd = next_fd_++;
    sessions_.push_back({});
    sessions_.back().device = id;
    open_[fd] = {sessions_.size() - 1, 0};
    record(fd, Op::Open);
    return fd;
}

int NandModel::get_bad_block(int fd, int64_t offset) {
    const Partition *p = partition_of(fd);
    if (p == nullptr) {
        return fail(EBADF);
    }
    // Recorded before the range check, so the request list holds refused queries as well; erase,
    // write and lseek do the same.
    record(fd, Op::BadBlockQuery, static_cast<uint64_t>(offset));
    // mtd_block_isbad: an offset outside the partition is refused.
    if (offset < 0 || static_cast<uint64_t>(offset) >= p->size) {
        return fail(EINVAL);
    }
    // The division rounds down, so an offset anywhere inside a block answers for that block.
    return p->bad.count(static_cast<uint32_t>(static_cast<uint64_t>(offset) / p->erasesize)) != 0 ? 1 : 0;
}

int NandModel::get_info(int fd, mtd_info_user *info) {
    const Partition *p = partition_of(fd);
    if (p == nullptr) {
        return fail(EBADF);
    }
    record(fd, Op::GetInfo);
    *info = mtd_info_user{};
    info->type = MTD_NANDFLASH;
    info->flags = MTD_CAP_NANDFLASH;
    info->size = static_cast<uint32_t>(p->size);
    info->erasesize = p->erasesize;
    info->writesize = static_cast<uint32_t>(DEVICE_PAGE_SIZE);
    info->oobsize = 64;
    return 0;
}

int NandModel::erase(int fd, const erase_info_user *erase) {
    Partition *p = partition_of(fd);
    if (p == nullptr) {
        return fail(EBADF);
    }
    const uint64_t start = erase->start;
    const uint64_t length = erase->length;
    record(fd, Op::Erase, start, length);
    // mtd_erase: the range must lie inside the partition; nand_erase_nand:
    // on erase block boundaries.
    if (start >= p->size || length > p->size - start) {
        // The start is tested first, so `size - start` cannot wrap, and subtracting avoids a sum
        // that could. A start equal to the size is refused even with length 0.
        failed(fd, "MEMERASE", start, EINVAL);
        return fail(EINVAL);
    }
    if (length == 0) {
        return 0;
    }
    if (start % p->erasesize != 0 || length % p->erasesize != 0) {
        failed(fd, "MEMERASE", start, EINVAL);
        return fail(EINVAL);
    }
    Session &s = sessions_[open_[fd].session];
    // Blocks are handled one by one, so a failure midway leaves the earlier blocks erased and
    // counted.
    for (uint64_t at = start; at < start + length; at += p->erasesize) {
        const uint32_t block = static_cast<uint32_t>(at / p->erasesize);
        // A bad block is never erased; a weak one fails once its erases are spent.
        if (p->bad.count(block) != 0) {
            failed(fd, "MEMERASE", at, EIO);
            return fail(EIO);
        }
        // nandsim erases the block before it reports the failure.
        s.erased.insert(block);
        s.erased_bytes += p->erasesize;
        const uint64_t first_page = static_cast<uint64_t>(block) * p->pages_per_block;
        // Drops the pages of this block from the programmed set: block 2 with 64 pages covers 128
        // up to, but not including, 192.
        s.programmed.erase(s.programmed.lower_bound(first_page),
                           s.programmed.lower_bound(first_page + p->pages_per_block));
        const auto weak = p->erasable.find(block);
        // With `after` at 2 the count goes 2, 1, 0 over two good erases, and the third fails.
        if (weak != p->erasable.end() && weak->second <= 0) {
            failed(fd, "MEMERASE", at, EIO);
            return fail(EIO);
        }
        if (weak != p->erasable.end()) {
            --weak->second;
        }
    }
    return 0;
}

ssize_t NandModel::write(int fd, const void *, size_t count) {
    Partition *p = partition_of(fd);
    if (p == nullptr) {
        return fail(EBADF);
    }
    uint64_t &position = open_[fd].position;
    record(fd, Op::Write, position, count);
    // mtdchar_write: nothing past the end, a write across it shortened.
    if (position == p->size) {
        failed(fd, "write", position, ENOSPC);
        return fail(ENOSPC);
    }
    if (position + count > p->size) {
        // Two pages written one page before the end become one page, and the caller sees the short
        // count in the return value.
        count = static_cast<size_t>(p->size - position);
    }
    if (count == 0) {
        return 0;
    }
    // Tested after the shortening, so it is the shortened count that must be whole pages.
    if (position % DEVICE_PAGE_SIZE != 0 || count % DEVICE_PAGE_SIZE != 0) {
        failed(fd, "write", position, EINVAL);
        return fail(EINVAL);
    }
    // Page by page; a weak page fails once its writes are spent, and the
    // write with it. nandsim programs the page before it reports the
    // failure: the pages up to and including it hold their data.
    Session &s = sessions_[open_[fd].session];
    // On a weak page the function returns from inside the loop: the pages so far stay in
    // `programmed`, but the position and the written totals do not move.
    for (uint64_t page = position / DEVICE_PAGE_SIZE; page < (position + count) / DEVICE_PAGE_SIZE; ++page) {
        s.programmed.insert(page);
        const auto weak = p->writable.find(page);
        if (weak == p->writable.end()) {
            continue;
        }
        if (weak->second <= 0) {
            failed(fd, "write", page * DEVICE_PAGE_SIZE, EIO);
            return fail(EIO);
        }
        --weak->second;
    }
    s.written_bytes += count;
    ++s.writes;
    position += count;
    return static_cast<ssize_t>(count);
}

int64_t NandModel::lseek(int fd, int64_t offset, int whence) {
    const Partition *p = partition_of(fd);
    if (p == nullptr) {
        return fail(EBADF);
    }
    uint64_t &position = open_[fd].position;
    // The record holds the position before the move and the offset as the caller gave it, whatever
    // `whence` is.
    record(fd, Op::Seek, position, static_cast<uint64_t>(offset));
    int64_t target = offset;
    if (whence == SEEK_CUR) {
        target += static_cast<int64_t>(position);
    } else if (whence == SEEK_END) {
        target += static_cast<int64_t>(p->size);
    } else if (whence != SEEK_SET) {
        return fail(EINVAL);
    }
    // mtdchar_lseek: anywhere from the start to the end itself.
    if (target < 0 || static_cast<uint64_t>(target) > p->size) {
        failed(fd, "lseek", position, EINVAL, target);
        return fail(EINVAL);
    }
    // The position may equal the size, and the next write there then gets ENOSPC. A refused seek
    // leaves it where it was.
    position = static_cast<uint64_t>(target);
    return target;
}

int NandModel::close(int fd) {
    const auto found = open_.find(fd);
    if (found == open_.end()) {
        return fail(EBADF);
    }
    // Recorded while the descriptor is still in open_, since record looks up its session there.
    // Only the descriptor goes; the session remains, marked closed.
    record(fd, Op::Close);
    sessions_[found->second.session].closed = true;
    open_.erase(found);
    return 0;
}

}  // namespace romtool
