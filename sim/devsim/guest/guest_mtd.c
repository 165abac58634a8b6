// The NAND through its MTD partitions: geometry and bad blocks (the read-back),
// one erase or write at a time, and the plain block loop.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "guest.h"

// On success the caller owns the descriptor and `info` is filled. On -1 the reason is already on
// stderr and nothing is left open, so callers just return 1.
int open_mtd(const char *path, int flags, struct mtd_info_user *info) {
    int fd = open(path, flags);
    if (fd < 0) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return -1;
    }
    if (ioctl(fd, MEMGETINFO, info) != 0) {
        fprintf(stderr, "%s: MEMGETINFO: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The JSON goes to stdout piece by piece while the loop visits the blocks, and the dump, if asked
// for, is written in the same pass.
int mtdinfo(int argc, char **argv) {
    if (argc != 2 && argc != 3)
        return usage();
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDONLY, &info);
    if (fd < 0)
        return 1;
    FILE *out = NULL;
    unsigned char *block = NULL;
    if (argc == 3) {
        out = fopen(argv[2], "wb");
        block = malloc(info.erasesize);
        if (!out || !block) {
            perror(argv[2]);
            return 1;
        }
    }
    printf("{\"type\":%u,\"size\":%u,\"erasesize\":%u,\"writesize\":%u,\"oobsize\":%u,\"bad_blocks\":[", info.type,
           info.size, info.erasesize, info.writesize, info.oobsize);
    const char *separator = "";
    int failed = 0, read_failed = 0;
    // The erasesize test comes first so that a device reporting 0 gives an empty list instead of a
    // division by zero.
    for (uint32_t b = 0; info.erasesize && b < info.size / info.erasesize; b++) {
        loff_t offset = (loff_t)b * info.erasesize;
        // Negative means the query itself failed: the block is not listed as bad, but query_failed
        // is set for the whole partition.
        int answer = ioctl(fd, MEMGETBADBLOCK, &offset);
        if (answer < 0)
            failed = 1;
        else if (answer > 0) {
            printf("%s%u", separator, b);
            separator = ",";
        }
        if (out) {
            // Refilled for each block, so a skipped one still takes its full length and block b
            // stays at b * erasesize in the dump.
            memset(block, 0xff, info.erasesize);
            // Bad blocks read as erased; corrected bit flips (EUCLEAN) still deliver the data.
            if (answer == 0 && pread(fd, block, info.erasesize, offset) != (ssize_t)info.erasesize && errno != EUCLEAN)
                read_failed = 1;
            fwrite(block, 1, info.erasesize, out);
        }
    }
    printf("],\"query_failed\":%s,\"read_failed\":%s}\n", failed ? "true" : "false", read_failed ? "true" : "false");
    if (out && fclose(out) != 0)
        return 1;
    free(block);
    close(fd);
    return 0;
}

// MTD:BLOCK... (partition number, erase block in it): each marked bad with
// MEMSETBADBLOCK, as nandsim's badblocks= would at its load (its one string
// holds 1023 characters), and checked with MEMGETBADBLOCK.
int mark_bad(int argc, char **argv) {
    enum { kMaxMtd = 64 };
    int fds[kMaxMtd];
    struct mtd_info_user infos[kMaxMtd];
    for (int n = 0; n < kMaxMtd; n++)
        fds[n] = -1;
    int failed = 0;
    for (int i = 1; i < argc && !failed; i++) {
        unsigned mtd = 0, block = 0;
        char end = 0;
        if (sscanf(argv[i], "%u:%u%c", &mtd, &block, &end) != 2 || mtd >= kMaxMtd) {
            fprintf(stderr, "mark-bad: %s is no MTD:BLOCK\n", argv[i]);
            failed = 2;
            break;
        }
        if (fds[mtd] < 0) {
            char path[32];
            snprintf(path, sizeof path, "/dev/mtd%u", mtd);
            fds[mtd] = open_mtd(path, O_RDWR, &infos[mtd]);
            if (fds[mtd] < 0) {
                failed = 1;
                break;
            }
        }
        const struct mtd_info_user *info = &infos[mtd];
        loff_t at = (loff_t)block * info->erasesize;
        if (info->erasesize == 0 || at >= info->size) {
            fprintf(stderr, "mark-bad: /dev/mtd%u has no block %u\n", mtd, block);
            failed = 1;
        } else if (ioctl(fds[mtd], MEMSETBADBLOCK, &at) != 0) {
            fprintf(stderr, "mark-bad: /dev/mtd%u: MEMSETBADBLOCK of block %u: %s\n", mtd, block, strerror(errno));
            failed = 1;
        } else if (ioctl(fds[mtd], MEMGETBADBLOCK, &at) != 1) {
            fprintf(stderr, "mark-bad: /dev/mtd%u: block %u is not bad once marked\n", mtd, block);
            failed = 1;
        }
    }
    for (int n = 0; n < kMaxMtd; n++)
        if (fds[n] >= 0)
            close(fds[n]);
    return failed;
}

// The outcome of the erase is the printed number, 0 or the errno; the exit status stays 0 even
// when the kernel refuses it.
int erase_block(int argc, char **argv) {
    if (argc != 3)
        return usage();
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDWR, &info);
    if (fd < 0)
        return 1;
    // Base 0 lets BLOCK be decimal or 0x hexadecimal. With 131072-byte erase blocks, block 3
    // starts at 393216.
    struct erase_info_user erase = {.start = (uint32_t)strtoul(argv[2], NULL, 0) * info.erasesize,
                                    .length = info.erasesize};
    int result = ioctl(fd, MEMERASE, &erase);
    printf("%d\n", result == 0 ? 0 : errno);
    close(fd);
    return 0;
}

