// Named locks over real System V semaphores, contended by separate
// processes. Every test case has an IPC namespace of its own.

#include "semctrl/semctrl.h"
#include "semctrl/testing/contention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

namespace {

using semctrl_testing::Child;
using semctrl_testing::lock_value;
using semctrl_testing::lock_waiters;
using semctrl_testing::report;
using semctrl_testing::wait_for_lock_waiters;

// Checks the lock calls against the kernel's own view of the semaphore, first from one process and
// then between forked ones. After a call, a test compares both the return code and lock_value,
// where -1 means no set, 0 held and 1 free. In the contended cases a child sends one byte when it
// reaches a known point, and the parent reads that byte before it acts, which fixes the order of
// events. Several cases start by relying on their key having no set, so a leftover set would fail
// them.
constexpr key_t kKey = SEM_KEY_SAVE_FILE;

// A child that takes the lock, says so, and then sleeps until killed.
Child holder(key_t key) {
    // Child can be neither copied nor moved, so it has to be returned directly as a temporary.
    return Child([key](int fd) {
        report(fd, semctrl_lock(key) == 0 ? 'L' : 'E');
        // pause returns after a handled signal, so the loop keeps the process alive as the holder.
        for (;;)
            pause();
    });
}

TEST(SemctrlSingle, CreateMakesAFreeLockAndLeavesAnExistingOneAlone) {
    EXPECT_EQ(lock_value(kKey), -1);
    EXPECT_EQ(semctrl_create(kKey), 1);
    EXPECT_EQ(lock_value(kKey), 1);

    // The value goes from 1 to 0 here, so the next create meets a held set. Its result of 1 says
    // only that the set exists, not that it is free.
    ASSERT_EQ(semctrl_trylock(kKey), 0);
    EXPECT_EQ(semctrl_create(kKey), 1);
    EXPECT_EQ(lock_value(kKey), 0) << "create must not free a held lock";

    semid_ds info{};
    union {
        int val;
        semid_ds *buf;
    } arg{};
    arg.buf = &info;
    ASSERT_EQ(semctl(semget(kKey, 1, 0), 0, IPC_STAT, arg), 0);
    EXPECT_EQ(info.sem_nsems, 1u);
    // The umask does not apply to semget, so the permission bits must match exactly.
    EXPECT_EQ(info.sem_perm.mode & 0777, 0666u);
}

TEST(SemctrlSingle, LockOnAMissingKeyCreatesItHeld) {
    EXPECT_EQ(semctrl_lock(kKey), 0);
    EXPECT_EQ(lock_value(kKey), 0);
}

TEST(SemctrlSingle, TrylockTakesAFreeLockOnce) {
    EXPECT_EQ(semctrl_trylock(kKey), 0);
    EXPECT_EQ(lock_value(kKey), 0);
    EXPECT_EQ(semctrl_trylock(kKey), -1) << "the locks exclude even their own holder";
}

TEST(SemctrlSingle, UnlockNeverRaisesAboveOne) {
    ASSERT_EQ(semctrl_create(kKey), 1);
    // Unlocking a free lock goes 1 to 0 and back to 1. A bare increment would leave 2 and let two
    // takers in.
    EXPECT_EQ(semctrl_unlock(kKey), 0);
    EXPECT_EQ(lock_value(kKey), 1);
    EXPECT_EQ(semctrl_unlock(kKey), 0);
    EXPECT_EQ(lock_value(kKey), 1);

    // From held, unlock's non-blocking decrement fails at 0 and the increment alone gives 1.
    ASSERT_EQ(semctrl_lock(kKey), 0);
    EXPECT_EQ(semctrl_unlock(kKey), 0);
    EXPECT_EQ(lock_value(kKey), 1);
}

TEST(SemctrlSingle, UnlockOfAMissingKeyFailsAndCreatesNothing) {
    EXPECT_EQ(semctrl_unlock(kKey), -1);
    EXPECT_EQ(semget(kKey, 1, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SemctrlSingle, RemoveReportsMissingAndRemoves) {
    EXPECT_EQ(semctrl_remove(kKey), 1);
    // The lock is left held on purpose: removal does not need it to be free.
    ASSERT_EQ(semctrl_lock(kKey), 0);
    EXPECT_EQ(semctrl_remove(kKey), 0);
    EXPECT_EQ(lock_value(kKey), -1);
    EXPECT_EQ(semctrl_remove(kKey), 1);
}

TEST(SemctrlSingle, KeysAreIndependent) {
    ASSERT_EQ(semctrl_lock(SEM_KEY_UPGRADER_PROCESS), 0);
    EXPECT_EQ(semctrl_trylock(SEM_KEY_UPGRADER_TOOL_PROCESS), 0);
    EXPECT_EQ(semctrl_trylock(SEM_KEY_MEMORY), 0);
    EXPECT_EQ(lock_value(SEM_KEY_SAVE_FILE), -1);
}

TEST(SemctrlContended, HeldLockRefusesTrylockAtOnce) {
    Child other = holder(kKey);
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.next_report(), 'L');

    EXPECT_EQ(semctrl_trylock(kKey), -1);
    EXPECT_EQ(lock_waiters(kKey), 0) << "trylock must not sleep on the lock";
    EXPECT_EQ(lock_value(kKey), 0);
}

TEST(SemctrlContended, LockWaitsUntilAnotherProcessFreesIt) {
    ASSERT_EQ(semctrl_lock(kKey), 0);
    Child waiter([](int fd) {
        // Sent before the lock call, so it proves only that the child runs; the waiter count below
        // shows that it sleeps.
        report(fd, 'W');
        report(fd, semctrl_lock(kKey) == 0 ? 'L' : 'E');
        for (;;)
            pause();
    });
    ASSERT_TRUE(waiter.started());
    ASSERT_EQ(waiter.next_report(), 'W');
    ASSERT_TRUE(wait_for_lock_waiters(kKey, 1)) << "the child never slept on the held lock";
    EXPECT_EQ(waiter.next_report(std::chrono::milliseconds(200)), -1) << "took a held lock";

    ASSERT_EQ(semctrl_unlock(kKey), 0);
    // The unlock raises the value to 1 and the child's pending decrement takes it back to 0 before
    // this byte is sent.
    EXPECT_EQ(waiter.next_report(), 'L');
    EXPECT_EQ(lock_value(kKey), 0) << "the woken child holds it now";
    EXPECT_EQ(semctrl_trylock(kKey), -1);
}

TEST(SemctrlContended, AnyProcessMayFreeALockItDidNotTake) {
    Child other = holder(kKey);
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.next_report(), 'L');
    EXPECT_EQ(semctrl_unlock(kKey), 0);
    EXPECT_EQ(lock_value(kKey), 1);
    EXPECT_EQ(semctrl_trylock(kKey), 0);
}

TEST(SemctrlContended, LockOfAKilledHolderStaysHeld) {
    Child other = holder(kKey);
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.next_report(), 'L');
    // The child is also reaped here, so any undo at process exit would already show in the value
    // read next.
    other.kill_now();

    EXPECT_EQ(lock_value(kKey), 0);
    EXPECT_EQ(semctrl_trylock(kKey), -1);
    EXPECT_EQ(semctrl_create(kKey), 1);
    EXPECT_EQ(lock_value(kKey), 0);
}

TEST(SemctrlContended, LockOfAHolderThatExitedStaysHeld) {
    // The body returns after reporting, so the child ends through _exit(0) while holding the lock.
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
    // A starting gate: reads on it block until every copy of the write end is closed.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::unique_ptr<Child>> racers;
    for (int i = 0; i < kRacers; ++i) {
        racers.push_back(std::make_unique<Child>([&go](int fd) {
            // Without this the racer's own copy of the write end would keep its read from ever
            // returning.
            close(go[1]);
            char byte;
            (void)!read(go[0], &byte, 1);
            // A racer that finds the set created but not yet set to 1 sees value 0 and reports
            // 'N', like one that comes after the winner.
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
    // No racer unlocks, so the winner's decrement remains even after it has exited.
    EXPECT_EQ(lock_value(kKey), 0);
}

}  // namespace
