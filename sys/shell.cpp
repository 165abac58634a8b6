/*
 * Runs shell commands with a time limit and builds the device controls on top of them. system_ex
 * forks a shell, lets wait_child poll it, and kills and restarts it on a time-out; CloseWatchDog
 * and config_to_factory go through it, while kill_apps and popen_read_line use system() and
 * popen() and so have no time limit. Device paths and the reboot itself come from
 * current_platform(), which lets a test watch them. During a run system_ex changes the process's
 * signal settings, and each way out of it puts them back.
 */
#include "sys/shell.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/logger.h"
#include "sys/platform/platform.h"

namespace {

// The code a shell itself uses for a command it cannot run, so both cases look the same to the
// caller.
constexpr int kExecFailedCode = 127;
constexpr int kWatchdogTimeoutS = 10;
constexpr int kWatchdogRetries = 1;
constexpr int kWatchdogLogLine = 223;
constexpr size_t kWatchdogCommandSize = 128;
constexpr unsigned long kBacklightRequest = 0x40046704UL;  // _IOW('g', 4, 4 bytes)
constexpr uint32_t kBacklightWord0 = 55000;

// One full second, even when a handled signal cuts the pause short: the
// time-out is counted in these pauses.
void pause_one_second() {
    timespec left{1, 0};
    // nanosleep writes the unslept rest back into left, so a resumed pause sleeps only what
    // remains.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// waitpid that resumes after a handled signal.
pid_t wait_blocking(pid_t pid, int *status) {
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

enum class WaitOutcome { Ended, Failed, TimedOut };

// Polls the child once at once and then after every one-second pause, up to
// timeout_s polls; timeout_s <= 0 waits as long as the child runs.
WaitOutcome wait_child(pid_t pid, int timeout_s, int *status) {
    if (timeout_s <= 0) {
        return wait_blocking(pid, status) > 0 ? WaitOutcome::Ended : WaitOutcome::Failed;
    }
    // With timeout_s 5 the child is polled at about 0, 1, 2, 3 and 4 seconds, and the time-out is
    // reported after the fifth pause.
    for (int polls = 0; polls < timeout_s; ++polls) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r > 0) {
            return WaitOutcome::Ended;
        }
        // An interrupted poll is no failure; it counts as one poll and the loop goes on.
        if (r < 0 && errno != EINTR) {
            return WaitOutcome::Failed;
        }
        pause_one_second();
    }
    return WaitOutcome::TimedOut;
}

// The backlight request of the SoC driver; the driver decides what the words mean.
void set_bklight(int level) {
    log_debug("%s level:%d", "set_bklight", level);
    Platform &platform = current_platform();
    const char *path = platform.soc_device_path();
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_error("open %s failed.\n", path);
        return;
    }
    uint32_t words[2] = {kBacklightWord0, 0};
    (void)platform.soc_ioctl(fd, kBacklightRequest, words);
    close(fd);
}

}  // namespace

// Bits 8 to 15 hold the exit code and the low seven bits the signal: exit 1 is 0x100 and fails the
// first mask, a SIGKILL is 9 and fails the second.
bool system_status_ok(int status) { return status >= 0 && ((status >> 8) & 0xFF) == 0 && (status & 0x7F) == 0; }

