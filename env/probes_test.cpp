// The hardware and MCU probes against stand-in SoC entries.
#include "env/probes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/harness/log_capture.h"
#include "sys/platform/platform.h"
#include "tests/harness/harness.h"

namespace {

constexpr const char *kSocDir = "/tmp/soc";
// The probes join soc_entry_dir() and the entry name with a slash, so these paths must stay
// kSocDir plus "/hwid" and "/mcu_ver".
constexpr const char *kHwid = "/tmp/soc/hwid";
constexpr const char *kMcuVer = "/tmp/soc/mcu_ver";

// Serves the SoC entries from a plain directory; the device requests are not
// used by the probes.
class FakePlatform : public Platform {
public:
    const char *soc_entry_dir() const override { return kSocDir; }
    const char *soc_device_path() const override { return "/tmp/soc/akmisc"; }
    int soc_ioctl(int, unsigned long, void *) override { return -1; }
    void sync() override {}
    int reboot(int) override { return -1; }
};

using Bytes = std::array<uint8_t, HW_VERSION_BYTES>;
constexpr uint8_t K = 0xEE;  // a byte the parse must leave alone

// Same layout as the probe's "hw_version: " line, so one string serves both the byte comparison
// and the expected log text. Eight bytes need at most 31 characters.
std::string dotted(const Bytes &b) {
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d.%d.%d.%d.%d", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    return text;
}

// Each test starts with neither entry present and writes what it needs; the files live in /tmp and
// would otherwise carry over from an earlier test.
class ProbesTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<harness::LogCapture>();
        harness::make_dirs(kSocDir);
        ::unlink(kHwid);
        ::unlink(kMcuVer);
        install_platform(&platform_);
    }
    // Only the address of platform_ was installed, so it has to be withdrawn before the fixture
    // and its member are destroyed.
    void TearDown() override { install_platform(nullptr); }

    FakePlatform platform_;
    std::unique_ptr<harness::LogCapture> log_;
};

