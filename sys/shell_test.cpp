// Tests of the shell runner and the device controls. They run inside the
// harness sandbox: /tmp, /app, /data and /config are private tmpfs, /dev/log
// is the test's own receiver, and this process is PID 1 of its own PID
// namespace, so every orphan ends up as our child and can be seen.

#include "sys/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/logger.h"
#include "sys/platform/platform.h"
#include "tests/harness/harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The text of a log line after the logger's "<ident> pidN,tidN,lN: " prefix.
std::string text_of(const harness::SyslogLine &line) {
    // Cuts at the first ": ", so a later one inside the message itself stays.
    size_t at = line.message.find(": ");
    return at == std::string::npos ? line.message : line.message.substr(at + 2);
}

// Base of the fixtures that read the log: it gives each test its own receiver and fails the test
// if a child process is left at the end.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a PID namespace of its own, orphans would go to another init and
        // ExpectNoChildren could not see them.
        ASSERT_TRUE(harness::in_private_pid_namespace());
        // Created before log_open, so the receiving end exists when the first line is logged.
        syslog_ = std::make_unique<harness::SyslogReceiver>();
        log_open("upgrader", 7);
    }

    void TearDown() override { ExpectNoChildren(); }

    // Later lookups see only the lines logged from now on.
    void MarkLog() { mark_ = syslog_->collect().size(); }

    // Lines since the mark whose text starts with `prefix`.
    std::vector<harness::SyslogLine> LinesStartingWith(std::string_view prefix) {
        std::vector<harness::SyslogLine> all = syslog_->collect();
        std::vector<harness::SyslogLine> found;
        // Skips the lines counted by the last MarkLog, so one case does not see the messages of
        // another.
        for (size_t i = mark_; i < all.size(); ++i) {
            // rfind with position 0 can only match at the start, which makes it a prefix test.
            if (text_of(all[i]).rfind(prefix, 0) == 0) {
                found.push_back(all[i]);
            }
        }
        return found;
    }

    // No child left running or unreaped, orphans included (we are PID 1).
    static void ExpectNoChildren() {
        int status = 0;
        errno = 0;
        // A result of 0 would mean a child still running, and a pid one that had ended unreaped;
        // only -1 with ECHILD means there are none.
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    std::unique_ptr<harness::SyslogReceiver> syslog_;
    size_t mark_ = 0;
};

