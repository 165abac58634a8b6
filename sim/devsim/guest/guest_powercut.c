// A power cut as the flash sees it, and the flash kept across a chip reload.
//
// cut-trace runs a command under ptrace (it and every process it starts) and
// counts its flash operations: MEMERASE/MEMERASE64 ioctls and write()/pwrite64()
// on /dev/mtdN, each at the entry of its system call. A seccomp filter stops
// only those three calls: stopping at every call slowed the run more than
// twofold (the helper's own memory sampling is many reads a second). With CUT > 0 the process
// that makes operation CUT+1 is stopped at that entry, the call is turned into
// no call, and every traced process is killed: nothing after operation CUT
// reaches the flash. With TEAR > 0 and a write interrupted, its first TEAR pages
// are written first, by this helper, from the stopped call's own buffer.
// Each operation's line carries its entry time from the command's start, less
// the time this helper spent keeping the flash (the tracee was stopped then).
//
// With a KEEP folder, nothing is cut: at the entry of operation k+1 of each kept
// point k (KEEP/points or the file $DEVSIM_KEEP_POINTS names, one a line; no
// file: every operation) the blocks the
// operations since the last kept point reached are saved as KEEP/k/mtdN.delta
// (nand-save's records, each after its block number), and with TEAR > 0 and a
// write next, KEEP/k/tear.data holds its first TEAR pages; at the end, KEEP/N/
// the same for the last point. The base (the flash before the run) is the
// caller's: nand-save of each partition. nand-compose joins them again.
//
// nand-save and nand-restore keep one partition with its OOB (raw pages, so the
// ECC bytes too) and its bad-block marks, for a chip that keeps nothing across a
// reload; nand-restore reads each page it writes again and compares.
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64  // /proc/PID/mem at addresses past 2 GiB
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest.h"

#define WRITER_BLOCK 0x20000
#define MAX_TRACEES 256
// ARM EABI system call numbers and the ARM-only request that replaces one.
#define NR_WRITE 4
#define NR_IOCTL 54
#define NR_PWRITE64 181
#define ARM_SET_SYSCALL 23

struct tracee {
    pid_t pid;
};

static int page_io(int fd, int write, long long offset, unsigned char *data, unsigned char *oob,
                   const struct mtd_info_user *info);
static int save_block(int fd, const struct mtd_info_user *info, long long block, FILE *out, const char *device);

static struct tracee tracees[MAX_TRACEES];
static int tracee_count;

static struct tracee *find_tracee(pid_t pid, int add) {
    for (int i = 0; i < tracee_count; ++i)
        if (tracees[i].pid == pid)
            return &tracees[i];
    if (!add || tracee_count == MAX_TRACEES)
        return NULL;
    tracees[tracee_count].pid = pid;
    return &tracees[tracee_count++];
}

static void drop_tracee(pid_t pid) {
    for (int i = 0; i < tracee_count; ++i)
        if (tracees[i].pid == pid) {
            tracees[i] = tracees[--tracee_count];
            return;
        }
}

// The MTD number when FD of PID is /dev/mtdN, else -1.
static int mtd_of_fd(pid_t pid, long fd) {
    char link[64], target[128];
    snprintf(link, sizeof link, "/proc/%d/fd/%ld", pid, fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = 0;
    if (strncmp(target, "/dev/mtd", 8) != 0)
        return -1;
    char *end;
    long mtd = strtol(target + 8, &end, 10);
    if (end == target + 8 || *end != 0)
        return -1;
    return (int)mtd;
}

static long long fd_position(pid_t pid, long fd) {
    char path[64], line[128];
    snprintf(path, sizeof path, "/proc/%d/fdinfo/%ld", pid, fd);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    long long pos = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "pos: %lld", &pos) == 1)
            break;
    fclose(f);
    return pos;
}

static int read_tracee(pid_t pid, unsigned long address, void *buffer, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", pid);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = pread(fd, buffer, size, (off_t)address);
    close(fd);
    return n == (ssize_t)size ? 0 : -1;
}

struct operation {
    const char *kind;
    int mtd;
    long long offset;
    long long length;
    unsigned long buffer;  // a write's data in the tracee
};

