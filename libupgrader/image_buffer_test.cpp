// The shared image buffer over real System V shared memory. Every test case
// has an IPC namespace and a /dev/log of its own.

#include "libupgrader/image_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

#include "log/logger.h"
#include "semctrl/semctrl.h"
#include "semctrl/testing/contention.h"
#include "tests/harness/harness.h"

namespace {

using semctrl_testing::Child;
using semctrl_testing::lock_value;
using semctrl_testing::report;
using semctrl_testing::wait_for_lock_waiters;
using ::testing::HasSubstr;

// The text of a log line after the logger's "<ident> pidN,tidN,lN: " prefix.
std::string text_of(const harness::SyslogLine &line) {
    // Cuts at the first ": ", which ends the prefix because the ident "upgrader" and the pid, tid
    // and level hold none. A later ": " in the message itself stays. A line without the separator
    // comes back whole.
    size_t at = line.message.find(": ");
    return at == std::string::npos ? line.message : line.message.substr(at + 2);
}

// A segment made by the test itself, the way another producer would.
int make_segment(int key, size_t size) { return shmget(key, size, IPC_CREAT | IPC_EXCL | 0666); }

// Size 0 without IPC_CREAT makes shmget a pure lookup, so asking never creates a segment. An
// absent segment and a failed status query both give 0.
size_t segment_size(int key) {
    shmid_ds info{};
    int id = shmget(key, 0, 0);
    return id >= 0 && shmctl(id, IPC_STAT, &info) == 0 ? info.shm_segsz : 0;
}

// Fills a segment through an attach of the test's own, detached again.
void fill_segment(int id, uint32_t state, const std::vector<unsigned char> &image) {
    void *at = shmat(id, nullptr, 0);
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
    ASSERT_NE(at, reinterpret_cast<void *>(-1));
    auto *bytes = static_cast<unsigned char *>(at);
    // Offsets 4 and 8 are written out instead of taken from the header, so a change of the
    // library's layout shows up as a failing test. The caller sees to it that the image plus 8
    // bytes fits the segment.
    std::memcpy(bytes + 4, &state, 4);
    std::memcpy(bytes + 8, image.data(), image.size());
    ASSERT_EQ(shmdt(at), 0);
}

// The same size and seed give the same bytes. With seed 7 they start 0, 17, 33, and the sequence
// repeats every 2048 bytes. Neighbouring seeds give mostly equal bytes, so tests with two segments
// tell them apart by the state word.
std::vector<unsigned char> pattern(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
    return bytes;
}

class ImageBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The receiver has to exist before log_open, which connects to the system log at once
        // (LOG_NDELAY). Level 7 lets every level through.
        syslog_ = std::make_unique<harness::SyslogReceiver>();
        log_open("upgrader", 7);
    }
    // Without the close, the next log_open in this process would return early, as the logger would
    // still count as open.
    void TearDown() override { log_close(); }

    std::vector<std::string> logged() {
        std::vector<std::string> texts;
        for (const auto &line : syslog_->collect())
            texts.push_back(text_of(line));
        return texts;
    }

    std::unique_ptr<harness::SyslogReceiver> syslog_;
};

TEST_F(ImageBufferTest, AbsentBufferGivesNullSilentlyAndCreatesNothing) {
    // A start value other than 0 proves that the attach clears the extent even when it finds
    // nothing.
    size_t extent = 99;
    EXPECT_EQ(shm_image_attach(&extent), nullptr);
    EXPECT_EQ(extent, 0u);
    EXPECT_EQ(shm_image_attach(), nullptr);
    EXPECT_EQ(shmget(SHM_IMAGE_KEY, 0, 0), -1);
    EXPECT_EQ(shmget(SHM_IMAGE_FIRST_KEY, 0, 0), -1);
    EXPECT_THAT(logged(), ::testing::IsEmpty());
}

TEST_F(ImageBufferTest, AttachFindsTheBufferWithItsExtentStateAndImage) {
    // 5000 bytes run past the first 4096-byte page and still fit the 8184 bytes behind the two
    // words.
    const auto image = pattern(5000, 7);
    int id = make_segment(SHM_IMAGE_KEY, 8192);
    ASSERT_GE(id, 0);
    fill_segment(id, 0x12345678, image);

    size_t extent = 0;
    ImageBuffer *buffer = shm_image_attach(&extent);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(extent, 8192u - 8);
    EXPECT_EQ(shm_image_get_state(buffer), 0x12345678u);
    EXPECT_EQ(shm_image_data(buffer), reinterpret_cast<unsigned char *>(buffer) + 8);
    EXPECT_EQ(std::memcmp(shm_image_data(buffer), image.data(), image.size()), 0);

    char attached[64];
    std::snprintf(attached, sizeof attached, "Memory attached at %X",
                  static_cast<unsigned int>(reinterpret_cast<uintptr_t>(buffer)));
    // The order matters: the status query comes before the attach, and fill_segment has detached
    // again, so the count of attaches is still 0.
    EXPECT_THAT(logged(), ::testing::ElementsAre("Size of memory segment is 8192", "Numbre of attaches 0",
                                                 std::string(attached)));
    for (const auto &line : syslog_->collect())
        EXPECT_EQ(line.level(), LOG_LEVEL_INFO) << line.message;
    EXPECT_EQ(shmdt(buffer), 0);
}