// The pattern into one erase block of fd: 0 or the errno. A block holding
// anything (the installed firmware) is erased first, so that it then holds the
// pattern; an erased one is not, its erases are not spent.
static int write_pattern(int fd, const struct mtd_info_user *info, const unsigned char *block, const char *number) {
    off_t offset = (off_t)strtoul(number, NULL, 0) * info->erasesize;
    unsigned char *held = malloc(info->erasesize);
    if (!held)
        return ENOMEM;
    int erased = pread(fd, held, info->erasesize, offset) == (ssize_t)info->erasesize;
    for (uint32_t i = 0; i < info->erasesize && erased; i++)
        erased = held[i] == 0xff;
    free(held);
    if (!erased) {
        struct erase_info_user erase = {.start = (uint32_t)offset, .length = info->erasesize};
        if (ioctl(fd, MEMERASE, &erase) != 0)
            return errno;
    }
    ssize_t written = pwrite(fd, block, info->erasesize, offset);
    return written == (ssize_t)info->erasesize ? 0 : (written < 0 ? errno : EIO);
}

// write-block DEV BLOCK prints the errno; write-blocks DEV BLOCK... prints
// "BLOCK ERRNO" per block, one process for a whole prefill.
static int write_blocks_of(int argc, char **argv, int several) {
    if (several ? argc < 3 : argc != 3)
        return usage();
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDWR, &info);
    if (fd < 0)
        return 1;
    unsigned char *block = malloc(info.erasesize);
    if (!block)
        return 1;
    for (uint32_t i = 0; i < info.erasesize; i++)
        block[i] = (unsigned char)(i * 7 + 1);
    for (int i = 2; i < argc; i++) {
        int result = write_pattern(fd, &info, block, argv[i]);
        if (several)
            printf("%s %d\n", argv[i], result);
        else
            printf("%d\n", result);
    }
    free(block);
    close(fd);
    return 0;
}

int write_block(int argc, char **argv) { return write_blocks_of(argc, argv, 0); }

int write_blocks(int argc, char **argv) { return write_blocks_of(argc, argv, 1); }