// Whether the system call PID is entering is a flash operation; fills OP.
static int flash_operation(pid_t pid, const struct user_regs *regs, struct operation *op) {
    const unsigned long *r = regs->uregs;
    long nr = (long)r[7];
    if (nr != NR_WRITE && nr != NR_IOCTL && nr != NR_PWRITE64)
        return 0;
    int mtd = mtd_of_fd(pid, (long)r[0]);
    if (mtd < 0)
        return 0;
    op->mtd = mtd;
    op->buffer = 0;
    if (nr == NR_IOCTL) {
        if (r[1] == MEMERASE) {
            struct erase_info_user erase;
            if (read_tracee(pid, r[2], &erase, sizeof erase) != 0)
                return 0;
            op->offset = erase.start;
            op->length = erase.length;
        } else if (r[1] == MEMERASE64) {
            struct erase_info_user64 erase;
            if (read_tracee(pid, r[2], &erase, sizeof erase) != 0)
                return 0;
            op->offset = (long long)erase.start;
            op->length = (long long)erase.length;
        } else {
            return 0;
        }
        op->kind = "erase";
        return 1;
    }
    op->kind = "write";
    op->buffer = r[1];
    op->length = (long long)r[2];
    // pwrite64's 64-bit offset is in an even register pair: r4 (low), r5 (high).
    op->offset =
        nr == NR_PWRITE64 ? (long long)(((unsigned long long)r[5] << 32) | r[4]) : fd_position(pid, (long)r[0]);
    return 1;
}

static void put_operation(FILE *log, const char *what, long n, const struct operation *op, double seconds) {
    fprintf(log, "%s %ld %s mtd%d %lld %lld %lld %.6f\n", what, n, op->kind, op->mtd, op->offset, op->length,
            op->offset < 0 ? -1 : op->offset / WRITER_BLOCK, seconds);
    fflush(log);
}

// The kept flash: per MTD the blocks reached since the last kept point.
#define MAX_MTD 16
#define MAX_BLOCKS 4096
struct keep {
    const char *dir;
    unsigned char *chosen;  // per point 1: kept; NULL: every point
    long chosen_count;
    unsigned char dirty[MAX_MTD][MAX_BLOCKS];
    int any_dirty[MAX_MTD];
    struct mtd_info_user info[MAX_MTD];
    int info_known[MAX_MTD];
};

static int keep_info(FILE *log, struct keep *keep, int mtd) {
    if (mtd < 0 || mtd >= MAX_MTD)
        return -1;
    if (!keep->info_known[mtd]) {
        char device[32];
        snprintf(device, sizeof device, "/dev/mtd%d", mtd);
        int fd = open_mtd(device, O_RDONLY, &keep->info[mtd]);
        if (fd < 0) {
            fprintf(log, "rig-error keep: %s not opened\n", device);
            return -1;
        }
        close(fd);
        keep->info_known[mtd] = 1;
    }
    return 0;
}

static void keep_mark(FILE *log, struct keep *keep, int mtd, long long offset, long long length) {
    if (offset < 0) {
        fprintf(log, "rig-error keep: an operation on mtd%d at no known offset\n", mtd);
        return;
    }
    if (keep_info(log, keep, mtd) != 0)
        return;
    const long long size = keep->info[mtd].erasesize;
    long long last = (offset + (length > 0 ? length : 1) - 1) / size;
    for (long long b = offset / size; b <= last && b < MAX_BLOCKS; ++b)
        keep->dirty[mtd][b] = 1;
    keep->any_dirty[mtd] = 1;
}

static int keep_chosen(const struct keep *keep, long point) {
    if (!keep->chosen)
        return 1;
    return point >= 0 && point < keep->chosen_count && keep->chosen[point];
}