TEST_F(ImageBufferTest, ExtentIsTheSegmentLessTheTwoWords) {
    // Sizes the kernel keeps as given (mappings are whole pages, the size is not).
    struct Case {
        size_t size;
        size_t extent;
    };
    // Up to 8 bytes the extent stays 0, since an unsigned 1 - 8 would wrap to a huge value. 4097
    // gives 4089, not the 8184 that two whole mapped pages would suggest.
    for (const Case &c : {Case{1, 0}, Case{7, 0}, Case{8, 0}, Case{9, 1}, Case{4097, 4089},
                          Case{SHM_IMAGE_SEGMENT_SIZE, SHM_IMAGE_SEGMENT_SIZE - 8}}) {
        SCOPED_TRACE(c.size);
        int id = make_segment(SHM_IMAGE_KEY, c.size);
        ASSERT_GE(id, 0);
        size_t extent = 12345;
        ImageBuffer *buffer = shm_image_attach(&extent);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(extent, c.extent);
        EXPECT_EQ(shmdt(buffer), 0);
        // The key must be free again before the next case, because make_segment uses IPC_EXCL and
        // fails on an existing segment. With the last attach gone, the removal takes effect at
        // once.
        ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
    }
}

TEST_F(ImageBufferTest, BothKeysPresentTheFirstKeyWins) {
    // The two segments differ in size and in state, so both the extent and the state word show
    // which one was attached.
    int library = make_segment(SHM_IMAGE_KEY, 4096);
    int first = make_segment(SHM_IMAGE_FIRST_KEY, 12288);
    ASSERT_GE(library, 0);
    ASSERT_GE(first, 0);
    fill_segment(library, 1, pattern(16, 1));
    fill_segment(first, 2, pattern(16, 2));

    size_t extent = 0;
    ImageBuffer *buffer = shm_image_attach(&extent);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(shm_image_get_state(buffer), 2u);
    EXPECT_EQ(extent, 12288u - 8);
    EXPECT_EQ(shmdt(buffer), 0);
}

TEST_F(ImageBufferTest, OnlyTheFirstKeyPresentIsFoundToo) {
    int first = make_segment(SHM_IMAGE_FIRST_KEY, 4096);
    ASSERT_GE(first, 0);
    fill_segment(first, 3, pattern(16, 3));
    ImageBuffer *buffer = shm_image_attach();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(shm_image_get_state(buffer), 3u);
    EXPECT_EQ(shmdt(buffer), 0);
}

TEST_F(ImageBufferTest, CreateMakesTheFullSizeSegmentWhenAbsent) {
    size_t extent = 0;
    ImageBuffer *buffer = shm_image_create(&extent);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(extent, SHM_IMAGE_SEGMENT_SIZE - 8);
    EXPECT_EQ(segment_size(SHM_IMAGE_KEY), SHM_IMAGE_SEGMENT_SIZE);
    shmid_ds info{};
    ASSERT_EQ(shmctl(shmget(SHM_IMAGE_KEY, 0, 0), IPC_STAT, &info), 0);
    // The umask does not apply to shmget, so the full 0666 is expected. The mask drops the status
    // flags the kernel keeps in the same field.
    EXPECT_EQ(info.shm_perm.mode & 0777, 0666u);
    EXPECT_THAT(logged(), ::testing::Contains(std::string("Size of memory segment is 25165824")));

    shm_image_set_state(buffer, SHM_IMAGE_STATE_FAILED_MIN);
    shm_image_data(buffer)[extent - 1] = 0xA5;  // the last byte of the segment is ours to write
    // A second attach maps the same segment at another address, so the values read through it come
    // from the shared memory itself.
    ImageBuffer *again = shm_image_attach();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(shm_image_get_state(again), 0xFFFFFFFEu);
    EXPECT_EQ(shm_image_data(again)[extent - 1], 0xA5);
    EXPECT_EQ(shmdt(again), 0);
    EXPECT_EQ(shmdt(buffer), 0);
}