// The plain writer every faster one is measured against: for each good block, one
// erase and one write of a full block, the last block padded with 0xFF.
int blockloop(int argc, char **argv) {
    if (argc < 3 || argc > 5 || (argc == 5 && strcmp(argv[4], "requests") != 0))
        return usage();
    const char *mark = argc >= 4 ? argv[3] : NULL;
    // "requests": after each block also what the upgrader's writer makes beyond this
    // loop: a debug line and a progress frame after the write (it asks the geometry
    // once, after the open, as this loop does)
    const int requests = argc == 5;
    // LOG_NDELAY connects to the log now, which keeps that cost out of the timed loop.
    if (requests)
        openlog("", LOG_NDELAY, LOG_USER);
    // Sent before the device is opened, so a run that fails later leaves a start mark with no end
    // mark.
    if (mark)
        send_mark(mark, "start");
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDWR, &info);
    if (fd < 0)
        return 1;
    int in = open(argv[2], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        perror(argv[2]);
        return 1;
    }
    unsigned char *block = malloc(info.erasesize);
    if (!block)
        return 1;
    // Opening the files and allocating the buffer are not timed; reading FILE is.
    int64_t start = monotonic_ns();
    off_t left = st.st_size;
    for (uint32_t b = 0; left > 0 && b < info.size / info.erasesize; b++) {
        loff_t offset = (loff_t)b * info.erasesize;
        // A bad block uses up no input: if block 1 is bad, the file's second block of data lands
        // in block 2.
        if (ioctl(fd, MEMGETBADBLOCK, &offset) > 0)
            continue;
        struct erase_info_user erase = {.start = (uint32_t)offset, .length = info.erasesize};
        if (ioctl(fd, MEMERASE, &erase) != 0) {
            perror("MEMERASE");
            return 1;
        }
        // Must precede the read, which overwrites just the bytes it gets. A 300000-byte file with
        // 131072-byte blocks leaves 37856 bytes for the third block, and the other 93216 stay
        // 0xFF.
        memset(block, 0xff, info.erasesize);
        ssize_t n = read(in, block, info.erasesize);
        if (n <= 0) {
            perror("read");
            return 1;
        }
        if (pwrite(fd, block, info.erasesize, offset) != (ssize_t)info.erasesize) {
            perror("write");
            return 1;
        }
        left -= n;
        // These requests fall inside the measured time; a progress frame that cannot be sent does
        // not stop the loop.
        if (requests) {
            syslog(LOG_DEBUG, "%s pid%d,tid%d,l%d: %s", "blockloop", (int)getpid(), (int)gettid(), 7,
                   "SetUpgradingProgressBar");
            (void)send_progress_frame(50, 0);
        }
    }
    int64_t elapsed = monotonic_ns() - start;
    // The good blocks ran out before the file did; no time is printed then.
    if (left > 0) {
        fprintf(stderr, "blockloop: %lld bytes did not fit\n", (long long)left);
        return 1;
    }
    free(block);
    close(in);
    close(fd);
    if (mark)
        send_mark(mark, "end");
    printf("%lld\n", (long long)elapsed);
    return 0;
}

// install DEV FILE: the firmware the device holds before a run. FILE is the
// partition from its start as the writer lays data out (bad blocks stepped over
// and 0xFF there); each good block it covers that is not all 0xFF is erased,
// written and read back to compare. Prints "DEV BYTES BLOCKS NS".
int install(int argc, char **argv) {
    if (argc != 3)
        return usage();
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDWR, &info);
    if (fd < 0)
        return 1;
    int in = open(argv[2], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        perror(argv[2]);
        return 1;
    }
    if (st.st_size > (off_t)info.size || info.erasesize == 0 || st.st_size % info.erasesize != 0) {
        fprintf(stderr, "%s: %lld bytes, not whole erase blocks of %s\n", argv[2], (long long)st.st_size, argv[1]);
        return 1;
    }
    unsigned char *block = malloc(info.erasesize), *back = malloc(info.erasesize);
    if (!block || !back)
        return 1;
    int64_t start = monotonic_ns();
    uint32_t blocks = (uint32_t)(st.st_size / info.erasesize), written = 0;
    for (uint32_t b = 0; b < blocks; b++) {
        loff_t offset = (loff_t)b * info.erasesize;
        if (pread(in, block, info.erasesize, offset) != (ssize_t)info.erasesize) {
            perror(argv[2]);
            return 1;
        }
        int erased = 1;
        for (uint32_t i = 0; i < info.erasesize && erased; i++)
            erased = block[i] == 0xff;
        int bad = ioctl(fd, MEMGETBADBLOCK, &offset);
        if (bad < 0) {
            perror("MEMGETBADBLOCK");
            return 1;
        }
        if (bad > 0) {
            if (!erased) {
                fprintf(stderr, "%s: block %u is bad, but the layout puts data there\n", argv[1], b);
                return 1;
            }
            continue;
        }
        // An empty block of the layout stays as the chip was loaded: erased, its
        // erases not spent (a block of nand.erase_failures counts them).
        if (erased)
            continue;
        struct erase_info_user erase = {.start = (uint32_t)offset, .length = info.erasesize};
        if (ioctl(fd, MEMERASE, &erase) != 0) {
            fprintf(stderr, "%s: MEMERASE of block %u: %s\n", argv[1], b, strerror(errno));
            return 1;
        }
        if (pwrite(fd, block, info.erasesize, offset) != (ssize_t)info.erasesize) {
            fprintf(stderr, "%s: write of block %u: %s\n", argv[1], b, strerror(errno));
            return 1;
        }
        if (pread(fd, back, info.erasesize, offset) != (ssize_t)info.erasesize ||
            memcmp(block, back, info.erasesize) != 0) {
            fprintf(stderr, "%s: block %u reads back otherwise than written\n", argv[1], b);
            return 1;
        }
        written++;
    }
    printf("%s %lld %u %lld\n", argv[1], (long long)st.st_size, written, (long long)(monotonic_ns() - start));
    free(block);
    free(back);
    close(in);
    close(fd);
    return 0;
}