// KEEP/POINT/mtdN.delta for each MTD reached since the last kept point.
static void keep_save(FILE *log, struct keep *keep, long point) {
    char path[512];
    snprintf(path, sizeof path, "%s/%ld", keep->dir, point);
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
        fprintf(log, "rig-error keep: mkdir %s: %s\n", path, strerror(errno));
        return;
    }
    for (int mtd = 0; mtd < MAX_MTD; ++mtd) {
        if (!keep->any_dirty[mtd])
            continue;
        char device[32];
        snprintf(device, sizeof device, "/dev/mtd%d", mtd);
        snprintf(path, sizeof path, "%s/%ld/mtd%d.delta", keep->dir, point, mtd);
        struct mtd_info_user info;
        int fd = open_mtd(device, O_RDONLY, &info);
        FILE *out = fd < 0 ? NULL : fopen(path, "wb");
        if (!out) {
            fprintf(log, "rig-error keep: %s or %s not opened\n", device, path);
            if (fd >= 0)
                close(fd);
            continue;
        }
        int failed = 0;
        for (long long b = 0; b < MAX_BLOCKS && b * info.erasesize < info.size && !failed; ++b) {
            if (!keep->dirty[mtd][b])
                continue;
            unsigned char number[4] = {b & 0xff, (b >> 8) & 0xff, (b >> 16) & 0xff, (b >> 24) & 0xff};
            fwrite(number, 1, sizeof number, out);
            failed = save_block(fd, &info, b * info.erasesize, out, device) != 0;
        }
        close(fd);
        if (fclose(out) != 0 || failed)
            fprintf(log, "rig-error keep: %s at point %ld not saved\n", device, point);
        memset(keep->dirty[mtd], 0, sizeof keep->dirty[mtd]);
        keep->any_dirty[mtd] = 0;
    }
    fprintf(log, "kept %ld\n", point);
    fflush(log);
}

// KEEP/POINT/tear.data: the first PAGES pages of the write about to be made.
static void keep_tear(FILE *log, struct keep *keep, long point, pid_t pid, const struct operation *op, int pages) {
    if (keep_info(log, keep, op->mtd) != 0)
        return;
    long long bytes = (long long)pages * keep->info[op->mtd].writesize;
    if (bytes > op->length)
        bytes = op->length;
    char path[512];
    snprintf(path, sizeof path, "%s/%ld/tear.data", keep->dir, point);
    char *data = malloc((size_t)bytes + 1);
    FILE *out = NULL;
    if (!data || read_tracee(pid, op->buffer, data, (size_t)bytes) != 0 || !(out = fopen(path, "wb")) ||
        fwrite(data, 1, (size_t)bytes, out) != (size_t)bytes)
        fprintf(log, "tear-failed keep %lld bytes of the write's buffer in %s\n", bytes, path);
    if (out && fclose(out) != 0)
        fprintf(log, "tear-failed keep %s\n", path);
    free(data);
}

static double seconds_since(int64_t start, int64_t paused) { return (double)(monotonic_ns() - start - paused) / 1e9; }

// The first TEAR pages of the interrupted write, from the tracee's buffer.
static void tear(FILE *log, pid_t pid, const struct operation *op, int pages) {
    char device[32];
    snprintf(device, sizeof device, "/dev/mtd%d", op->mtd);
    struct mtd_info_user info;
    int fd = open_mtd(device, O_RDWR, &info);
    if (fd < 0) {
        fprintf(log, "tear-failed open %s\n", device);
        return;
    }
    long long bytes = (long long)pages * info.writesize;
    if (bytes > op->length)
        bytes = op->length;
    char *data = malloc((size_t)bytes);
    if (!data || read_tracee(pid, op->buffer, data, (size_t)bytes) != 0) {
        fprintf(log, "tear-failed read %lld bytes of the write's buffer\n", bytes);
    } else {
        ssize_t n = pwrite(fd, data, (size_t)bytes, (off_t)op->offset);
        if (n != bytes)
            fprintf(log, "tear-failed pwrite %lld bytes at %lld: %s\n", bytes, op->offset,
                    n < 0 ? strerror(errno) : "short");
        else
            fprintf(log, "tear mtd%d %lld %lld\n", op->mtd, op->offset, bytes);
    }
    free(data);
    close(fd);
}

static void kill_all(void) {
    for (int i = 0; i < tracee_count; ++i)
        kill(tracees[i].pid, SIGKILL);
}

