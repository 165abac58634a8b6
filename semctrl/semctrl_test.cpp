// Named locks over real System V semaphores, contended by separate
// processes. Every test case has an IPC namespace of its own.

#include "semctrl/semctrl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr key_t kKey = SEM_KEY_SAVE_FILE;

// Value of semaphore 0 of the set under `key`; -1 when there is no set.
int value_of(key_t key) {
    int id = semget(key, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Processes waiting in a decrement of the set's semaphore.
int waiting_on(key_t key) {
    int id = semget(key, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

// A forked process running `body`; it reports single bytes to the test
// through a pipe. Killed and reaped on destruction when still running.
class Child {
public:
    explicit Child(const std::function<void(int report_fd)> &body) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            body(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        read_fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (read_fd_ >= 0)
            close(read_fd_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The next byte the child reported, or -1 when none came in time.
    int next_report(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd pfd{read_fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1)
            return -1;
        unsigned char byte;
        return read(read_fd_, &byte, 1) == 1 ? byte : -1;
    }
    // Kills the child and waits for it.
    void kill_now() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Exit status once it ended by itself.
    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return pid_ > 0 && read_fd_ >= 0; }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

void report(int fd, unsigned char byte) { (void)!write(fd, &byte, 1); }

// Waits until `count` processes sleep in a decrement of the lock.
bool wait_for_waiters(key_t key, int count) {
    for (int i = 0; i < 1000; ++i) {
        if (waiting_on(key) == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A child that takes the lock, says so, and then sleeps until killed.
Child holder(key_t key) {
    return Child([key](int fd) {
        report(fd, semctrl_lock(key) == 0 ? 'L' : 'E');
        for (;;)
            pause();
    });
}

TEST(SemctrlSingle, CreateMakesAFreeLockAndLeavesAnExistingOneAlone) {
    EXPECT_EQ(value_of(kKey), -1);
    EXPECT_EQ(semctrl_create(kKey), 1);
    EXPECT_EQ(value_of(kKey), 1);

    ASSERT_EQ(semctrl_trylock(kKey), 0);
    EXPECT_EQ(semctrl_create(kKey), 1);
    EXPECT_EQ(value_of(kKey), 0) << "create must not free a held lock";

    semid_ds info{};
    union {
        int val;
        semid_ds *buf;
    } arg{};
    arg.buf = &info;
    ASSERT_EQ(semctl(semget(kKey, 1, 0), 0, IPC_STAT, arg), 0);
    EXPECT_EQ(info.sem_nsems, 1u);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0666u);
}

TEST(SemctrlSingle, LockOnAMissingKeyCreatesItHeld) {
    EXPECT_EQ(semctrl_lock(kKey), 0);
    EXPECT_EQ(value_of(kKey), 0);
}

TEST(SemctrlSingle, TrylockTakesAFreeLockOnce) {
    EXPECT_EQ(semctrl_trylock(kKey), 0);
    EXPECT_EQ(value_of(kKey), 0);
    EXPECT_EQ(semctrl_trylock(kKey), -1) << "the locks exclude even their own holder";
}

TEST(SemctrlSingle, UnlockNeverRaisesAboveOne) {
    ASSERT_EQ(semctrl_create(kKey), 1);
    EXPECT_EQ(semctrl_unlock(kKey), 0);
    EXPECT_EQ(value_of(kKey), 1);
    EXPECT_EQ(semctrl_unlock(kKey), 0);
    EXPECT_EQ(value_of(kKey), 1);

    ASSERT_EQ(semctrl_lock(kKey), 0);
    EXPECT_EQ(semctrl_unlock(kKey), 0);
    EXPECT_EQ(value_of(kKey), 1);
}

TEST(SemctrlSingle, UnlockOfAMissingKeyFailsAndCreatesNothing) {
    EXPECT_EQ(semctrl_unlock(kKey), -1);
    EXPECT_EQ(semget(kKey, 1, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SemctrlSingle, RemoveReportsMissingAndRemoves) {
    EXPECT_EQ(semctrl_remove(kKey), 1);
    ASSERT_EQ(semctrl_lock(kKey), 0);
    EXPECT_EQ(semctrl_remove(kKey), 0);
    EXPECT_EQ(value_of(kKey), -1);
    EXPECT_EQ(semctrl_remove(kKey), 1);
}

TEST(SemctrlSingle, KeysAreIndependent) {
    ASSERT_EQ(semctrl_lock(SEM_KEY_UPGRADER_PROCESS), 0);
    EXPECT_EQ(semctrl_trylock(SEM_KEY_UPGRADER_TOOL_PROCESS), 0);
    EXPECT_EQ(semctrl_trylock(SEM_KEY_MEMORY), 0);
    EXPECT_EQ(value_of(SEM_KEY_SAVE_FILE), -1);
}

TEST(SemctrlContended, HeldLockRefusesTrylockAtOnce) {
    Child other = holder(kKey);
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.next_report(), 'L');

    EXPECT_EQ(semctrl_trylock(kKey), -1);
    EXPECT_EQ(waiting_on(kKey), 0) << "trylock must not sleep on the lock";
    EXPECT_EQ(value_of(kKey), 0);
}

TEST(SemctrlContended, LockWaitsUntilAnotherProcessFreesIt) {
    ASSERT_EQ(semctrl_lock(kKey), 0);
    Child waiter([](int fd) {
        report(fd, 'W');
        report(fd, semctrl_lock(kKey) == 0 ? 'L' : 'E');
        for (;;)
            pause();
    });
    ASSERT_TRUE(waiter.started());
    ASSERT_EQ(waiter.next_report(), 'W');
    ASSERT_TRUE(wait_for_waiters(kKey, 1)) << "the child never slept on the held lock";
    EXPECT_EQ(waiter.next_report(std::chrono::milliseconds(200)), -1) << "took a held lock";

    ASSERT_EQ(semctrl_unlock(kKey), 0);
    EXPECT_EQ(waiter.next_report(), 'L');
    EXPECT_EQ(value_of(kKey), 0) << "the woken child holds it now";
    EXPECT_EQ(semctrl_trylock(kKey), -1);
}

TEST(SemctrlContended, AnyProcessMayFreeALockItDidNotTake) {
    Child other = holder(kKey);
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.next_report(), 'L');
    EXPECT_EQ(semctrl_unlock(kKey), 0);
    EXPECT_EQ(value_of(kKey), 1);
    EXPECT_EQ(semctrl_trylock(kKey), 0);
}

TEST(SemctrlContended, LockOfAKilledHolderStaysHeld) {
    Child other = holder(kKey);
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.next_report(), 'L');
    other.kill_now();

    EXPECT_EQ(value_of(kKey), 0);
    EXPECT_EQ(semctrl_trylock(kKey), -1);
    EXPECT_EQ(semctrl_create(kKey), 1);
    EXPECT_EQ(value_of(kKey), 0);
}

TEST(SemctrlContended, LockOfAHolderThatExitedStaysHeld) {
    Child other([](int fd) { report(fd, semctrl_lock(kKey) == 0 ? 'L' : 'E'); });
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.next_report(), 'L');
    EXPECT_EQ(other.wait_exit(), 0);
    EXPECT_EQ(semctrl_trylock(kKey), -1);
}

TEST(SemctrlContended, ConcurrentFirstUsersCreateOneFreeLock) {
    // Many processes race to create the lock and take it at once; exactly one
    // may win, whatever the order of creation and setting.
    constexpr int kRacers = 8;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::unique_ptr<Child>> racers;
    for (int i = 0; i < kRacers; ++i) {
        racers.push_back(std::make_unique<Child>([&go](int fd) {
            close(go[1]);
            char byte;
            (void)!read(go[0], &byte, 1);
            report(fd, semctrl_trylock(kKey) == 0 ? 'L' : 'N');
        }));
        ASSERT_TRUE(racers.back()->started());
    }
    close(go[0]);
    close(go[1]);  // every racer's read returns now
    int winners = 0;
    for (auto &racer : racers) {
        int r = racer->next_report();
        ASSERT_NE(r, -1);
        winners += r == 'L';
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(value_of(kKey), 0);
}

}  // namespace
