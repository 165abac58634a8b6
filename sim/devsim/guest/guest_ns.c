// nsrun: the program in a child PID namespace whose init is this helper, its
// memory sampled while it runs, what became of it written to a status file.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "guest.h"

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

// How often the program's memory is sampled: DEVSIM_SAMPLE_MS (default 20 ms).
// Each sample reads its smaps twice, which costs the emulated CPU real time.
static long sample_interval_ns(void) {
    const char *text = getenv("DEVSIM_SAMPLE_MS");
    char *end;
    long ms = text && *text ? strtol(text, &end, 10) : 20;
    if (text && *text && (*end != '\0' || ms <= 0 || ms > 60000))
        ms = 20;
    return ms * 1000000L;
}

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

int nsrun(int argc, char **argv) {
    if (argc != 6)
        return usage();
    const char *status_path = argv[1];
    int linger_s = atoi(argv[2]);
    int timeout_s = atoi(argv[3]);
    const char *program = argv[4];
    char **program_argv = read_argv_file(argv[5]);
    // The image the program maps and how often its memory is sampled, for the
    // memory figure; the program's environment is the device's, without them.
    note_image_file(getenv("DEVSIM_IMAGE"));
    unsetenv("DEVSIM_IMAGE");
    const long sample_ns = sample_interval_ns();
    unsetenv("DEVSIM_SAMPLE_MS");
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
        long interval_ns = sample_ns;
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
            struct timespec pause = {interval_ns / 1000000000L, interval_ns % 1000000000L};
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