int cut_trace(int argc, char **argv) {
    const char *keep_dir = NULL;
    int command_at = 5;
    if (argc >= 7 && strcmp(argv[4], "--") != 0 && strcmp(argv[5], "--") == 0) {
        keep_dir = argv[4];
        command_at = 6;
    }
    if (argc <= command_at || strcmp(argv[command_at - 1], "--") != 0) {
        fprintf(stderr, "usage: devsim-guest cut-trace LOG CUT TEAR [KEEP] -- CMD [ARG...]\n");
        return 2;
    }
    static struct keep keep;
    if (keep_dir) {
        keep.dir = keep_dir;
        if (mkdir(keep_dir, 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "mkdir %s: %s\n", keep_dir, strerror(errno));
            return 1;
        }
        // The points may come from elsewhere: the device's world has the folder made anew.
        char path[512];
        const char *points_file = getenv("DEVSIM_KEEP_POINTS");
        if (points_file)
            snprintf(path, sizeof path, "%s", points_file);
        else
            snprintf(path, sizeof path, "%s/points", keep_dir);
        FILE *points = fopen(path, "r");
        if (points) {
            long k;
            while (fscanf(points, "%ld", &k) == 1)
                if (k >= 0 && k < 1000000) {
                    if (k >= keep.chosen_count) {
                        keep.chosen = realloc(keep.chosen, (size_t)k + 1);
                        memset(keep.chosen + keep.chosen_count, 0, (size_t)(k + 1 - keep.chosen_count));
                        keep.chosen_count = k + 1;
                    }
                    keep.chosen[k] = 1;
                }
            fclose(points);
            if (!keep.chosen) {
                keep.chosen = calloc(1, 1);  // none but the last
                keep.chosen_count = 1;
            }
        }
    }
    FILE *log = fopen(argv[1], "w");
    if (!log) {
        fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    const long cut = strtol(argv[2], NULL, 10);
    const int tear_pages = atoi(argv[3]);
    const int64_t start = monotonic_ns();
    int64_t paused = 0;
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "fork: %s\n", strerror(errno));
        return 1;
    }
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        raise(SIGSTOP);
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_WRITE, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_IOCTL, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NR_PWRITE64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        };
        struct sock_fprog program = {.len = sizeof filter / sizeof filter[0], .filter = filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            fprintf(stderr, "seccomp filter: %s\n", strerror(errno));
            _exit(127);
        }
        execvp(argv[command_at], argv + command_at);
        fprintf(stderr, "%s: %s\n", argv[command_at], strerror(errno));
        _exit(127);
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        fprintf(log, "rig-error the traced command did not stop before its exec\n");
        return 1;
    }
    const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, NULL, (void *)options) != 0) {
        fprintf(log, "rig-error PTRACE_SETOPTIONS: %s\n", strerror(errno));
        kill(child, SIGKILL);
        return 1;
    }
    find_tracee(child, 1);
    ptrace(PTRACE_CONT, child, NULL, NULL);
    long done = 0;
    int cut_made = 0, exit_code = -1;
    for (;;) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;  // ECHILD: nothing traced is left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == child)
                exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            drop_tracee(pid);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        struct tracee *t = find_tracee(pid, 0);
        int sig = WSTOPSIG(status);
        int event = status >> 16;
        if (!t) {
            // A new process of a traced one: its first stop is SIGSTOP.
            find_tracee(pid, 1);
            ptrace(PTRACE_CONT, pid, NULL, sig == SIGSTOP ? NULL : (void *)(long)sig);
            continue;
        }
        if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
            // The entry of a write, pwrite64 or ioctl.
            struct user_regs regs;
            struct operation op;
            const int regs_read = !cut_made && ptrace(PTRACE_GETREGS, pid, NULL, &regs) == 0;
            if (regs_read && flash_operation(pid, &regs, &op)) {
                const double seconds = seconds_since(start, paused);
                if (keep_dir && !cut_made) {
                    if (done > 0 && keep_chosen(&keep, done)) {
                        const int64_t saving = monotonic_ns();
                        keep_save(log, &keep, done);
                        if (tear_pages > 0 && strcmp(op.kind, "write") == 0)
                            keep_tear(log, &keep, done, pid, &op, tear_pages);
                        paused += monotonic_ns() - saving;
                    }
                    keep_mark(log, &keep, op.mtd, op.offset, op.length);
                } else if (cut > 0 && done == cut) {
                    put_operation(log, "cut", done + 1, &op, seconds);
                    ptrace(ARM_SET_SYSCALL, pid, NULL, (void *)-1L);
                    if (tear_pages > 0 && strcmp(op.kind, "write") == 0)
                        tear(log, pid, &op, tear_pages);
                    kill_all();
                    cut_made = 1;
                    continue;  // killed: no resume
                }
                ++done;
                put_operation(log, "op", done, &op, seconds);
            } else if (keep_dir && regs_read && (long)regs.uregs[7] == NR_IOCTL && regs.uregs[1] == MEMSETBADBLOCK) {
                // A bad mark is no operation, but the kept block must hold it.
                long long at;
                int mtd = mtd_of_fd(pid, (long)regs.uregs[0]);
                if (mtd >= 0 && read_tracee(pid, regs.uregs[2], &at, sizeof at) == 0)
                    keep_mark(log, &keep, mtd, at, 1);
            }
            ptrace(PTRACE_CONT, pid, NULL, NULL);
            continue;
        }
        if (sig == SIGTRAP && event != 0) {
            ptrace(PTRACE_CONT, pid, NULL, NULL);
            continue;
        }
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)sig);
    }
    const double elapsed = seconds_since(start, paused);
    if (keep_dir)
        keep_save(log, &keep, done);
    fprintf(log, "operations %ld\n", done);
    fprintf(log, "%s %d\n", cut_made ? "cut-made" : "exit", exit_code);
    fprintf(log, "elapsed %.6f\n", elapsed);
    fclose(log);
    free(keep.chosen);
    return 0;
}