// The pids a command recorded, one a line, in `path`.
std::vector<pid_t> read_pids(const std::string &path) {
    std::vector<pid_t> pids;
    // No file means that no command got as far as recording itself, which counts as an empty list.
    if (access(path.c_str(), F_OK) != 0) {
        return pids;
    }
    std::istringstream in(harness::read_file(path));
    long pid = 0;
    while (in >> pid) {
        pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

// Signal 0 only probes. A zombie still answers the probe, so true means the process has ended and
// has been reaped.
bool process_gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// ---------------------------------------------------------------------------
// system_status_ok

TEST(SystemStatusOk, DecidesByExitCodeAndSignal) {
    struct Case {
        int status;
        bool ok;
    };
    // Raw wait statuses built by hand: the exit code sits in the second byte, a signal number in
    // the low seven bits, 0x80 marks a core dump and a low byte of 0x7F a stopped process.
    const Case cases[] = {
        {0, true},
        {-1, false},                    // the shell could not be started
        {1 << 8, false},                // exit 1
        {255 << 8, false},              // exit 255
        {SIGKILL, false},               // killed
        {SIGSEGV | 0x80, false},        // killed with a core dump
        {(SIGSTOP << 8) | 0x7F, false}  // stopped
    };
    for (const Case &c : cases) {
        EXPECT_EQ(system_status_ok(c.status), c.ok) << "status 0x" << std::hex << c.status;
    }
    // The same test on statuses made by real shells, in case the hand-built ones were laid out
    // wrongly.
    EXPECT_TRUE(system_status_ok(system("exit 0")));
    EXPECT_FALSE(system_status_ok(system("exit 4")));
    EXPECT_FALSE(system_status_ok(system("kill -KILL $$")));
}

// ---------------------------------------------------------------------------
// system_ex: results

class SystemExTest : public LoggedTest {};

TEST_F(SystemExTest, ReturnsTheExitCodeOrMinusOne) {
    struct Case {
        const char *cmd;
        int expected;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", -1},          // killed by a signal
        {"/nonexistent/program", 127},  // sh itself cannot exec it
    };
    // Both waits, the polling one and the unlimited one, give the same result.
    for (int timeout_s : {10, 0, -1}) {
        // Timeout 10 takes the polling path; 0 and -1 take the blocking one.
        for (const Case &c : cases) {
            EXPECT_EQ(system_ex(c.cmd, timeout_s, 0), c.expected) << c.cmd << ", timeout " << timeout_s;
        }
    }
    EXPECT_EQ(system_ex(nullptr, 10, 0), -1);
    // None of these runs timed out, so no retry warning may appear.
    EXPECT_TRUE(LinesStartingWith("system_ex:").empty());
}

// The child's own exec of /bin/sh fails: it exits with 127. Shown in a
// child process whose private mount namespace hides /bin/sh.
TEST_F(SystemExTest, ChildWhoseShellCannotBeExecutedExits127) {
    // A code that system_ex would not give for this command, so a failed setup can be told from a
    // wrong result.
    constexpr int kCannotSetUp = 200;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char bin[PATH_MAX];
        // The mounts are made private first so that the empty tmpfs over /bin does not spread to
        // other namespaces. realpath is needed where /bin is a symbolic link, and the access check
        // confirms that the shell is really hidden.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            realpath("/bin", bin) == nullptr || mount("none", bin, "tmpfs", 0, nullptr) != 0 ||
            access("/bin/sh", F_OK) == 0) {
            _exit(kCannotSetUp);
        }
        // Here system_ex forks once more; that process fails its exec, and its 127 comes back
        // through both levels as the exit code.
        _exit(system_ex("exit 0", 5, 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Mounting may not be permitted where the test runs, so this skips the test and does not fail
    // it.
    if (WEXITSTATUS(status) == kCannotSetUp) {
        GTEST_SKIP() << "cannot hide /bin/sh in a private mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

// ---------------------------------------------------------------------------
// system_ex: attempts and time-outs

constexpr const char *kStartsFile = "/tmp/starts";

// Adds a file in which each started shell leaves its pid, so a test can count the starts and check
// that each process is gone.
class SystemExAttemptsTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        unlink(kStartsFile);
    }

    // The counters of the time-out warnings for `cmd`, in order.
    std::vector<int> TimeoutCounters(const std::string &cmd) {
        std::vector<int> counters;
        // Contains the whole command, so warnings about another command are not counted.
        const std::string head = "system_ex:" + cmd + " retry ";
        for (const harness::SyslogLine &line : LinesStartingWith(head)) {
            EXPECT_EQ(line.level(), LOG_LEVEL_WARNING);
            std::string rest = text_of(line).substr(head.size());
            int counter = 0;
            EXPECT_EQ(sscanf(rest.c_str(), "%d", &counter), 1) << rest;
            // sscanf would accept anything after the number; rebuilding the text checks the rest
            // of the line too.
            EXPECT_EQ(rest, std::to_string(counter) + " times...");
            counters.push_back(counter);
        }
        return counters;
    }

    // Every started shell is gone and reaped.
    void ExpectAllReaped(const std::vector<pid_t> &pids) {
        // Checks each recorded pid by itself, then that no other child is left over.
        for (pid_t pid : pids) {
            EXPECT_TRUE(process_gone(pid)) << "pid " << pid;
        }
        ExpectNoChildren();
    }
};

// exec turns the shell into the sleep and keeps its pid, so the recorded pid is the one that gets
// killed; a separate sleep process would outlive its shell.
const std::string kNeverEnds = std::string("echo $$ >> ") + kStartsFile + "; exec sleep 1000";

TEST_F(SystemExAttemptsTest, StartsOnceUnlessTheRunTimesOut) {
    struct Case {
        std::string cmd;
        int timeout_s;
        int retries;
        int expected;
        size_t starts;
        std::vector<int> counters;
    };
    // Appending keeps one line for each start, where a plain redirection would show only the last.
    const std::string exits3 = std::string("echo $$ >> ") + kStartsFile + "; exit 3";
    // The last two columns are the number of starts and the counters logged. With one retry there
    // are two starts and the counters -1 and 0; a command that ends by itself logs none.
    const Case cases[] = {
        {kNeverEnds, 1, -3, -1, 1, {-1}},  // negative retries: a single run
        {kNeverEnds, 1, 0, -1, 1, {-1}},
        {kNeverEnds, 1, 1, -1, 2, {-1, 0}},
        {exits3, 5, 3, 3, 1, {}},  // a failing command is not run again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd + ", retries " + std::to_string(c.retries));
        MarkLog();
        // Starts each case from an empty record, or the pids of the case before would be counted
        // too.
        unlink(kStartsFile);
        EXPECT_EQ(system_ex(c.cmd.c_str(), c.timeout_s, c.retries), c.expected);
        std::vector<pid_t> pids = read_pids(kStartsFile);
        EXPECT_EQ(pids.size(), c.starts);
        EXPECT_EQ(TimeoutCounters(c.cmd), c.counters);
        ExpectAllReaped(pids);
    }
}

// Four runs of five one-second polls each; ~20 s.
TEST_F(SystemExAttemptsTest, NeverEndingCommandIsStartedFourTimesAndKilled) {
    // The steady clock is not moved by changes to the system time, so the measured span is real.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(system_ex(kNeverEnds.c_str(), 5, 3), -1);
    auto elapsed = std::chrono::steady_clock::now() - start;

    std::vector<pid_t> pids = read_pids(kStartsFile);
    EXPECT_EQ(pids.size(), 4u);
    // The warning is logged before the counter is raised, so four time-outs show -1, 0, 1 and 2.
    EXPECT_THAT(TimeoutCounters(kNeverEnds), ElementsAre(-1, 0, 1, 2));
    ExpectAllReaped(pids);
    // Each run waits out its five pauses of a second before the kill.
    EXPECT_GE(elapsed, std::chrono::seconds(20));
}

TEST_F(SystemExAttemptsTest, UnlimitedWaitOutlastsAnyPollCount) {
    // Timeout 0 blocks until the command ends after two seconds. The three retries go unused
    // because nothing times out.
    EXPECT_EQ(system_ex("sleep 2; exit 4", 0, 3), 4);
    EXPECT_TRUE(LinesStartingWith("system_ex:").empty());
}

// ---------------------------------------------------------------------------
// system_ex: signal actions and mask

// The receiver's thread may be the one that runs a handler.
std::atomic<int> g_sigint_count{0};
// Atomic because a handler may run on one thread while the test reads the count on another.
std::atomic<int> g_sigquit_count{0};
extern "C" void count_sigint(int) { ++g_sigint_count; }
extern "C" void count_sigquit(int) { ++g_sigquit_count; }

// Saves the process's SIGINT, SIGQUIT and mask and puts them back after the test.
class SystemExSignalsTest : public LoggedTest {
protected:
    void SetUp() override {
        // A null new action only reads the current one. This is done before the base SetUp, so
        // TearDown has valid values to restore even if that one fails.
        sigaction(SIGINT, nullptr, &saved_int_);
        sigaction(SIGQUIT, nullptr, &saved_quit_);
        sigprocmask(SIG_SETMASK, nullptr, &saved_mask_);
        g_sigint_count = 0;
        g_sigquit_count = 0;
        LoggedTest::SetUp();
    }
    void TearDown() override {
        // Put back before the base class's check, so the process leaves the test as it entered it,
        // whatever the check finds.
        sigaction(SIGINT, &saved_int_, nullptr);
        sigaction(SIGQUIT, &saved_quit_, nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
        LoggedTest::TearDown();
    }

    // masked names one more signal to hold back while the handler runs; 0 adds none.
    static void Install(int sig, void (*handler)(int), int flags, int masked) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        if (masked != 0) {
            sigaddset(&sa.sa_mask, masked);
        }
        sa.sa_flags = flags;
        ASSERT_EQ(sigaction(sig, &sa, nullptr), 0);
    }

    // Replaces the whole mask, so signals not in the list become unblocked.
    static void SetBlocked(std::initializer_list<int> sigs) {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : sigs) {
            sigaddset(&set, sig);
        }
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &set, nullptr), 0);
    }

    struct sigaction saved_int_ {};
    struct sigaction saved_quit_ {};
    sigset_t saved_mask_{};
};