int system_ex(const char *cmd, int timeout_s, int retries) {
    if (cmd == nullptr) {
        return -1;
    }

    // As system() does, the parent ignores SIGINT and SIGQUIT while the command runs. Each setup
    // step that fails first undoes the ones before it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignore.sa_flags = 0;
    struct sigaction saved_int {};
    struct sigaction saved_quit {};
    if (sigaction(SIGINT, &ignore, &saved_int) != 0) {
        return -1;
    }
    if (sigaction(SIGQUIT, &ignore, &saved_quit) != 0) {
        sigaction(SIGINT, &saved_int, nullptr);
        return -1;
    }
    // With SIGCHLD held back, a handler of the program cannot reap the child before wait_child
    // gets its status.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigset_t saved_mask;
    if (sigprocmask(SIG_BLOCK, &chld, &saved_mask) != 0) {
        sigaction(SIGINT, &saved_int, nullptr);
        sigaction(SIGQUIT, &saved_quit, nullptr);
        return -1;
    }

    const int max_retries = retries > 0 ? retries : 0;
    // Starts at -1 and rises after each time-out, so the loop ends after max_retries + 1 runs:
    // with 1 retry it goes to 0, runs again, reaches 1 and stops.
    int counter = -1;
    int status = -1;
    for (;;) {
        pid_t pid = fork();
        if (pid < 0) {
            status = -1;
            break;
        }
        if (pid == 0) {
            // Ignored signals and the mask survive exec, so the child must restore them or the
            // command would inherit them.
            sigaction(SIGINT, &saved_int, nullptr);
            sigaction(SIGQUIT, &saved_quit, nullptr);
            sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
            execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
            // _exit skips the exit handlers and stdio buffers copied from the parent, which would
            // otherwise run or be flushed twice.
            _exit(kExecFailedCode);
        }

        WaitOutcome outcome = wait_child(pid, timeout_s, &status);
        if (outcome == WaitOutcome::Ended) {
            break;
        }
        if (outcome == WaitOutcome::Failed) {
            status = -1;
            break;
        }
        log_warning("%s:%s retry %d times...", "system_ex", cmd, counter);
        if (kill(pid, SIGKILL) == 0) {
            // The killed child must still be reaped or it stays a zombie; its status is dropped
            // because a time-out yields -1.
            int ignored = 0;
            wait_blocking(pid, &ignored);
        }
        status = -1;
        ++counter;
        if (counter == max_retries) {
            break;
        }
    }

    bool restored = sigaction(SIGINT, &saved_int, nullptr) == 0;
    // The call stands before && so that it runs even when an earlier restore failed.
    restored = sigaction(SIGQUIT, &saved_quit, nullptr) == 0 && restored;
    restored = sigprocmask(SIG_SETMASK, &saved_mask, nullptr) == 0 && restored;
    if (!restored) {
        return -1;
    }
    // Also catches the -1 set on failures and time-outs, since all its low bits are set.
    if ((status & 0x7F) != 0) {
        return -1;
    }
    return (status >> 8) & 0xFF;
}

int CloseWatchDog(int value) {
    char cmd[kWatchdogCommandSize];
    memset(cmd, 0, sizeof(cmd));
    int n = snprintf(cmd, sizeof(cmd), "echo %d > %s/watchdog_time", value, current_platform().soc_entry_dir());
    // A cut command would write somewhere else: run only the whole one.
    int ret = -1;
    // snprintf returns the length it needed, so a result of 128 or more means the command was cut.
    if (n > 0 && static_cast<size_t>(n) < sizeof(cmd)) {
        ret = system_ex(cmd, kWatchdogTimeoutS, kWatchdogRetries);
    }
    log_error("%s %d:system_ex(%s) ret=%d", "CloseWatchDog", kWatchdogLogLine, cmd, ret);
    return 0;
}

int kill_apps() {
    int status = system("/app/scripts/killapps.sh");
    if (!system_status_ok(status)) {
        log_error("killapps failed!\n");
        return -1;
    }
    return 0;
}

int popen_read_line(const char *cmd, char *buf) {
    if (cmd == nullptr || buf == nullptr) {
        log_error("fopen %s failed.", cmd != nullptr ? cmd : "(null)");
        return -1;
    }
    FILE *stream = popen(cmd, "r");
    if (stream == nullptr) {
        log_error("fopen %s failed.", cmd);
        return -1;
    }
    buf[0] = '\0';
    // fgets stores at most 255 characters and the terminator; the rest of a longer line is not
    // read.
    if (fgets(buf, POPEN_LINE_SIZE, stream) == nullptr) {
        buf[0] = '\0';
        log_error("fgets %s failed.", cmd);
        pclose(stream);
        return -1;
    }
    pclose(stream);
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
        buf[len - 1] = '\0';
    }
    return 0;
}

void reboot_device() {
    // The order matters: the backlight goes off and the data is flushed while the system still
    // runs, because a successful reboot does not return.
    set_bklight(0);
    Platform &platform = current_platform();
    platform.sync();
    sleep(1);
    (void)platform.reboot(RB_AUTOBOOT);
}

int file_exists(const char *path) {
    if (path == nullptr) {
        return 0;
    }
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

int config_to_factory() {
    log_debug("%s", "config_to_factory");
    system_ex("touch /data/config_factory", 5, 1);
    system_ex("touch /data/GuideAssitant", 5, 1);
    return 0;
}