// A saved partition: per erase block one byte, 'B' bad or 'G' good; for a good
// block per page one byte, 0 (all 0xFF with its OOB: never written) or 1
// followed by the page and its OOB as read raw.
static int page_io(int fd, int write, long long offset, unsigned char *data, unsigned char *oob,
                   const struct mtd_info_user *info) {
    struct mtd_read_req req;  // MEMREAD and MEMWRITE share the layout's first fields
    memset(&req, 0, sizeof req);
    req.start = (uint64_t)offset;
    req.len = info->writesize;
    req.ooblen = info->oobsize;
    req.usr_data = (uint64_t)(uintptr_t)data;
    req.usr_oob = (uint64_t)(uintptr_t)oob;
    req.mode = MTD_OPS_RAW;
    if (write) {
        struct mtd_write_req w;
        memset(&w, 0, sizeof w);
        w.start = req.start;
        w.len = req.len;
        w.ooblen = req.ooblen;
        w.usr_data = req.usr_data;
        w.usr_oob = req.usr_oob;
        w.mode = MTD_OPS_RAW;
        return ioctl(fd, MEMWRITE, &w);
    }
    return ioctl(fd, MEMREAD, &req);
}

static int all_ff(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xff)
            return 0;
    return 1;
}

// One block's record: 'B', or 'G' and its pages.
static int save_block(int fd, const struct mtd_info_user *info, long long block, FILE *out, const char *device) {
    loff_t at = block;
    int bad = ioctl(fd, MEMGETBADBLOCK, &at);
    if (bad < 0) {
        fprintf(stderr, "%s: MEMGETBADBLOCK at 0x%llx: %s\n", device, block, strerror(errno));
        return -1;
    }
    fputc(bad ? 'B' : 'G', out);
    if (bad)
        return 0;
    unsigned char *page = malloc(info->writesize + info->oobsize);
    if (!page)
        return -1;
    for (long long p = block; p < block + info->erasesize; p += info->writesize) {
        if (page_io(fd, 0, p, page, page + info->writesize, info) != 0) {
            fprintf(stderr, "%s: MEMREAD at 0x%llx: %s\n", device, p, strerror(errno));
            free(page);
            return -1;
        }
        if (all_ff(page, info->writesize + info->oobsize)) {
            fputc(0, out);
        } else {
            fputc(1, out);
            fwrite(page, 1, info->writesize + info->oobsize, out);
        }
    }
    free(page);
    return 0;
}