TEST_F(SystemExSignalsTest, IgnoresSigintAndSigquitWhileRunningAndRestoresAll) {
    // Both starting states are needed: code that simply unblocked SIGCHLD at the end would pass
    // one and fail the other.
    for (bool chld_blocked_before : {false, true}) {
        SCOPED_TRACE(chld_blocked_before ? "SIGCHLD blocked before" : "SIGCHLD open before");
        // The flag and the extra masked signal are there to be checked later, so that restoring
        // the handler alone is not enough to pass.
        Install(SIGINT, count_sigint, SA_RESTART, SIGUSR2);
        Install(SIGQUIT, count_sigquit, 0, 0);
        if (chld_blocked_before) {
            SetBlocked({SIGUSR1, SIGCHLD});
        } else {
            SetBlocked({SIGUSR1});
        }

        // The command signals us (its parent) while it runs.
        EXPECT_EQ(system_ex("kill -INT $PPID; kill -QUIT $PPID; exit 0", 10, 0), 0);
        // The signals did reach this process, but they were ignored, so neither handler ran.
        EXPECT_EQ(g_sigint_count.load(), 0);
        EXPECT_EQ(g_sigquit_count.load(), 0);

        struct sigaction now {};
        // Reads the action without changing it, then compares handler, flags and mask with what
        // Install set.
        ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, count_sigint);
        EXPECT_TRUE(now.sa_flags & SA_RESTART);
        EXPECT_TRUE(sigismember(&now.sa_mask, SIGUSR2));
        ASSERT_EQ(sigaction(SIGQUIT, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, count_sigquit);

        sigset_t mask;
        ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
        EXPECT_TRUE(sigismember(&mask, SIGUSR1));
        // sigismember gives 1 or 0, so this asks for the exact earlier state of SIGCHLD.
        EXPECT_EQ(sigismember(&mask, SIGCHLD), chld_blocked_before ? 1 : 0);

        // The handlers are live again.
        raise(SIGINT);
        // raise returns only after the handler has run, so the count can be read at once.
        EXPECT_EQ(g_sigint_count.load(), 1);
        g_sigint_count = 0;
    }
}