TEST_F(ImageBufferTest, CreateOnASmallerSegmentAttachesWithoutResizing) {
    int id = make_segment(SHM_IMAGE_KEY, 4096);
    ASSERT_GE(id, 0);
    fill_segment(id, 77, pattern(100, 4));
    size_t extent = 0;
    // Create looks the key up with size 0 first. Asking for 0x1800000 bytes straight away would
    // fail with EINVAL on this 4096-byte segment.
    ImageBuffer *buffer = shm_image_create(&extent);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(extent, 4096u - 8);
    EXPECT_EQ(segment_size(SHM_IMAGE_KEY), 4096u);
    EXPECT_EQ(shmget(SHM_IMAGE_KEY, 0, 0), id) << "a second segment was made";
    EXPECT_EQ(shm_image_get_state(buffer), 77u) << "the content is kept";
    EXPECT_EQ(shmdt(buffer), 0);
}

TEST_F(ImageBufferTest, DestroyDetachesAndRemoves) {
    ImageBuffer *buffer = shm_image_create();
    ASSERT_NE(buffer, nullptr);
    syslog_->collect();
    shm_image_destroy(buffer);
    EXPECT_EQ(shmget(SHM_IMAGE_KEY, 0, 0), -1);
    auto lines = syslog_->collect();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text_of(lines.back()), "detach the shared memory");
    EXPECT_EQ(lines.back().level(), LOG_LEVEL_INFO);
    EXPECT_EQ(shm_image_attach(), nullptr);
}

TEST_F(ImageBufferTest, DestroyOfNullDoesNothing) {
    ImageBuffer *buffer = shm_image_create();
    ASSERT_NE(buffer, nullptr);
    syslog_->collect();
    shm_image_destroy(nullptr);
    EXPECT_GE(shmget(SHM_IMAGE_KEY, 0, 0), 0);
    // The kernel zero-fills a new segment, so 0 is the untouched state.
    EXPECT_EQ(shm_image_get_state(buffer), 0u);
    EXPECT_EQ(shmdt(buffer), 0);
}

TEST_F(ImageBufferTest, DestroyOfAnAddressNotAttachedLogsAndKeepsTheSegment) {
    ImageBuffer *buffer = shm_image_create();
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(shmdt(buffer), 0);
    syslog_->collect();
    // The pointer serves only as an address here and is not read through. The lookup by key
    // succeeds, then shmdt refuses the address, and destroy returns before the removal.
    shm_image_destroy(buffer);
    auto lines = syslog_->collect();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text_of(lines.back()), "detach the shared memory failed");
    EXPECT_EQ(lines.back().level(), LOG_LEVEL_ERROR);
    EXPECT_GE(shmget(SHM_IMAGE_KEY, 0, 0), 0) << "removed although the detach failed";
}

TEST_F(ImageBufferTest, AttachedWhileAnotherProcessHoldsTheLockThenReadAfterIt) {
    // The producer holds the buffer lock while it fills the buffer; the
    // attach itself takes no lock, and a reader that waits for the lock sees
    // the whole image and the final state.
    const auto image = pattern(64 * 1024 + 3, 9);
    // Each exit code from 1 to 4 names the step that failed; the parent expects 0.
    Child producer([&image](int fd) {
        if (semctrl_lock(SEM_KEY_MEMORY) != 0)
            _exit(1);
        ImageBuffer *buffer = shm_image_create();
        if (!buffer)
            _exit(2);
        shm_image_set_state(buffer, 0);
        // Only the first 32769 of the 65539 bytes are written at this point, so a reader that did
        // not wait for the lock would find an incomplete image.
        std::memcpy(shm_image_data(buffer), image.data(), image.size() / 2);
        report(fd, 'H');
        // The rest is written only once the parent waits for the lock, which makes the overlap
        // certain instead of a matter of timing.
        if (!wait_for_lock_waiters(SEM_KEY_MEMORY, 1))
            _exit(3);
        std::memcpy(shm_image_data(buffer), image.data(), image.size());
        shm_image_set_state(buffer, 5);
        shmdt(buffer);
        _exit(semctrl_unlock(SEM_KEY_MEMORY) == 0 ? 0 : 4);
    });
    ASSERT_TRUE(producer.started());
    // After this report the segment exists and the lock is held, so the checks below cannot run
    // too early.
    ASSERT_EQ(producer.next_report(), 'H');

    EXPECT_EQ(semctrl_trylock(SEM_KEY_MEMORY), -1);
    size_t extent = 0;
    ImageBuffer *buffer = shm_image_attach(&extent);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(extent, SHM_IMAGE_SEGMENT_SIZE - 8);
    EXPECT_EQ(shm_image_get_state(buffer), 0u);

    // Returns once the producer has unlocked, after its last write. The mapping made earlier shows
    // the new content without another attach.
    ASSERT_EQ(semctrl_lock(SEM_KEY_MEMORY), 0);
    EXPECT_EQ(producer.wait_exit(), 0);
    EXPECT_EQ(shm_image_get_state(buffer), 5u);
    EXPECT_EQ(std::memcmp(shm_image_data(buffer), image.data(), image.size()), 0);
    EXPECT_EQ(lock_value(SEM_KEY_MEMORY), 0);
    EXPECT_EQ(shmdt(buffer), 0);
}

}  // namespace