int nand_save(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: devsim-guest nand-save DEV FILE\n");
        return 2;
    }
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDONLY, &info);
    if (fd < 0)
        return 1;
    FILE *out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "%s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    for (long long block = 0; block < info.size; block += info.erasesize)
        if (save_block(fd, &info, block, out, argv[1]) != 0)
            return 1;
    close(fd);
    if (fclose(out) != 0) {
        fprintf(stderr, "%s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    return 0;
}

int nand_restore(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: devsim-guest nand-restore DEV FILE\n");
        return 2;
    }
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDWR, &info);
    if (fd < 0)
        return 1;
    FILE *in = fopen(argv[2], "rb");
    if (!in) {
        fprintf(stderr, "%s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    unsigned char *page = malloc(info.writesize + info.oobsize);
    unsigned char *again = malloc(info.writesize + info.oobsize);
    for (long long block = 0; block < info.size; block += info.erasesize) {
        int mark = fgetc(in);
        loff_t at = block;
        int bad = ioctl(fd, MEMGETBADBLOCK, &at);
        if (mark != 'B' && mark != 'G') {
            fprintf(stderr, "%s: ends before block 0x%llx\n", argv[2], block);
            return 1;
        }
        if (mark == 'B') {
            // A block the run marked bad itself is marked again; one made bad is already.
            if (!bad && ioctl(fd, MEMSETBADBLOCK, &at) != 0) {
                fprintf(stderr, "%s: MEMSETBADBLOCK at 0x%llx: %s\n", argv[1], block, strerror(errno));
                return 1;
            }
            continue;
        }
        if (bad) {
            fprintf(stderr, "%s: block 0x%llx is bad on the new chip, good in %s\n", argv[1], block, argv[2]);
            return 1;
        }
        // A chip just loaded is erased: no erase, which would count against its weak blocks.
        for (long long p = block; p < block + info.erasesize; p += info.writesize) {
            int written = fgetc(in);
            if (written == 0)
                continue;
            if (written != 1 || fread(page, 1, info.writesize + info.oobsize, in) != info.writesize + info.oobsize) {
                fprintf(stderr, "%s: ends inside the page at 0x%llx\n", argv[2], p);
                return 1;
            }
            if (page_io(fd, 1, p, page, page + info.writesize, &info) != 0) {
                fprintf(stderr, "%s: MEMWRITE at 0x%llx: %s\n", argv[1], p, strerror(errno));
                return 1;
            }
            // Read again raw: the page must hold what was kept, its OOB too. (The
            // pages not written are the new chip's, all 0xFF.)
            if (page_io(fd, 0, p, again, again + info.writesize, &info) != 0 ||
                memcmp(page, again, info.writesize + info.oobsize) != 0) {
                fprintf(stderr, "%s: the page at 0x%llx differs after writing back (data or OOB)\n", argv[1], p);
                return 1;
            }
        }
    }
    if (fgetc(in) != EOF) {
        fprintf(stderr, "%s: longer than %s\n", argv[2], argv[1]);
        return 1;
    }
    free(page);
    free(again);
    fclose(in);
    close(fd);
    return 0;
}

// A saved partition read whole: each block's record, where it starts and its length.
struct saved {
    unsigned char *bytes;
    size_t size;
};

static int read_whole(const char *path, struct saved *saved) {
    FILE *in = fopen(path, "rb");
    if (!in) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return -1;
    }
    saved->bytes = NULL;
    saved->size = 0;
    size_t room = 0;
    for (;;) {
        if (saved->size == room) {
            room = room ? room * 2 : 1 << 20;
            saved->bytes = realloc(saved->bytes, room);
            if (!saved->bytes) {
                fclose(in);
                return -1;
            }
        }
        size_t n = fread(saved->bytes + saved->size, 1, room - saved->size, in);
        saved->size += n;
        if (n == 0)
            break;
    }
    fclose(in);
    return 0;
}

// The length of the block record at AT (NULL: past the end or cut short).
static size_t record_length(const struct saved *saved, size_t at, const struct mtd_info_user *info) {
    if (at >= saved->size)
        return 0;
    if (saved->bytes[at] == 'B')
        return 1;
    if (saved->bytes[at] != 'G')
        return 0;
    size_t n = 1;
    for (unsigned p = 0; p < info->erasesize / info->writesize; ++p) {
        if (at + n >= saved->size)
            return 0;
        if (saved->bytes[at + n] == 0)
            n += 1;
        else if (saved->bytes[at + n] == 1)
            n += 1 + info->writesize + info->oobsize;
        else
            return 0;
    }
    return at + n <= saved->size ? n : 0;
}

