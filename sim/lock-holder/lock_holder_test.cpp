// The lock-holder program against the lock library, over real semaphores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "semctrl/semctrl.h"
#include "semctrl/testing/contention.h"
#include "tests/harness/harness.h"

namespace {

using semctrl_testing::lock_value;
using ::testing::HasSubstr;

// A lock-holder running in the background, its output read as it comes.
class Holder {
public:
    // The program's path goes in front of the caller's arguments, since start_program takes the
    // whole command line; it fills out_ with the descriptor the output is read from.
    explicit Holder(std::vector<std::string> args) {
        args.insert(args.begin(), LOCK_HOLDER_PROGRAM);
        pid_ = harness::start_program(args, &out_);
    }
    ~Holder() {
        // An ASSERT that fails returns from the test with the program still running, so it is
        // killed and reaped here. After wait_exit pid_ is -1 and must not reach kill, which would
        // take it as every process it may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    // A copy would kill the same process and close the same descriptor a second time.
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    // Reads until the output holds `needle`; false after `timeout`.
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The search covers everything read so far and consumes nothing, so text that arrived
        // during an earlier call matches at once.
        while (output_.find(needle) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd pfd{out_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[512];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                return false;
            output_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // What the ended program wrote last, up to the end of its output.
    void read_rest() {
        char buf[512];
        pollfd pfd{out_, POLLIN, 0};
        // Ends at end of file, or after one second without output should another process still
        // hold the other end open.
        while (poll(&pfd, 1, 1000) > 0) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            output_.append(buf, static_cast<size_t>(n));
        }
    }
    // Sends `signo` and waits for the end; the exit status, -1 when killed.
    int stop(int signo = SIGTERM) {
        kill(pid_, signo);
        return wait_exit();
    }
    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        read_rest();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return pid_ > 0; }
    const std::string &output() const { return output_; }

private:
    int pid_ = -1;
    int out_ = -1;
    std::string output_;
};

TEST(LockHolder, HoldsUntilSigtermAndLeavesTheLockHeld) {
    Holder holder({"0xB012"});
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.wait_for("holding lock 0xB012")) << holder.output();
    // A value of 0 is a held lock and 1 a free one, so trylock has to fail here and again after
    // the holder has ended.
    EXPECT_EQ(lock_value(0xB012), 0);
    EXPECT_EQ(semctrl_trylock(0xB012), -1);

    EXPECT_EQ(holder.stop(SIGTERM), 0);
    EXPECT_THAT(holder.output(), HasSubstr("lock 0xB012 stays held"));
    EXPECT_EQ(lock_value(0xB012), 0);
    EXPECT_EQ(semctrl_trylock(0xB012), -1);
}

TEST(LockHolder, ReleaseOnExitFreesIt) {
    Holder holder({"--release-on-exit", "0xA130"});
    ASSERT_TRUE(holder.wait_for("holding lock 0xA130")) << holder.output();
    EXPECT_EQ(holder.stop(SIGINT), 0);
    EXPECT_THAT(holder.output(), HasSubstr("freed lock 0xA130"));
    EXPECT_EQ(lock_value(0xA130), 1);
}

TEST(LockHolder, SecondsEndTheHoldByThemselves) {
    // The key may be decimal: 49154 is 12 * 4096 + 2, which the program reports as 0xC002.
    Holder holder({"49154", "--seconds", "1"});
    ASSERT_TRUE(holder.wait_for("holding lock 0xC002")) << holder.output();
    EXPECT_EQ(holder.wait_exit(), 0);
    EXPECT_EQ(lock_value(SEM_KEY_UPGRADER_PROCESS), 0);

    // No wait_for is needed: with zero seconds the program ends by itself, and wait_exit collects
    // its status. The lock then reads 1 because of --release-on-exit.
    Holder zero({"0xC003", "--seconds", "0", "--release-on-exit"});
    EXPECT_EQ(zero.wait_exit(), 0);
    EXPECT_EQ(lock_value(SEM_KEY_UPGRADER_TOOL_PROCESS), 1);
}

TEST(LockHolder, WaitsForAHeldLockAndTakesItWhenFreed) {
    ASSERT_EQ(semctrl_lock(0xB012), 0);
    Holder holder({"0xB012"});
    ASSERT_TRUE(holder.wait_for("lock 0xB012 is held elsewhere, waiting")) << holder.output();
    // The waiting message says "held", not "holding", so this search can't match it; 200 ms must
    // pass without the lock being taken.
    EXPECT_FALSE(holder.wait_for("holding", std::chrono::milliseconds(200)));
    ASSERT_EQ(semctrl_unlock(0xB012), 0);
    ASSERT_TRUE(holder.wait_for("holding lock 0xB012")) << holder.output();
    EXPECT_EQ(lock_value(0xB012), 0);
    EXPECT_EQ(holder.stop(), 0);
}

TEST(LockHolder, StoppedWhileWaitingEndsCleanlyWithoutTheLock) {
    ASSERT_EQ(semctrl_lock(0xB012), 0);
    Holder holder({"0xB012", "--release-on-exit"});
    ASSERT_TRUE(holder.wait_for("waiting")) << holder.output();
    EXPECT_EQ(holder.stop(), 0);
    EXPECT_THAT(holder.output(), HasSubstr("stopped while waiting for lock 0xB012"));
    // The 0 is the test's own hold: --release-on-exit must not free a lock the program never got.
    EXPECT_EQ(lock_value(0xB012), 0) << "still ours";
}

TEST(LockHolder, UsageAndBadKeys) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    // Each case gives the arguments, the exit status and a piece of the expected output.
    // 0x100000000 is 2^32, one more than 32 bits hold, and -5 is refused as an option, not as a
    // bad key.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: lock-holder KEY"},
        {{}, 2, "no KEY"},
        {{"0"}, 2, "not a lock key: 0"},
        {{"0x"}, 2, "not a lock key: 0x"},
        {{"12abc"}, 2, "not a lock key: 12abc"},
        {{"-5"}, 2, "unknown option -5"},
        {{"0x100000000"}, 2, "not a lock key"},
        {{"0xB012", "0xC002"}, 2, "one KEY only"},
        {{"0xB012", "--seconds"}, 2, "--seconds needs a value"},
        {{"0xB012", "--seconds", "x"}, 2, "--seconds: not a number in range: x"},
        {{"0xB012", "--seconds", "-1"}, 2, "not a number in range"},
        {{"0xB012", "--forever"}, 2, "unknown option --forever"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), LOCK_HOLDER_PROGRAM);
        auto r = harness::run_program(argv);
        EXPECT_EQ(r.exit_code(), c.status) << r.output;
        EXPECT_THAT(r.output, HasSubstr(c.says));
    }
    // Several cases name the valid key 0xB012 next to a bad argument; -1 means no such lock
    // exists, so the command line must be checked in full before the lock is touched.
    EXPECT_EQ(lock_value(0xB012), -1) << "a refused command created a lock";
}

}  // namespace
