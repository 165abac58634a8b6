// The image-loader program, run as the simulated device runs it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include "libupgrader/image_buffer.h"
#include "semctrl/semctrl.h"
#include "semctrl/testing/contention.h"
#include "sim/frame-record/testing/stand_in.h"
#include "sim/producer/image_producer.h"
#include "tests/harness/harness.h"

namespace {

using semctrl_testing::lock_value;
using ::testing::HasSubstr;

// Runs the built program as a separate process and checks its exit status, its output and what it
// leaves in shared memory and in the buffer lock. The loader helper serves runs that end by
// themselves; the stop-signal tests use stand_in::Program instead, because they must act while the
// load is still going. Those tests first wait for a visible sign that the load has reached the
// right stage, then send the signal. The buffer and the lock outlive the processes that use them,
// so one run's result is the next run's starting point within a test.
harness::ProgramResult loader(std::vector<std::string> args) {
    args.insert(args.begin(), IMAGE_LOADER_PROGRAM);
    return harness::run_program(args);
}

// The state word as the upgrader reads it; nullopt while there is no buffer.
std::optional<uint32_t> buffer_state() {
    // Attaches anew on each call, so a poll notices a buffer that was created since the last one.
    ImageBuffer *buffer = shm_image_attach();
    if (!buffer)
        return std::nullopt;
    // Copied out before shmdt, since the mapping is gone after that.
    const uint32_t state = shm_image_get_state(buffer);
    shmdt(buffer);
    return state;
}

// Tries up to 2000 times with 10 ms between tries, so it gives up after at least 20 seconds. A
// condition that holds already returns without sleeping.
bool wait_until(const std::function<bool()> &done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ImageLoader, LoadsWithTheStateGivenAndUnloads) {
    const std::string image = "an image of some bytes\x01\x02\x03";
    harness::write_file("/tmp/image.rom", image);
    auto r = loader({"load", "/tmp/image.rom", "--state", "0xFFFFFFFE"});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("upgrader_state 0xFFFFFFFE"));