// As PID 1 of the sandbox this process drops a default-action signal sent
// from inside its namespace; a child process would die of it instead.
TEST_F(SystemExSignalsTest, ProcessSurvivesSigintAndSigquitFromTheCommand) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Restores the default action, under which either signal would kill the child if system_ex
        // did not ignore it.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        _exit(system_ex("kill -INT $PPID; kill -QUIT $PPID; exit 5", 10, 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checked before WIFEXITED, so that a death by signal is reported with its number.
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

// The child's dispositions as the kernel reports them for the shell itself.
struct ChildSignals {
    // Bit sets as read from the kernel's status file, with one bit for each signal.
    unsigned long long ignored = 0;
    unsigned long long blocked = 0;
};

// Looks for the two lines in any order and returns true only when both were found, so a set that
// is missing is not taken for an empty one.
bool read_child_signals(const std::string &path, ChildSignals &out) {
    std::istringstream in(harness::read_file(path));
    std::string line;
    int seen = 0;
    while (std::getline(in, line)) {
        if (line.rfind("SigIgn:", 0) == 0) {
            // The first 7 characters are the label; stoull skips the tab after it and reads the
            // rest as hexadecimal.
            out.ignored = std::stoull(line.substr(7), nullptr, 16);
            ++seen;
        } else if (line.rfind("SigBlk:", 0) == 0) {
            out.blocked = std::stoull(line.substr(7), nullptr, 16);
            ++seen;
        }
    }
    return seen == 2;
}