int nand_compose(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: devsim-guest nand-compose DEV OUT BASE [--erase-half OFFSET] [DELTA...]\n");
        return 2;
    }
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDONLY, &info);
    if (fd < 0)
        return 1;
    close(fd);
    const long blocks = (long)(info.size / info.erasesize);
    const unsigned pages = info.erasesize / info.writesize;
    // Per block: the file its record is in, and where.
    struct saved *files = calloc((size_t)argc, sizeof *files);
    int *file_of = calloc((size_t)blocks, sizeof *file_of);
    size_t *record_at = calloc((size_t)blocks, sizeof *record_at);
    long half_erased = -1;
    if (read_whole(argv[3], &files[0]) != 0)
        return 1;
    size_t at = 0;
    for (long b = 0; b < blocks; ++b) {
        size_t n = record_length(&files[0], at, &info);
        if (n == 0) {
            fprintf(stderr, "%s: ends or breaks off at block %ld\n", argv[3], b);
            return 1;
        }
        record_at[b] = at;
        at += n;
    }
    if (at != files[0].size) {
        fprintf(stderr, "%s: longer than %s\n", argv[3], argv[1]);
        return 1;
    }
    for (int i = 4; i < argc; ++i) {
        if (strcmp(argv[i], "--erase-half") == 0 && i + 1 < argc) {
            half_erased = (long)(strtoll(argv[++i], NULL, 10) / info.erasesize);
            continue;
        }
        if (read_whole(argv[i], &files[i]) != 0)
            return 1;
        for (at = 0; at < files[i].size;) {
            if (at + 4 > files[i].size) {
                fprintf(stderr, "%s: breaks off at byte %zu\n", argv[i], at);
                return 1;
            }
            const unsigned char *number = files[i].bytes + at;
            long b = number[0] | number[1] << 8 | number[2] << 16 | (long)number[3] << 24;
            size_t n = record_length(&files[i], at + 4, &info);
            if (b >= blocks || n == 0) {
                fprintf(stderr, "%s: block %ld past %s or its record broken\n", argv[i], b, argv[1]);
                return 1;
            }
            file_of[b] = i;
            record_at[b] = at + 4;
            at += 4 + n;
        }
    }
    FILE *out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "%s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    for (long b = 0; b < blocks; ++b) {
        const struct saved *from = &files[file_of[b]];
        size_t n = record_length(from, record_at[b], &info);
        const unsigned char *record = from->bytes + record_at[b];
        if (b != half_erased || record[0] != 'G') {
            fwrite(record, 1, n, out);
            continue;
        }
        // An erase cut halfway: its first pages erased, the rest as they were.
        fputc('G', out);
        size_t off = 1;
        for (unsigned p = 0; p < pages; ++p) {
            size_t len = record[off] == 0 ? 1 : 1 + info.writesize + info.oobsize;
            if (p < pages / 2)
                fputc(0, out);
            else
                fwrite(record + off, 1, len, out);
            off += len;
        }
    }
    for (int i = 0; i < argc; ++i)
        free(files[i].bytes);
    free(files);
    free(file_of);
    free(record_at);
    if (fclose(out) != 0) {
        fprintf(stderr, "%s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    return 0;
}

// The first bytes of an interrupted write, written through the driver (its ECC).
int nand_write(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: devsim-guest nand-write DEV OFFSET FILE\n");
        return 2;
    }
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDWR, &info);
    if (fd < 0)
        return 1;
    struct saved data;
    if (read_whole(argv[3], &data) != 0)
        return 1;
    const long long offset = strtoll(argv[2], NULL, 10);
    ssize_t n = pwrite(fd, data.bytes, data.size, (off_t)offset);
    if (n != (ssize_t)data.size) {
        fprintf(stderr, "%s: pwrite %zu bytes at %lld: %s\n", argv[1], data.size, offset,
                n < 0 ? strerror(errno) : "short");
        return 1;
    }
    free(data.bytes);
    close(fd);
    return 0;
}
