// The simulated device's own helper, built static for armhf and run inside the guest.
//
//   devsim-guest nsrun STATUS LINGER TIMEOUT PROGRAM ARGVFILE
//       runs PROGRAM with the NUL-separated argv of ARGVFILE in a child PID
//       namespace whose init is this helper, and writes what became of it to STATUS;
//       DEVSIM_IMAGE names the image file whose mapped pages the memory figure leaves out
//   devsim-guest syslogd SOCKET OUT        records every datagram on SOCKET as a JSON line
//   devsim-guest mtdinfo DEV [OUT]         geometry and the MEMGETBADBLOCK answer of every block, as JSON;
//                                          with OUT also the partition's bytes, bad blocks as 0xFF
//   devsim-guest erase-block DEV BLOCK     one MEMERASE of one erase block; prints errno
//   devsim-guest write-block DEV BLOCK     writes one erase block of a pattern; prints errno
//   devsim-guest blockloop DEV FILE [MARK [requests]]
//                                          erases and writes FILE block by block over the good blocks;
//                                          with MARK, "MARK start" and "MARK end" to /dev/log around it;
//                                          with "requests" also the writer's other requests per block
//   devsim-guest time CMD [ARG...]         runs CMD, prints its wall time in nanoseconds (fails with it)
//   devsim-guest marked MARK CMD [ARG...] [-- CMD [ARG...]]...
//                                          "MARK start" to /dev/log, the commands one after another
//                                          (up to the first that fails), "MARK end", the wall time in ns
//   devsim-guest reqcost DEV N             the median time of each request the flash writer makes per
//                                          block besides the erase and the write, N of each, as JSON (us)
//   devsim-guest backlight                 the backlight request with 55000, 0 on /dev/akmisc
//   devsim-guest send-frame IFACE TEXT     one Ethernet frame of EtherType 0xF123 carrying TEXT, broadcast
//   devsim-guest record-args OUT ARG...    appends the arguments as one JSON line (the hand-off stand-in)
//   devsim-guest semdump                   every System V semaphore set of this IPC namespace as one JSON
//                                          line: key, id, each semaphore's value and last semop pid, otime
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <net/if.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static int64_t monotonic_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int usage(void) {
    fprintf(stderr,
            "usage: devsim-guest "
            "nsrun|syslogd|mtdinfo|erase-block|write-block|blockloop|time|marked|reqcost|backlight|send-frame|"
            "record-args|semdump ...\n");
    return 2;
}

// JSON string of arbitrary bytes: control characters and non-ASCII bytes become \u00XX.
static void put_json_string(FILE *out, const unsigned char *text, size_t len) {
    fputc('"', out);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = text[i];
        if (c == '"' || c == '\\')
            fprintf(out, "\\%c", c);
        else if (c < 0x20 || c >= 0x7f)
            fprintf(out, "\\u%04x", c);
        else
            fputc(c, out);
    }
    fputc('"', out);
}

static int read_ns_link(const char *path, char *buf, size_t size) {
    ssize_t n = readlink(path, buf, size - 1);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return 0;
}

// The guest's initial PID namespace; the program's reboot must never run there.
static const char kInitialPidNs[] = "pid:[4026531836]";

static void on_alarm(int signo) { (void)signo; }

// The kB figure of the first line of /proc/PID/FILE that starts with `key`;
// -1 when the file or the line cannot be read.
static long proc_kib(pid_t pid, const char *file, const char *key) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
    FILE *in = fopen(path, "r");
    if (!in)
        return -1;
    char line[256];
    long kib = -1;
    const size_t key_length = strlen(key);
    while (fgets(line, sizeof line, in))
        if (strncmp(line, key, key_length) == 0) {
            kib = strtol(line + key_length, NULL, 10);
            break;
        }
    fclose(in);
    return kib;
}