// Signal n has bit n - 1: SIGINT, number 2, is 0x2 and SIGQUIT, number 3, is 0x4.
constexpr unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

TEST_F(SystemExSignalsTest, ChildGetsThePreviousDispositionsAndMask) {
    Install(SIGINT, count_sigint, 0, 0);  // caught: the child starts with the default
    Install(SIGQUIT, SIG_IGN, 0, 0);      // ignored: stays ignored in the child
    SetBlocked({SIGUSR1});

    // /proc/self is grep's own entry. It shows what the shell was given, because ignored signals
    // and the mask pass through exec.
    ASSERT_EQ(system_ex("exec grep -E '^Sig(Blk|Ign):' /proc/self/status > /tmp/child_signals", 10, 0), 0);
    ChildSignals child;
    ASSERT_TRUE(read_child_signals("/tmp/child_signals", child)) << harness::read_file("/tmp/child_signals");
    EXPECT_EQ(child.ignored & bit(SIGINT), 0u);
    EXPECT_NE(child.ignored & bit(SIGQUIT), 0u);
    EXPECT_NE(child.blocked & bit(SIGUSR1), 0u);
    // SIGCHLD was open before the call, so the block system_ex sets for itself must not reach the
    // command.
    EXPECT_EQ(child.blocked & bit(SIGCHLD), 0u);
}

// ---------------------------------------------------------------------------
// The fake platform: records every request, never reboots.

struct PlatformCall {
    std::string what;  // "ioctl", "sync", "reboot"
    unsigned long request = 0;
    uint32_t words[2] = {0, 0};
    int access_mode = -1;  // of the descriptor given to the ioctl
    int command = 0;
    bool device_closed = false;  // at sync: the ioctl's descriptor is closed
};

// Stands in for the driver and the reboot, and keeps the calls in order so that tests can check
// their sequence. The flash methods are not overridden and therefore refuse.
class FakePlatform : public Platform {
public:
    std::string entry_dir = "/tmp/soc";
    std::string device_path = "/tmp/akmisc";
    std::vector<PlatformCall> calls;

    const char *soc_entry_dir() const override { return entry_dir.c_str(); }
    const char *soc_device_path() const override { return device_path.c_str(); }
    int soc_ioctl(int fd, unsigned long request, void *arg) override {
        PlatformCall call;
        call.what = "ioctl";
        call.request = request;
        // Copies both words now, because arg points at a local array of the caller that is gone
        // once it returns.
        memcpy(call.words, arg, sizeof(call.words));
        int flags = fcntl(fd, F_GETFL);
        // O_ACCMODE leaves only the read and write mode and drops flags such as O_CLOEXEC; -1
        // means that the descriptor was not open.
        call.access_mode = flags < 0 ? -1 : (flags & O_ACCMODE);
        // Kept so that sync can ask later whether this descriptor has been closed.
        last_fd_ = fd;
        calls.push_back(call);
        return 0;
    }
    void sync() override {
        PlatformCall call;
        call.what = "sync";
        // F_GETFD fails on a closed descriptor. With no ioctl before it there is nothing to close,
        // which counts as closed.
        call.device_closed = last_fd_ < 0 || fcntl(last_fd_, F_GETFD) == -1;
        calls.push_back(call);
    }
    int reboot(int command) override {
        PlatformCall call;
        call.what = "reboot";
        call.command = command;
        calls.push_back(call);
        // Unlike a real reboot this returns, so the test goes on and can look at the calls.
        return -1;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const PlatformCall &call : calls) {
            out.push_back(call.what);
        }
        return out;
    }