// The text after the first '=' is placed as the fourth number of a dotted string, and parsing
// stops at the first mismatch. "version=3.1" gives 213.0.0.3.1.0.0.0.0, of which eight numbers are
// read; "0x13" yields 0 and stops at the 'x', leaving the last four bytes as K. 300 keeps its low
// 8 bits, 44. Without both "version" and an '=' in the first line, the fallback sets bytes 1 to 7
// to zero.
TEST_F(ProbesTest, HardwareVersionFromHwid) {
    const struct {
        const char *hwid;  // nullptr: no entry
        Bytes expected;
    } cases[] = {
        {"version=3\n", {213, 0, 0, 3, 0, 0, 0, 0}},
        {"version=19\n", {213, 0, 0, 19, 0, 0, 0, 0}},
        {"version=300\n", {213, 0, 0, 44, 0, 0, 0, 0}},
        {"version=-1\n", {213, 0, 0, 255, 0, 0, 0, 0}},
        {"version=3.1\n", {213, 0, 0, 3, 1, 0, 0, 0}},
        {"version=1.2.3.4.5.6\n", {213, 0, 0, 1, 2, 3, 4, 5}},
        {"version=0x13\n", {213, 0, 0, 0, K, K, K, K}},
        {"version=abc\n", {213, 0, 0, K, K, K, K, K}},
        {"version=\n", {213, 0, 0, K, K, K, K, K}},
        {"hwversion=5", {213, 0, 0, 5, 0, 0, 0, 0}},
        {"id=1 version\n", {213, 0, 0, 1, K, K, K, K}},
        // Cut at 31 characters: 23 digits, no ".0.0.0.0"; the number saturates.
        {"version=123456789012345678901234567\n", {213, 0, 0, 255, K, K, K, K}},
        {"hwid=3\n", {213, 0, 0, 0, 0, 0, 0, 0}},
        {"version 3\n", {213, 0, 0, 0, 0, 0, 0, 0}},
        {"Version=3\n", {213, 0, 0, 0, 0, 0, 0, 0}},
        {"board\nversion=3\n", {213, 0, 0, 0, 0, 0, 0, 0}},  // only the first line
        {"", {213, 0, 0, 0, 0, 0, 0, 0}},
        {nullptr, {213, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hwid ? c.hwid : "(no hwid)");
        ::unlink(kHwid);
        if (c.hwid != nullptr) {
            harness::write_file(kHwid, c.hwid);
        }
        Bytes bytes;
        // Filling with K separates a byte the parse never reached from one it set to 0.
        bytes.fill(K);
        EXPECT_EQ(get_hw_version(bytes.data()), 0);
        EXPECT_EQ(dotted(bytes), dotted(c.expected));
        EXPECT_TRUE(log_->has(LOG_LEVEL_INFO, "hw_version: " + dotted(c.expected)));
    }
}

// The type is bits 16 to 23 of the number after clamping to 32 bits. 33488896 is 0x1ff0000, so the
// mask drops the top bit and leaves 255; 4294967296 clamps to 0x7fffffff, also 255, while the
// lower clamp 0x80000000 gives 0.
TEST_F(ProbesTest, McuTypeFromMcuVer) {
    const struct {
        const char *text;
        int type;
        const char *logged;  // the nVersion line
    } cases[] = {
        {"65536\n", 1, "nVersion=65536 10000"},
        {"16711680", 255, "nVersion=16711680 ff0000"},
        {"33488896", 255, "nVersion=33488896 1ff0000"},
        {"0", 0, "nVersion=0 0"},
        {"", 0, "nVersion=0 0"},
        {"abc", 0, "nVersion=0 0"},
        {" \t+131072abc", 2, "nVersion=131072 20000"},
        {"-65536", 255, "nVersion=-65536 ffff0000"},
        {"4294967296", 255, "nVersion=2147483647 7fffffff"},
        {"-99999999999", 0, "nVersion=-2147483648 80000000"},
        // Only 23 characters count: 00000000000000000001310.
        {"0000000000000000000131072", 0, "nVersion=1310 51e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        harness::write_file(kMcuVer, c.text);
        // Outside 0 to 255, so a type that was never stored cannot match a row.
        int type = -7;
        EXPECT_EQ(get_mcu_type(&type), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_TRUE(log_->has(LOG_LEVEL_ERROR, c.logged));
    }
    // This is the first row's line, looked up after every row has run, so the capture must still
    // hold earlier lines.
    EXPECT_TRUE(log_->has(LOG_LEVEL_ERROR, "mcu_ver=65536"));  // the newline is the logger's
    EXPECT_TRUE(log_->has(LOG_LEVEL_ERROR, "mcu_ver=00000000000000000001310"));
}

TEST_F(ProbesTest, McuTypeMissingEntry) {
    int type = 77;
    EXPECT_EQ(get_mcu_type(&type), -1);
    EXPECT_EQ(type, 77);
    EXPECT_TRUE(log_->has(LOG_LEVEL_ERROR, "open /tmp/soc/mcu_ver error"));
    // The failed open returns before any number is parsed or logged.
    EXPECT_FALSE(log_->mentions("nVersion="));
}

TEST_F(ProbesTest, RealPlatformReadsMiscEntries) {
    // The sandbox's /proc has no SoC driver: both probes take their fallbacks.
    install_platform(nullptr);
    int type = 77;
    EXPECT_EQ(get_mcu_type(&type), -1);
    EXPECT_EQ(type, 77);
    EXPECT_TRUE(log_->has(LOG_LEVEL_ERROR, "open /proc/misc_ak0/mcu_ver error"));

    Bytes bytes{};
    EXPECT_EQ(get_hw_version(bytes.data()), 0);
    EXPECT_EQ(dotted(bytes), "213.0.0.0.0.0.0.0");
    // get_hw_version does not log its command itself, so this looks for the path in whatever is
    // logged while the command runs.
    EXPECT_TRUE(log_->mentions("cat /proc/misc_ak0/hwid"));
}

}  // namespace