// Private_Dirty of the program's smaps_rollup: its written and anonymous pages,
// and also every page of a file on tmpfs it maps privately (shmem pages are
// always dirty), so a mapped image on tmpfs counts whole. -1 when it cannot be read.
static long private_dirty_kib(pid_t pid) { return proc_kib(pid, "smaps_rollup", "Private_Dirty:"); }

// The file whose mappings are the image (DEVSIM_IMAGE): device and inode.
static struct {
    int known;
    unsigned major, minor;
    unsigned long inode;
} image_file;

static void note_image_file(const char *path) {
    struct stat st;
    if (path && *path && stat(path, &st) == 0) {
        image_file.known = 1;
        image_file.major = major(st.st_dev);
        image_file.minor = minor(st.st_dev);
        image_file.inode = (unsigned long)st.st_ino;
    }
}

// The program's own private memory, the mapped image's unmodified pages not
// counted: for each mapping of the image its Anonymous pages (the copies made
// when the program writes to its private mapping), for every other mapping
// its Private_Dirty (which holds its anonymous pages). -1 when smaps cannot be read.
static long private_kib(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps", (int)pid);
    FILE *in = fopen(path, "r");
    if (!in)
        return -1;
    char line[4352];
    long total = 0, anonymous = 0, dirty = 0, value;
    int is_image = 0, in_mapping = 0;
    while (fgets(line, sizeof line, in)) {
        unsigned maj, min;
        unsigned long inode;
        if ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f')) {
            if (in_mapping)
                total += is_image ? anonymous : (dirty > anonymous ? dirty : anonymous);
            in_mapping = 1;
            anonymous = dirty = 0;
            is_image = sscanf(line, "%*x-%*x %*s %*x %x:%x %lu", &maj, &min, &inode) == 3 && image_file.known &&
                       inode != 0 && inode == image_file.inode && maj == image_file.major && min == image_file.minor;
        } else if (sscanf(line, "Anonymous: %ld kB", &value) == 1) {
            anonymous = value;
        } else if (sscanf(line, "Private_Dirty: %ld kB", &value) == 1) {
            dirty = value;
        }
    }
    if (in_mapping)
        total += is_image ? anonymous : (dirty > anonymous ? dirty : anonymous);
    fclose(in);
    return total;
}

// The program's resident high-water mark (VmHWM of its status); -1 when unknown.
static long hwm_kib(pid_t pid) { return proc_kib(pid, "status", "VmHWM:"); }

#define SAMPLE_INTERVAL_NS 20000000L

static pid_t namespace_init;
static volatile sig_atomic_t timed_out;
static void on_timeout(int signo) {
    (void)signo;
    timed_out = 1;
    kill(namespace_init, SIGKILL);
}

// argv from a file of NUL-terminated strings, so any byte reaches the program unchanged.
static char **read_argv_file(const char *path) {
    FILE *in = fopen(path, "r");
    if (!in)
        return NULL;
    static char text[65536];
    size_t len = fread(text, 1, sizeof text - 1, in);
    fclose(in);
    text[len] = '\0';
    static char *args[256];
    size_t count = 0;
    for (size_t i = 0; i < len && count < 255; i += strlen(&text[i]) + 1)
        args[count++] = &text[i];
    args[count] = NULL;
    return count ? args : NULL;
}