private:
    int last_fd_ = -1;
};

// Installs a fresh fake for each test and takes it out afterwards.
class FakePlatformTest : public LoggedTest {
protected:
    void SetUp() override {
        install_platform(&fake_);
        ASSERT_EQ(&current_platform(), &fake_);
        LoggedTest::SetUp();
    }
    void TearDown() override {
        // install_platform keeps only a pointer, so the fake has to be taken out before the
        // fixture and its fake_ member are destroyed.
        install_platform(nullptr);
        LoggedTest::TearDown();
    }

    // The only way these tests reach reboot_device.
    void RebootUnderFake() {
        // A fatal assertion leaves this function at once, so the reboot below is not reached
        // unless the fake is in place.
        ASSERT_EQ(&current_platform(), &fake_) << "refusing to reboot without the fake platform";
        reboot_device();
    }

    FakePlatform fake_;
};

// ---------------------------------------------------------------------------
// CloseWatchDog

class CloseWatchDogTest : public LoggedTest {};

TEST_F(CloseWatchDogTest, MissingEntryStillReturnsZeroAndLogsTheCommand) {
    // Makes sure that the real paths are used, since the log line expected below contains one of
    // them.
    install_platform(nullptr);
    ASSERT_NE(dynamic_cast<LinuxPlatform *>(&current_platform()), nullptr);
    // Only where the SoC driver is absent: no real watchdog gets written.
    ASSERT_NE(access("/proc/misc_ak0", F_OK), 0);

    EXPECT_EQ(CloseWatchDog(5), 0);
    const std::string head = "CloseWatchDog 223:system_ex(echo 5 > /proc/misc_ak0/watchdog_time) ret=";
    std::vector<harness::SyslogLine> lines = LinesStartingWith(head);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level(), LOG_LEVEL_ERROR);
    int ret = 0;
    EXPECT_EQ(sscanf(text_of(lines[0]).c_str() + head.size(), "%d", &ret), 1);
    // 0 would mean that the write worked and -1 that the shell did not finish; a positive value is
    // the shell's own error code.
    EXPECT_GT(ret, 0) << "the shell reports the failed redirection";
}

class CloseWatchDogFakeTest : public FakePlatformTest {};

TEST_F(CloseWatchDogFakeTest, WritesTheValueIntoTheEntry) {
    // The redirection creates the file but not its directory.
    harness::make_dirs(fake_.entry_dir);
    EXPECT_EQ(CloseWatchDog(120), 0);
    // The newline comes from echo.
    EXPECT_EQ(harness::read_file(fake_.entry_dir + "/watchdog_time"), "120\n");
    std::vector<harness::SyslogLine> lines =
        LinesStartingWith("CloseWatchDog 223:system_ex(echo 120 > /tmp/soc/watchdog_time) ret=0");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of(lines[0]), "CloseWatchDog 223:system_ex(echo 120 > /tmp/soc/watchdog_time) ret=0");
    // The value is written by a shell command, so no driver request may be recorded.
    EXPECT_TRUE(fake_.calls.empty());
}

// ---------------------------------------------------------------------------
// kill_apps

class KillAppsTest : public LoggedTest {};

