// The image-loader program, run as the simulated device runs it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

#include "libupgrader/image_buffer.h"
#include "semctrl/semctrl.h"
#include "semctrl/semctrl_testing.h"
#include "tests/harness/harness.h"

namespace {

using semctrl_testing::lock_value;
using ::testing::HasSubstr;

harness::ProgramResult loader(std::vector<std::string> args) {
    args.insert(args.begin(), IMAGE_LOADER_PROGRAM);
    return harness::run_program(args);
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
    EXPECT_EQ(extent, SHM_IMAGE_SEGMENT_SIZE - 8);
    EXPECT_EQ(shm_image_get_state(buffer), 0xFFFFFFFEu);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(shm_image_data(buffer)), image.size()), image);
    shmdt(buffer);
    EXPECT_EQ(lock_value(SEM_KEY_MEMORY), 1);

    r = loader({"load", "/tmp/image.rom", "--state", "4294967295"});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    r = loader({"unload"});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_LT(shmget(SHM_IMAGE_KEY, 0, 0), 0);
    r = loader({"unload"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_THAT(r.output, HasSubstr("image-loader: no image buffer under key 0xA130"));
}

TEST(ImageLoader, KeepLockAndUnlock) {
    harness::write_file("/tmp/image.rom", "x");
    auto r = loader({"load", "--keep-lock", "/tmp/image.rom"});
    ASSERT_EQ(r.exit_code(), 0) << r.output;
    EXPECT_EQ(lock_value(SEM_KEY_MEMORY), 0) << "a producer that ended leaves its lock held";

    r = loader({"load", "/tmp/image.rom", "--wait-lock", "0"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_THAT(r.output, HasSubstr("buffer lock 0xA130 is held by another process"));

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
    EXPECT_LT(shmget(SHM_IMAGE_KEY, 0, 0), 0) << "a refused command created the buffer";
}

}  // namespace