static int nsrun(int argc, char **argv) {
    if (argc != 6)
        return usage();
    const char *status_path = argv[1];
    int linger_s = atoi(argv[2]);
    int timeout_s = atoi(argv[3]);
    const char *program = argv[4];
    char **program_argv = read_argv_file(argv[5]);
    // The image the program maps, for the memory figure; not passed on to it.
    note_image_file(getenv("DEVSIM_IMAGE"));
    unsetenv("DEVSIM_IMAGE");
    if (!program_argv) {
        fprintf(stderr, "nsrun: no argv in %s\n", argv[5]);
        return 3;
    }

    char outer_ns[64];
    if (read_ns_link("/proc/self/ns/pid", outer_ns, sizeof outer_ns) != 0) {
        perror("nsrun: readlink /proc/self/ns/pid");
        return 3;
    }
    if (unshare(CLONE_NEWPID) != 0) {
        perror("nsrun: unshare(CLONE_NEWPID)");
        return 3;
    }
    int64_t start_ns = monotonic_ns();
    pid_t init_pid = fork();
    if (init_pid < 0) {
        perror("nsrun: fork");
        return 3;
    }
    if (init_pid == 0) {
        // The namespace's init: checks where it is, starts the program, then reaps
        // whatever the program left running (a handed-off tool) for up to LINGER seconds.
        char inner_ns[64];
        if (getpid() != 1 || read_ns_link("/proc/self/ns/pid", inner_ns, sizeof inner_ns) != 0 ||
            strcmp(inner_ns, outer_ns) == 0 || strcmp(inner_ns, kInitialPidNs) == 0) {
            fprintf(stderr, "nsrun: not in a child PID namespace (%s); refusing to run\n", outer_ns);
            _exit(3);
        }
        // A /proc of this namespace, so the program sees itself and the rig can sample it.
        if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0) {
            fprintf(stderr, "nsrun: no /proc of the new namespace: %s\n", strerror(errno));
            _exit(3);
        }
        FILE *status = fopen(status_path, "w");
        if (!status)
            _exit(3);
        // /proc/uptime's clock at the start, for times the shell reads from it
        struct timespec boot;
        clock_gettime(CLOCK_BOOTTIME, &boot);
        fprintf(status, "outer_pid_ns %s\ninner_pid_ns %s\nstart_ns %lld\nstart_boottime_ns %lld\n", outer_ns, inner_ns,
                (long long)start_ns, (long long)boot.tv_sec * 1000000000 + boot.tv_nsec);
        fflush(status);
        // SIGCHLD stays blocked here so that the sampling pause ends when the program does.
        sigset_t child_ended, previous_mask;
        sigemptyset(&child_ended);
        sigaddset(&child_ended, SIGCHLD);
        sigprocmask(SIG_BLOCK, &child_ended, &previous_mask);
        // A failed exec is the rig's failure, never the program's status: the
        // child reports its errno through a pipe that a successful exec closes.
        int exec_pipe[2];
        if (pipe2(exec_pipe, O_CLOEXEC) != 0)
            _exit(3);
        pid_t program_pid = fork();
        if (program_pid == 0) {
            fclose(status);
            close(exec_pipe[0]);
            sigprocmask(SIG_SETMASK, &previous_mask, NULL);
            execv(program, program_argv);
            int error = errno;
            fprintf(stderr, "nsrun: exec %s: %s\n", program, strerror(error));
            ssize_t put = write(exec_pipe[1], &error, sizeof error);
            (void)put;
            _exit(127);
        }
        if (program_pid < 0)
            _exit(3);
        close(exec_pipe[1]);
        int exec_error = 0;
        ssize_t got;
        while ((got = read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {}
        close(exec_pipe[0]);
        if (got == (ssize_t)sizeof exec_error) {
            fprintf(status, "exec_failed %s\n", strerror(exec_error));
            fflush(status);
        } else {
            exec_error = 0;
        }
        int wstatus = 0;
        struct rusage usage;
        pid_t reaped;
        long peak_dirty_kib = -1, peak_private_kib = -1, peak_hwm_kib = -1;
        for (;;) {
            reaped = wait4(program_pid, &wstatus, WNOHANG, &usage);
            if (reaped == program_pid || (reaped < 0 && errno != EINTR))
                break;
            // Each figure written as it rises: a reboot ends this process without warning.
            long now = private_dirty_kib(program_pid);
            if (now > peak_dirty_kib) {
                peak_dirty_kib = now;
                fprintf(status, "peak_private_dirty_kb %ld\n", peak_dirty_kib);
            }
            now = private_kib(program_pid);
            if (now > peak_private_kib) {
                peak_private_kib = now;
                fprintf(status, "peak_private_kb %ld\n", peak_private_kib);
            }
            now = hwm_kib(program_pid);
            if (now > peak_hwm_kib) {
                peak_hwm_kib = now;
                fprintf(status, "peak_hwm_kb %ld\n", peak_hwm_kib);
            }
            fflush(status);
            struct timespec pause = {0, SAMPLE_INTERVAL_NS};
            sigtimedwait(&child_ended, NULL, &pause);
        }
        sigprocmask(SIG_SETMASK, &previous_mask, NULL);
        int64_t end_ns = monotonic_ns();
        if (reaped == program_pid) {
            if (WIFEXITED(wstatus))
                fprintf(status, "exit_code %d\n", WEXITSTATUS(wstatus));
            else if (WIFSIGNALED(wstatus))
                fprintf(status, "signal %d\n", WTERMSIG(wstatus));
            fprintf(status, "end_ns %lld\nmaxrss_kb %ld\n", (long long)end_ns, usage.ru_maxrss);
        }
        fflush(status);
        // Reap the rest; after LINGER seconds the namespace ends with them.
        struct sigaction wake = {.sa_handler = on_alarm};
        sigaction(SIGALRM, &wake, NULL);
        alarm(linger_s > 0 ? (unsigned)linger_s : 1);
        int left = 0;
        for (;;) {
            if (wait(NULL) > 0)
                continue;
            left = errno == EINTR;
            break;
        }
        fprintf(status, "children_left %d\n", left);
        fclose(status);
        _exit(exec_error != 0 ? 3 : 0);
    }
    namespace_init = init_pid;
    struct sigaction expire = {.sa_handler = on_timeout};
    sigaction(SIGALRM, &expire, NULL);
    if (timeout_s > 0)
        alarm((unsigned)timeout_s);
    int wstatus = 0;
    struct rusage usage;
    while (wait4(init_pid, &wstatus, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("nsrun: wait4");
            return 3;
        }
    }
    FILE *status = fopen(status_path, "a");
    if (!status)
        return 3;
    // A reboot() in the namespace ends its init with SIGHUP (restart) or SIGINT (halt, power off).
    if (WIFSIGNALED(wstatus))
        fprintf(status, "init_signal %d\n", WTERMSIG(wstatus));
    else
        fprintf(status, "init_exit %d\n", WEXITSTATUS(wstatus));
    fprintf(status, "init_end_ns %lld\ninit_maxrss_kb %ld\ntimed_out %d\n", (long long)monotonic_ns(), usage.ru_maxrss,
            (int)timed_out);
    fclose(status);
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 3 ? 3 : 0;
}

static volatile sig_atomic_t stop_requested;
static void on_stop(int signo) {
    (void)signo;
    stop_requested = 1;
}

static int syslogd(int argc, char **argv) {
    if (argc != 3)
        return usage();
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (fd < 0 || strlen(argv[1]) >= sizeof addr.sun_path) {
        perror("syslogd: socket");
        return 1;
    }
    strcpy(addr.sun_path, argv[1]);
    unlink(argv[1]);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("syslogd: bind");
        return 1;
    }
    chmod(argv[1], 0666);
    FILE *out = fopen(argv[2], "w");
    if (!out) {
        perror("syslogd: output");
        return 1;
    }
    struct sigaction action = {.sa_handler = on_stop};
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    static unsigned char datagram[65536];
    while (!stop_requested) {
        ssize_t n = recv(fd, datagram, sizeof datagram, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        fprintf(out, "{\"t_ns\":%lld,\"raw\":", (long long)monotonic_ns());
        put_json_string(out, datagram, (size_t)n);
        fputs("}\n", out);
        fflush(out);
    }
    fclose(out);
    unlink(argv[1]);
    return 0;
}

// One line to /dev/log, stamped by the receiving syslogd like the program's own
// lines, so that every contender of the benchmark is timed by the same kind of mark.
static void send_mark(const char *mark, const char *what) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    strcpy(addr.sun_path, "/dev/log");
    char line[256];
    int len = snprintf(line, sizeof line, "<15>devsim-bench: %s %s", mark, what);
    if (fd < 0 || sendto(fd, line, (size_t)len, 0, (struct sockaddr *)&addr, sizeof addr) != len)
        fprintf(stderr, "mark %s %s: %s\n", mark, what, strerror(errno));
    if (fd >= 0)
        close(fd);
}