TEST_F(KillAppsTest, SucceedsOnlyWhenTheScriptExitsZero) {
    struct Case {
        const char *name;
        const char *script;  // nullptr: no script at all
        int expected;
    };
    // The four ways the script can end: success, a failure code, death by signal, and no script at
    // all, for which the shell itself reports an error.
    const Case cases[] = {
        {"exit 0", "#!/bin/sh\ntouch /tmp/killapps_ran\nexit 0\n", 0},
        {"exit 1", "#!/bin/sh\ntouch /tmp/killapps_ran\nexit 1\n", -1},
        {"killed", "#!/bin/sh\ntouch /tmp/killapps_ran\nkill -KILL $$\n", -1},
        {"missing", nullptr, -1},
    };
    harness::make_dirs("/app/scripts");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MarkLog();
        // Removes the script and marker of the previous case, so that the missing case really has
        // no script.
        unlink("/app/scripts/killapps.sh");
        unlink("/tmp/killapps_ran");
        if (c.script != nullptr) {
            harness::write_file("/app/scripts/killapps.sh", c.script, 0755);
        }
        EXPECT_EQ(kill_apps(), c.expected);
        // The marker shows that the script really ran, so a -1 comes from the way it ended and not
        // from a failed start.
        EXPECT_EQ(access("/tmp/killapps_ran", F_OK) == 0, c.script != nullptr);
        std::vector<harness::SyslogLine> lines = LinesStartingWith("killapps failed!");
        if (c.expected == 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level(), LOG_LEVEL_ERROR);
        }
    }
}

// ---------------------------------------------------------------------------
// popen_read_line

class PopenReadLineTest : public LoggedTest {};

