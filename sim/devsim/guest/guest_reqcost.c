// reqcost: the median cost of each request the flash writer makes per block
// besides the erase and the write.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "guest.h"

static int compare_ns(const void *a, const void *b) {
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return (x > y) - (x < y);
}

// Median of N samples in microseconds (sorts them).
static double median_us(int64_t *ns, int n) {
    qsort(ns, (size_t)n, sizeof *ns, compare_ns);
    return (n % 2 ? (double)ns[n / 2] : (ns[n / 2 - 1] + ns[n / 2]) / 2.0) / 1e3;
}

enum { REQ_INFO, REQ_BAD, REQ_FRAME, REQ_FRAME_LEAN, REQ_LINE, REQ_LINE_RAW, REQ_ERASE_WRITE, REQ_KINDS };
static const char *const kRequestNames[REQ_KINDS] = {"memgetinfo_us",          "memgetbadblock_us", "progress_frame_us",
                                                     "progress_frame_lean_us", "debug_line_us",     "debug_line_raw_us",
                                                     "erase_write_us"};

// The requests the flash writer makes besides MEMERASE and the block's write,
// each timed by itself N times on the same device, with a pause of a block's
// time before each so that the receivers (the UI process, the system log) have
// drained what came before, as between two blocks of the writer: MEMGETINFO
// (once per partition), MEMGETBADBLOCK, a progress frame to the UI process and a
// debug line of the logger's form through the C library's syslog (one of each
// per good block). Beside them
// leaner forms of the last two: the frame without the frame block and the ioctl,
// the line formatted once and sent as the datagram syslog would send. For
// scale, one MEMERASE and one block's write too (the plain loop's work per block).
// Prints the median of each in microseconds, as JSON.
int reqcost(int argc, char **argv) {
    if (argc != 3)
        return usage();
    int n = atoi(argv[2]);
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDWR, &info);
    if (fd < 0 || n < 1 || n > 10000)
        return 1;
    unsigned char *block = malloc(info.erasesize);
    int64_t *samples = malloc(sizeof *samples * (size_t)n);
    if (!block || !samples)
        return 1;
    memset(block, 0x5a, info.erasesize);
    uint32_t blocks = info.size / info.erasesize;
    openlog("", LOG_NDELAY, LOG_USER);
    int raw_log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un log_addr = {.sun_family = AF_UNIX};
    strcpy(log_addr.sun_path, "/dev/log");
    if (raw_log < 0 || connect(raw_log, (struct sockaddr *)&log_addr, sizeof log_addr) != 0) {
        perror("reqcost: /dev/log");
        return 1;
    }
    int frame_errors = 0, last_error = 0;
    double median[REQ_KINDS];
    for (int kind = 0; kind < REQ_KINDS; kind++) {
        for (int i = 0; i < n; i++) {
            struct timespec pause = {0, 2000000};
            nanosleep(&pause, NULL);
            loff_t offset = (loff_t)((uint32_t)i % blocks) * info.erasesize;
            int64_t t = monotonic_ns();
            int failed = 0;
            if (kind == REQ_INFO) {
                struct mtd_info_user again;
                failed = ioctl(fd, MEMGETINFO, &again) != 0;
            } else if (kind == REQ_BAD) {
                failed = ioctl(fd, MEMGETBADBLOCK, &offset) < 0;
            } else if (kind == REQ_FRAME || kind == REQ_FRAME_LEAN) {
                int error = send_progress_frame(i % 101, kind == REQ_FRAME_LEAN);
                if (error) {
                    frame_errors++;
                    last_error = error;
                }
            } else if (kind == REQ_LINE) {
                // the logger's two stages: its prefix around the caller's format, then the arguments
                char format[256], line[256];
                snprintf(format, sizeof format, "%s pid%d,tid%d,l%d: %s", "reqcost", (int)getpid(), (int)gettid(), 7,
                         "SetUpgradingProgressBar");
                snprintf(line, sizeof line, "%s", format);
                syslog(LOG_DEBUG, "%s", line);
            } else if (kind == REQ_LINE_RAW) {
                char datagram[320];
                int len = snprintf(datagram, sizeof datagram, "<15>Dec 25 00:00:00 : %s pid%d,tid%d,l%d: %s", "reqcost",
                                   (int)getpid(), (int)gettid(), 7, "SetUpgradingProgressBar");
                failed = raw_log >= 0 && send(raw_log, datagram, (size_t)len, MSG_NOSIGNAL) != len;
            } else {
                struct erase_info_user erase = {.start = (uint32_t)offset, .length = info.erasesize};
                failed = ioctl(fd, MEMERASE, &erase) != 0 ||
                         pwrite(fd, block, info.erasesize, offset) != (ssize_t)info.erasesize;
            }
            samples[i] = monotonic_ns() - t;
            if (failed) {
                fprintf(stderr, "reqcost: %s: %s\n", kRequestNames[kind], strerror(errno));
                return 1;
            }
        }
        median[kind] = median_us(samples, n);
    }
    closelog();
    close(raw_log);
    printf("{\"n\":%d", n);
    for (int kind = 0; kind < REQ_KINDS; kind++)
        printf(",\"%s\":%.2f", kRequestNames[kind], median[kind]);
    printf(",\"progress_frame_errors\":%d,\"progress_frame_last_errno\":%d}\n", frame_errors, last_error);
    free(samples);
    free(block);
    close(fd);
    return 0;
}