static int open_mtd(const char *path, int flags, struct mtd_info_user *info) {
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

static int mtdinfo(int argc, char **argv) {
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
    for (uint32_t b = 0; info.erasesize && b < info.size / info.erasesize; b++) {
        loff_t offset = (loff_t)b * info.erasesize;
        int answer = ioctl(fd, MEMGETBADBLOCK, &offset);
        if (answer < 0)
            failed = 1;
        else if (answer > 0) {
            printf("%s%u", separator, b);
            separator = ",";
        }
        if (out) {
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

static int erase_block(int argc, char **argv) {
    if (argc != 3)
        return usage();
    struct mtd_info_user info;
    int fd = open_mtd(argv[1], O_RDWR, &info);
    if (fd < 0)
        return 1;
    struct erase_info_user erase = {.start = (uint32_t)strtoul(argv[2], NULL, 0) * info.erasesize,
                                    .length = info.erasesize};
    int result = ioctl(fd, MEMERASE, &erase);
    printf("%d\n", result == 0 ? 0 : errno);
    close(fd);
    return 0;
}

static int write_block(int argc, char **argv) {
    if (argc != 3)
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
    off_t offset = (off_t)strtoul(argv[2], NULL, 0) * info.erasesize;
    ssize_t written = pwrite(fd, block, info.erasesize, offset);
    printf("%d\n", written == (ssize_t)info.erasesize ? 0 : (written < 0 ? errno : EIO));
    free(block);
    close(fd);
    return 0;
}

// The plain writer every faster one is measured against: for each good block, one
// erase and one write of a full block, the last block padded with 0xFF.
static int send_progress_frame(int percent, int lean);

static int blockloop(int argc, char **argv) {
    if (argc < 3 || argc > 5 || (argc == 5 && strcmp(argv[4], "requests") != 0))
        return usage();
    const char *mark = argc >= 4 ? argv[3] : NULL;
    // "requests": after each block also what the upgrader's writer makes beyond this
    // loop: a debug line and a progress frame after the write (it asks the geometry
    // once, after the open, as this loop does)
    const int requests = argc == 5;
    if (requests)
        openlog("", LOG_NDELAY, LOG_USER);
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
    int64_t start = monotonic_ns();
    off_t left = st.st_size;
    for (uint32_t b = 0; left > 0 && b < info.size / info.erasesize; b++) {
        loff_t offset = (loff_t)b * info.erasesize;
        if (ioctl(fd, MEMGETBADBLOCK, &offset) > 0)
            continue;
        struct erase_info_user erase = {.start = (uint32_t)offset, .length = info.erasesize};
        if (ioctl(fd, MEMERASE, &erase) != 0) {
            perror("MEMERASE");
            return 1;
        }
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
        if (requests) {
            syslog(LOG_DEBUG, "%s pid%d,tid%d,l%d: %s", "blockloop", (int)getpid(), (int)gettid(), 7,
                   "SetUpgradingProgressBar");
            (void)send_progress_frame(50, 0);
        }
    }
    int64_t elapsed = monotonic_ns() - start;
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

static int time_command(int argc, char **argv) {
    if (argc < 2)
        return usage();
    int64_t start = monotonic_ns();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], &argv[1]);
        _exit(127);
    }
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid)
        return 1;
    printf("%lld\n", (long long)(monotonic_ns() - start));
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
}

static int marked(int argc, char **argv) {
    if (argc < 3)
        return usage();
    const char *mark = argv[1];
    send_mark(mark, "start");
    int64_t start = monotonic_ns();
    int failed = 0;
    for (int i = 2; i < argc && !failed;) {
        int end = i;
        while (end < argc && strcmp(argv[end], "--") != 0)
            end++;
        argv[end < argc ? end : argc] = NULL;
        pid_t pid = fork();
        if (pid == 0) {
            execvp(argv[i], &argv[i]);
            _exit(127);
        }
        int wstatus = 0;
        if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
            fprintf(stderr, "marked: %s failed\n", argv[i]);
            failed = 1;
        }
        i = end + 1;
    }
    int64_t elapsed = monotonic_ns() - start;
    send_mark(mark, "end");
    printf("%lld\n", (long long)elapsed);
    return failed;
}