    size_t extent = 0;
    ImageBuffer *buffer = shm_image_attach(&extent);
    ASSERT_NE(buffer, nullptr);
    // The image area is the segment without the 8 bytes in front of the data: 25165824 - 8 =
    // 25165816 for 24 MiB.
    EXPECT_EQ(extent, SHM_IMAGE_SEGMENT_SIZE - 8);
    EXPECT_EQ(shm_image_get_state(buffer), 0xFFFFFFFEu);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(shm_image_data(buffer)), image.size()), image);
    shmdt(buffer);
    // The lock reads 1 when free and 0 when held, so this says that the load let go of it.
    EXPECT_EQ(lock_value(SEM_KEY_MEMORY), 1);

    // The same limit written in decimal: 4294967295 is 0xFFFFFFFF, the largest state accepted.
    // This load also goes into a buffer that exists already.
    r = loader({"load", "/tmp/image.rom", "--state", "4294967295"});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    r = loader({"unload"});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    // With size 0 and no IPC_CREAT, shmget just looks the key up, so the check cannot create the
    // segment it asks about.
    EXPECT_LT(shmget(SHM_IMAGE_KEY, 0, 0), 0);
    // A second unload is a failure, not a silent success, so a script can tell that nothing was
    // there.
    r = loader({"unload"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_THAT(r.output, HasSubstr("image-loader: no image buffer under key 0xA130"));
}

TEST(ImageLoader, KeepLockAndUnlock) {
    harness::write_file("/tmp/image.rom", "x");
    auto r = loader({"load", "--keep-lock", "/tmp/image.rom"});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(lock_value(SEM_KEY_MEMORY), 0) << "a producer that ended leaves its lock held";

    // With a wait of 0 the deadline has passed by the time the first try fails, so the load gives
    // up after one try.
    r = loader({"load", "/tmp/image.rom", "--wait-lock", "0"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_THAT(r.output, HasSubstr("buffer lock 0xA130 is held by another process"));

    // This is a new process that never took the lock: the lock can be freed by someone other than
    // its holder, which is how one left by an ended producer is cleared.
    r = loader({"unlock"});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(lock_value(SEM_KEY_MEMORY), 1);
}

TEST(ImageLoader, FailuresAndUsage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    // The "a" in these rows need not exist, because the arguments are refused before the file is
    // opened. 0x100000000 is one above the largest state. "--state" followed by "-1" takes "-1" as
    // its value, so the complaint is about the number and not about an unknown option.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: image-loader load IMAGE"},
        {{"load", "/tmp/missing.rom"}, 1, "image-loader: /tmp/missing.rom: No such file or directory"},
        {{}, 2, "no command"},
        {{"load"}, 2, "load needs an IMAGE"},
        {{"load", "a", "b"}, 2, "load takes one IMAGE"},
        {{"load", "a", "--state"}, 2, "--state needs a value"},
        {{"load", "a", "--state", "0x100000000"}, 2, "not a number in range"},
        {{"load", "a", "--state", "-1"}, 2, "not a number in range"},
        {{"load", "a", "--state", "12z"}, 2, "not a number in range"},
        {{"load", "a", "--state", "0x"}, 2, "not a number in range"},
        {{"load", "a", "--pause-per-mib", "soon"}, 2, "not a number in range"},
        {{"load", "a", "--bogus"}, 2, "unknown option --bogus"},
        {{"unload", "extra"}, 2, "unload takes no arguments"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = loader(c.args);
        EXPECT_EQ(r.exit_code(), c.status) << r.output;
        EXPECT_THAT(r.output, HasSubstr(c.says));
    }
    // Checked once after all the cases, since a segment created by one of them would still be
    // there.
    EXPECT_LT(shmget(SHM_IMAGE_KEY, 0, 0), 0) << "a refused command created the buffer";
}

// A stop signal while the loader holds the buffer lock in the middle of a
// copy: the buffer keeps the failure mark (the upgrader refuses it), the lock
// is free for the next load, and the loader says why it ended.
TEST(ImageLoader, StopSignalDuringTheCopyAbandonsItAndFreesTheLock) {
    // Eight MiB with a pause after each: the copy lasts well over a second.
    harness::write_file("/tmp/big.rom", std::string(8u << 20, 'B'));
    // Written before the signal loop, since each round ends with a load of it.
    harness::write_file("/tmp/small.rom", "small");
    struct Case {
        int sig;
        const char *name;
    };
    // With eight pauses of 200 ms the copy takes at least 1.6 seconds if left alone, which leaves
    // time to send the signal.
    for (const Case &c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}, Case{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(c.name);
        stand_in::Program load({IMAGE_LOADER_PROGRAM, "load", "/tmp/big.rom", "--pause-per-mib", "200"});
        // Both conditions are needed. The lock is taken before the mark is written, and from the
        // second round on the buffer still holds state 5 from the round before, so 0xFFFFFFFF
        // shows that this round's copy has begun. By then the load has blocked the stop signals,
        // so the signal cannot end it by default action.
        ASSERT_TRUE(wait_until([] { return lock_value(SEM_KEY_MEMORY) == 0 && buffer_state() == 0xFFFFFFFFu; }))
            << "the copy never began";
        const int status = load.stop(c.sig);
        // Exiting by itself is the point: a process killed by the signal would have had no chance
        // to free the lock.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 1) << load.output();
        EXPECT_THAT(load.output(), HasSubstr(std::string("image-loader: ended by ") + c.name +
                                             " during the copy: the copy is abandoned, upgrader_state is left "
                                             "0xFFFFFFFF and the buffer lock 0xA130 is freed"));
        EXPECT_EQ(buffer_state(), producer::kStateLoading);
        // States from SHM_IMAGE_STATE_FAILED_MIN up count as failed, so the mark must not lie
        // below it.
        EXPECT_GE(*buffer_state(), SHM_IMAGE_STATE_FAILED_MIN) << "a state the upgrader takes";
        EXPECT_EQ(lock_value(SEM_KEY_MEMORY), 1);

        // The next producer has the lock at once and leaves a whole image.
        auto r = loader({"load", "/tmp/small.rom", "--state", "5", "--wait-lock", "0"});
        // With --wait-lock 0 this passes only if the lock is free at the first try.
        ASSERT_EQ(r.exit_code(), 0) << r.output;
        EXPECT_EQ(buffer_state(), 5u);
    }
}

// A stop signal while the lock is held elsewhere ends the wait at once and
// leaves everything as it was: the other holder's lock stays held.
TEST(ImageLoader, StopSignalWhileWaitingForTheLockChangesNothing) {
    harness::write_file("/tmp/image.rom", "x");
    // Taken by the test process itself, so the loader meets a lock that it does not own and must
    // not free.
    ASSERT_EQ(semctrl_lock(SEM_KEY_MEMORY), 0);
    stand_in::Program load({IMAGE_LOADER_PROGRAM, "load", "/tmp/image.rom", "--wait-lock", "600"});
    // The message comes from inside the wait, after the stop signals are blocked. A signal sent
    // before that could end the loader by default action and fail the WIFEXITED check.
    ASSERT_TRUE(load.wait_for_output("image-loader: buffer lock 0xA130 is held; waiting up to 600 s")) << load.output();
    const int status = load.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << load.output();
    EXPECT_THAT(
        load.output(),
        HasSubstr("image-loader: ended by SIGTERM while waiting for the buffer lock 0xA130; nothing was changed"));
    EXPECT_EQ(lock_value(SEM_KEY_MEMORY), 0) << "the loader freed a lock it never had";
    // The segment is created after the lock is taken, so a load stopped during the wait has made
    // none.
    EXPECT_LT(shmget(SHM_IMAGE_KEY, 0, 0), 0);
}

}  // namespace
