// The start-up rules of the raw-Ethernet log channel, under each settings
// case, inside the sandbox: /data/debug_file and /tmp/env.conf are the
// test's own, br0 is a bridge of the sandbox's network namespace.
#include "log/maclog_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "log/maclog.h"
#include "log/testing/maclog_segment.h"
#include "tests/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using maclog_test::frame_header;
using maclog_test::mac;

constexpr const char *kEnvDump = "mtd0 0x0 0x40000\nHWA_0 02:11:22:33:44:55\nHWA_1 02:11:22:33:44:56\n";
const std::string kDumpMac = mac(0x02, 0x11, 0x22, 0x33, 0x44, 0x55);

void reset_channels() {
    log_close();
    if (log_remote() != nullptr) {
        maclog_sender_free(log_remote());
        log_set_remote(nullptr);
    }
    unlink("/data/debug_file");
    unlink("/tmp/env.conf");
}

class MacLogConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(maclog_test::make_segment(), "");
        tap_ = std::make_unique<maclog_test::FrameTap>(maclog_test::kPeer);
        ASSERT_TRUE(tap_->ok());
        restart();
    }
    void TearDown() override { reset_channels(); }

    static void settings(const std::string &body) { harness::write_file("/data/debug_file", "[LOGSERVER]\n" + body); }

    // Lines of the start-up rules since the last call, the text after the
    // logger's prefix; each must be of error level.
    std::vector<std::string> rule_lines() {
        std::vector<harness::SyslogLine> all = syslog_->collect();
        std::vector<std::string> lines;
        for (size_t i = seen_; i < all.size(); ++i) {
            const size_t at = all[i].message.find("_cfg_maclog_init:");
            if (at != std::string::npos) {
                EXPECT_EQ(all[i].level(), LOG_LEVEL_ERROR) << all[i].message;
                lines.push_back(all[i].message.substr(at));
            }
        }
        seen_ = all.size();
        return lines;
    }

    // Runs the rules and expects exactly one line of theirs.
    void expect_line(const std::string &expected) {
        _cfg_maclog_init("upgrader");
        EXPECT_EQ(rule_lines(), std::vector<std::string>{expected});
    }

    // A fresh logger and receiver, as at the start of a process.
    void restart() {
        reset_channels();
        harness::write_file("/tmp/env.conf", kEnvDump);
        syslog_.reset();
        syslog_ = std::make_unique<harness::SyslogReceiver>();
        seen_ = 0;
        log_open("upgrader", LOG_LEVEL_DEBUG);
    }

    std::unique_ptr<harness::SyslogReceiver> syslog_;
    size_t seen_ = 0;
    std::unique_ptr<maclog_test::FrameTap> tap_;  // once the segment exists
};

const char kOn[] = "_cfg_maclog_init:szLocalMac(02:11:22:33:44:55) szLogServerMac(02:AA:BB:CC:DD:EE) pszName(upgrader)";

TEST_F(MacLogConfigTest, NoSettingsFile) {
    expect_line("_cfg_maclog_init:debug file no exsit!!!normal quit!!!");
    EXPECT_EQ(log_remote(), nullptr);
}

TEST_F(MacLogConfigTest, EnableMissingZeroOrNotANumberLeavesChannelOff) {
    const char *cases[] = {"", "enable=0\n", "enable=abc\n", "enable=\n", "enable = 0\n"};
    for (const char *enable : cases) {
        SCOPED_TRACE(enable);
        settings(std::string(enable) + "mac=02:AA:BB:CC:DD:EE\nprocess=all\n");
        _cfg_maclog_init("upgrader");
        EXPECT_EQ(rule_lines(), std::vector<std::string>{"_cfg_maclog_init:logserver no enable!!!normal quit!!!"});
        EXPECT_EQ(log_remote(), nullptr);
    }
}

// Accepted process lists: the channel opens on br0 and the lines that
// follow reach the wire.
TEST_F(MacLogConfigTest, AcceptedProcessListsOpenChannel) {
    const char *cases[] = {"all", "ALL", "upgrader", "upgrader,ui", "ui,upgrader", "ui,upgrader,net"};
    for (const char *process : cases) {
        SCOPED_TRACE(process);
        restart();
        settings(std::string("enable=2\nmac=02:AA:BB:CC:DD:EE\nprocess=") + process + "\n");
        _cfg_maclog_init("upgrader");
        EXPECT_EQ(rule_lines(), std::vector<std::string>{kOn});
        MacLogSender *sender = log_remote();
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(sender->state->opened, 1);
        maclog_printf("%s", process);
        std::optional<std::string> frame = tap_->next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, frame_header(mac(0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE), kDumpMac) + process);
    }
}

TEST_F(MacLogConfigTest, RefusedProcessLists) {
    const char *cases[] = {
        "",                       // empty
        "upgrader_tool",          // only the embedded upgrader
        "my_upgrader",            // a longer name ending in upgrader
        "ui, upgrader",           // after a comma and a space
        "upgrader_tool,upgrader"  // only the first occurrence counts
    };
    for (const char *process : cases) {
        SCOPED_TRACE(process);
        settings(std::string("enable=1\nprocess=") + process + "\n");
        _cfg_maclog_init("upgrader");
        EXPECT_EQ(rule_lines(), std::vector<std::string>{std::string("_cfg_maclog_init:pszName(upgrader) not "
                                                                     "in szProcess(") +
                                                         process + ")!!!normal quit!!!"});
        EXPECT_EQ(log_remote(), nullptr);
    }
}

TEST_F(MacLogConfigTest, NoProcessKeyIsAnEmptyList) {
    settings("enable=1\n");
    expect_line("_cfg_maclog_init:pszName(upgrader) not in szProcess()!!!normal quit!!!");
    EXPECT_EQ(log_remote(), nullptr);
}

// Without an HWA_0 line the local address is 02:6B:3E:00:00:00; without a
// mac key the frames go to broadcast.
TEST_F(MacLogConfigTest, DefaultAddresses) {
    harness::write_file("/tmp/env.conf", "mtd0 0x0 0x40000\n");
    settings("enable=1\nprocess=upgrader\n");
    expect_line("_cfg_maclog_init:szLocalMac(02:6B:3E:00:00:00) szLogServerMac(FF:FF:FF:FF:FF:FF) pszName(upgrader)");
    ASSERT_NE(log_remote(), nullptr);
    log_info("abc");
    std::optional<std::string> frame = tap_->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(0, 14), frame_header(std::string(6, '\xFF'), mac(0x02, 0x6B, 0x3E, 0, 0, 0)));
}

// A local address that is no MAC leaves the sender installed and refusing.
TEST_F(MacLogConfigTest, JunkLocalAddressLeavesRefusingSender) {
    harness::write_file("/tmp/env.conf", "HWA_0 not-a-mac\n");
    settings("enable=1\nprocess=all\n");
    expect_line("_cfg_maclog_init:szLocalMac(not-a-mac) szLogServerMac(FF:FF:FF:FF:FF:FF) pszName(upgrader)");
    MacLogSender *sender = log_remote();
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->state->opened, 0);
    log_info("not sent");
    EXPECT_FALSE(tap_->next(300ms));
}

}  // namespace