// One progress frame as the UI notifier sends it: a 4116-byte frame block
// allocated and cleared, a fresh stream connection to /var/ipc/210 made
// non-blocking by ioctl, the 20-byte frame, close. LEAN: the same frame from
// the stack on a socket created non-blocking (one call less). 0, or the errno.
static int send_progress_frame(int percent, int lean) {
    int fd = socket(AF_UNIX, SOCK_STREAM | (lean ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return errno;
    int on = 1;
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    strcpy(addr.sun_path, "/var/ipc/210");
    int32_t header[5] = {20, 0x360002, 65, percent, 0};
    int32_t *frame = lean ? header : calloc(1, 4116);
    if (!frame) {
        close(fd);
        return ENOMEM;
    }
    if (!lean)
        memcpy(frame, header, sizeof header);
    int error = 0;
    if ((!lean && ioctl(fd, FIONBIO, &on) < 0) || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        send(fd, frame, sizeof header, MSG_NOSIGNAL) != (ssize_t)sizeof header)
        error = errno;
    if (!lean)
        free(frame);
    close(fd);
    return error;
}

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
static int reqcost(int argc, char **argv) {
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

static int backlight(void) {
    int fd = open("/dev/akmisc", O_RDWR);
    if (fd < 0) {
        perror("/dev/akmisc");
        return 1;
    }
    uint32_t words[2] = {55000, 0};
    int result = ioctl(fd, 0x40046704, words);
    printf("%d\n", result == 0 ? 0 : errno);
    close(fd);
    return 0;
}

static int send_frame(int argc, char **argv) {
    if (argc != 3)
        return usage();
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    unsigned index = if_nametoindex(argv[1]);
    if (fd < 0 || index == 0) {
        perror("send-frame");
        return 1;
    }
    unsigned char frame[1514];
    size_t len = strlen(argv[2]);
    if (len > sizeof frame - 14)
        len = sizeof frame - 14;
    memset(frame, 0xff, 6);
    const unsigned char source[6] = {0x02, 0x6b, 0x3e, 0x00, 0x00, 0x02};
    memcpy(frame + 6, source, 6);
    frame[12] = 0xf1;
    frame[13] = 0x23;
    memcpy(frame + 14, argv[2], len);
    struct sockaddr_ll to = {.sll_family = AF_PACKET, .sll_ifindex = (int)index, .sll_halen = 6};
    memset(to.sll_addr, 0xff, 6);
    if (sendto(fd, frame, 14 + len, 0, (struct sockaddr *)&to, sizeof to) != (ssize_t)(14 + len)) {
        perror("send-frame: sendto");
        return 1;
    }
    close(fd);
    return 0;
}

static int record_args(int argc, char **argv) {
    if (argc < 2)
        return usage();
    FILE *out = fopen(argv[1], "a");
    if (!out)
        return 1;
    fprintf(out, "{\"t_ns\":%lld,\"pid\":%d,\"argv\":[", (long long)monotonic_ns(), (int)getpid());
    for (int i = 2; i < argc; i++) {
        if (i > 2)
            fputc(',', out);
        put_json_string(out, (const unsigned char *)argv[i], strlen(argv[i]));
    }
    fputs("]}\n", out);
    fclose(out);
    return 0;
}

// semctl's fourth argument; the caller defines it (see semctl(2)).
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
    struct seminfo *__buf;
};

// What each lock holds, exactly: semctl's SEM_STAT over the kernel's table and
// GETALL/GETPID per set (busybox's ipcs shows no values). A set removed while
// the table is walked is left out; any other failure fails the dump.
static int semdump(int argc, char **argv) {
    (void)argv;
    if (argc != 1)
        return usage();
    struct seminfo info;
    union semun arg = {.__buf = &info};
    int highest = semctl(0, 0, SEM_INFO, arg);
    if (highest < 0) {
        fprintf(stderr, "semdump: semctl(SEM_INFO): %s\n", strerror(errno));
        return 1;
    }
    printf("[");
    const char *separator = "";
    for (int index = 0; index <= highest; index++) {
        struct semid_ds ds;
        arg.buf = &ds;
        int id = semctl(index, 0, SEM_STAT, arg);
        if (id < 0) {
            if (errno == EINVAL || errno == EIDRM)
                continue;  // an unused slot of the table
            fprintf(stderr, "semdump: semctl(%d, SEM_STAT): %s\n", index, strerror(errno));
            return 1;
        }
        unsigned short values[256];
        unsigned long count = ds.sem_nsems;
        if (count > sizeof values / sizeof values[0]) {
            fprintf(stderr, "semdump: set %d has %lu semaphores\n", id, count);
            return 1;
        }
        arg.array = values;
        if (semctl(id, 0, GETALL, arg) != 0) {
            if (errno == EINVAL || errno == EIDRM)
                continue;
            fprintf(stderr, "semdump: semctl(%d, GETALL): %s\n", id, strerror(errno));
            return 1;
        }
        printf("%s{\"key\":%u,\"id\":%d,\"otime\":%lld,\"values\":[", separator, (unsigned)ds.sem_perm.__key, id,
               (long long)ds.sem_otime);
        for (unsigned long i = 0; i < count; i++)
            printf("%s%u", i ? "," : "", values[i]);
        printf("],\"pids\":[");
        for (unsigned long i = 0; i < count; i++) {
            int pid = semctl(id, (int)i, GETPID);
            printf("%s%d", i ? "," : "", pid);
        }
        printf("]}");
        separator = ",";
    }
    printf("]\n");
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    const char *command = argv[1];
    argc--;
    argv++;
    if (strcmp(command, "nsrun") == 0)
        return nsrun(argc, argv);
    if (strcmp(command, "syslogd") == 0)
        return syslogd(argc, argv);
    if (strcmp(command, "mtdinfo") == 0)
        return mtdinfo(argc, argv);
    if (strcmp(command, "erase-block") == 0)
        return erase_block(argc, argv);
    if (strcmp(command, "write-block") == 0)
        return write_block(argc, argv);
    if (strcmp(command, "blockloop") == 0)
        return blockloop(argc, argv);
    if (strcmp(command, "time") == 0)
        return time_command(argc, argv);
    if (strcmp(command, "marked") == 0)
        return marked(argc, argv);
    if (strcmp(command, "reqcost") == 0)
        return reqcost(argc, argv);
    if (strcmp(command, "backlight") == 0)
        return backlight();
    if (strcmp(command, "send-frame") == 0)
        return send_frame(argc, argv);
    if (strcmp(command, "record-args") == 0)
        return record_args(argc, argv);
    if (strcmp(command, "semdump") == 0)
        return semdump(argc, argv);
    return usage();
}