TEST_F(PopenReadLineTest, ReturnsTheFirstLineCutAt255) {
    struct Case {
        const char *cmd;
        std::string expected;
    };
    // The last three cases surround the limit. 254 characters and their newline just fit; 255 fill
    // the buffer and leave the newline unread; 300 are cut to 255.
    const Case cases[] = {
        {"echo hello", "hello"},
        {"printf 'one\\ntwo\\n'", "one"},
        {"printf 'abc'", "abc"},  // no newline at all
        {"echo", ""},
        {"printf 'x\\n\\n'", "x"},  // only one newline goes
        {"printf '%254s\\n' '' | tr ' ' a", std::string(254, 'a')},
        {"printf '%255s\\n' '' | tr ' ' b", std::string(255, 'b')},
        {"printf '%300s\\n' '' | tr ' ' c", std::string(255, 'c')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        // Has 64 bytes more than the function may use. They are filled with a marker character, so
        // a write past the limit shows.
        char buf[POPEN_LINE_SIZE + 64];
        memset(buf, '#', sizeof(buf));
        ASSERT_EQ(popen_read_line(c.cmd, buf), 0);
        EXPECT_EQ(std::string(buf), c.expected);
        // Starts at the first byte after the 256 the function may write.
        for (size_t i = POPEN_LINE_SIZE; i < sizeof(buf); ++i) {
            ASSERT_EQ(buf[i], '#') << "byte " << i << " written";
        }
    }
    EXPECT_TRUE(LinesStartingWith("fgets ").empty());
}

TEST_F(PopenReadLineTest, NoOutputIsAnError) {
    char buf[POPEN_LINE_SIZE];
    // The true command succeeds but prints nothing. The error is the missing line, not the exit
    // status.
    EXPECT_EQ(popen_read_line("true", buf), -1);
    std::vector<harness::SyslogLine> lines = LinesStartingWith("fgets true failed.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of(lines[0]), "fgets true failed.");
    EXPECT_EQ(lines[0].level(), LOG_LEVEL_ERROR);
}

// popen itself fails when no descriptor is left for its pipe; shown in a
// child process whose descriptor limit is the lowest free descriptor.
TEST_F(PopenReadLineTest, CommandThatCannotStartIsAnError) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // open returns the lowest free descriptor, so opening and closing one finds its number.
        int lowest_free = open("/dev/null", O_RDONLY);
        close(lowest_free);
        struct rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        // The limit is one above the highest descriptor allowed, so the number just found can no
        // longer be handed out and the pipe in popen fails.
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (lowest_free < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            // 2 marks a failed setup and 1 a wrong result, so the two can be told apart.
            _exit(2);
        }
        char buf[POPEN_LINE_SIZE];
        _exit(popen_read_line("echo hi", buf) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The line was logged by the child, whose inherited logger reaches the same receiver.
    std::vector<harness::SyslogLine> lines = LinesStartingWith("fopen echo hi failed.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level(), LOG_LEVEL_ERROR);
}

// ---------------------------------------------------------------------------
// reboot_device: always under the fake platform

class RebootDeviceTest : public FakePlatformTest {};

TEST_F(RebootDeviceTest, TurnsTheBacklightOffThenSyncsAndReboots) {
    // An empty ordinary file is enough for the open to succeed; the ioctl goes to the fake and not
    // to the file.
    harness::write_file(fake_.device_path, "");
    RebootUnderFake();

    // The names prove the order: the backlight request first, the reboot last.
    ASSERT_THAT(fake_.names(), ElementsAre("ioctl", "sync", "reboot"));
    const PlatformCall &ioctl_call = fake_.calls[0];
    EXPECT_EQ(ioctl_call.request, 0x40046704UL);
    EXPECT_EQ(ioctl_call.words[0], 55000u);
    EXPECT_EQ(ioctl_call.words[1], 0u);
    EXPECT_EQ(ioctl_call.access_mode, O_RDWR);
    EXPECT_TRUE(fake_.calls[1].device_closed) << "the device is closed before sync";
    // This is the value of RB_AUTOBOOT, written out so that the test does not depend on the
    // constant used by the code.
    EXPECT_EQ(fake_.calls[2].command, 0x01234567);

    std::vector<harness::SyslogLine> lines = LinesStartingWith("set_bklight level:0");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level(), LOG_LEVEL_DEBUG);
    EXPECT_TRUE(LinesStartingWith("open ").empty());
}

TEST_F(RebootDeviceTest, MissingDeviceStillSyncsAndReboots) {
    // The directory does not exist, so the open fails and no ioctl is made.
    fake_.device_path = "/tmp/no-such-dir/akmisc";
    RebootUnderFake();

    // The backlight step gives up by itself and does not stop the sync and the reboot.
    ASSERT_THAT(fake_.names(), ElementsAre("sync", "reboot"));
    EXPECT_EQ(fake_.calls[1].command, 0x01234567);
    std::vector<harness::SyslogLine> lines = LinesStartingWith("open ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(text_of(lines[0]), StartsWith("open /tmp/no-such-dir/akmisc failed."));
    EXPECT_EQ(lines[0].level(), LOG_LEVEL_ERROR);
}

// ---------------------------------------------------------------------------
// file_exists and config_to_factory

TEST(FileExists, FollowsLinks) {
    harness::write_file("/tmp/fe_file", "x");
    harness::make_dirs("/tmp/fe_dir");
    // symlink fails when the name already exists, so what an earlier run left is removed first.
    unlink("/tmp/fe_link");
    unlink("/tmp/fe_dangling");
    ASSERT_EQ(symlink("/tmp/fe_file", "/tmp/fe_link"), 0);
    ASSERT_EQ(symlink("/tmp/fe_missing", "/tmp/fe_dangling"), 0);

    EXPECT_EQ(file_exists(nullptr), 0);
    EXPECT_EQ(file_exists("/tmp/fe_file"), 1);
    EXPECT_EQ(file_exists("/tmp/fe_dir"), 1);
    EXPECT_EQ(file_exists("/tmp/fe_link"), 1);
    // The link itself exists, but stat follows it to a target that does not.
    EXPECT_EQ(file_exists("/tmp/fe_dangling"), 0);
    EXPECT_EQ(file_exists("/tmp/fe_missing"), 0);
}

class ConfigToFactoryTest : public LoggedTest {};

TEST_F(ConfigToFactoryTest, LeavesBothMarkers) {
    // Removed first, so that finding them afterwards proves this call made them.
    unlink("/data/config_factory");
    unlink("/data/GuideAssitant");
    EXPECT_EQ(config_to_factory(), 0);
    EXPECT_EQ(access("/data/config_factory", F_OK), 0);
    EXPECT_EQ(access("/data/GuideAssitant", F_OK), 0);
    std::vector<harness::SyslogLine> lines = LinesStartingWith("config_to_factory");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level(), LOG_LEVEL_DEBUG);
}

}  // namespace
