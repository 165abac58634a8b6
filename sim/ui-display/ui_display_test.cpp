// ui-display run in the sandbox and sent what the upgrader sends, through
// CBasicUI over the real socket; every frame is read back from its record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "basicUI/basic_ui.h"
#include "image/result_codes.h"
#include "libipc/ipc.h"
#include "log/logger.h"
#include "sim/frame-record/testing/stand_in.h"
#include "tests/harness/harness.h"

namespace {

using stand_in::Program;
using stand_in::Record;

const std::string kRecord = "/tmp/ui-display.jsonl";

struct Expected {
    int code, param1, param2;
};

TEST(UiDisplay, RecordsAndShowsTheProgressAndTheFailureCountDown) {
    harness::write_file("/app/scripts/killapps_nofcgi.sh", "#!/bin/sh\nexit 0\n", 0755);
    Program ui({UI_DISPLAY_PROGRAM, "--record", kRecord});
    ASSERT_TRUE(ui.wait_for_output("listening on /var/ipc/210")) << ui.output();

    ipc_set_id(65);
    CBasicUI bui;
    std::vector<Expected> expected;
    for (int percent : {30, 58, 72, 86, 100}) {
        bui.SetUpgradingProgressBar(percent);
        expected.push_back({UI_MSG_PROGRESS, percent, 0});
    }
    for (int seconds : {3, 2, 1, 0}) {
        bui.ShowUpgradingFailedInfoWithID(0, UPD_MSG_PART_CHECKSUM_ERR, seconds);
        expected.push_back({UI_MSG_UPGRADING_INFO, UPD_MSG_PART_CHECKSUM_ERR, seconds});
    }
    ASSERT_TRUE(ui.wait_for_output("0 s left")) << ui.output();
    int status = ui.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << ui.output();

    auto lines = stand_in::read_lines(kRecord);
    ASSERT_EQ(lines.size(), expected.size());
    std::string previous;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        Record r = stand_in::parse_record(lines[i]);
        EXPECT_EQ(r.integer("code"), expected[i].code);
        EXPECT_EQ(r.integer("param1"), expected[i].param1);
        EXPECT_EQ(r.integer("param2"), expected[i].param2);
        EXPECT_EQ(r.integer("sender_id"), 65);
        EXPECT_EQ(r.integer("receiver_id"), 210);
        EXPECT_EQ(r.integer("msg_len"), 20);
        EXPECT_EQ(r.integer("data_len"), 0);
        EXPECT_TRUE(stand_in::is_record_time(r.time())) << r.time();
        EXPECT_GE(r.time(), previous);  // one form: text order is time order
        previous = r.time();
    }

    // Not a terminal: one plain line per frame.
    const std::string &out = ui.output();
    EXPECT_NE(out.find("upgrading [############............................]  30%\n"), std::string::npos) << out;
    EXPECT_NE(out.find("upgrading [########################################] 100%\n"), std::string::npos) << out;
    for (int seconds : {3, 2, 1, 0})
        EXPECT_NE(
            out.find("upgrade failed: code -91 (UPD_MSG_PART_CHECKSUM_ERR), " + std::to_string(seconds) + " s left\n"),
            std::string::npos)
            << out;
}

// A frame under 20 bytes lacks fields; a payload is counted; any code shows.
TEST(UiDisplay, RecordsShortFramesPayloadsAndUnknownCodes) {
    Program ui({UI_DISPLAY_PROGRAM, "--record", kRecord});
    ASSERT_TRUE(ui.wait_for_output("listening on /var/ipc/210")) << ui.output();
    ipc_set_id(7);
    ASSERT_EQ(ipc_send(210, UI_MSG_DOWNLOAD_FAILED, 0, 0, "0123456789", 10), 0);
    ASSERT_EQ(ipc_send(210, UI_MSG_UPGRADING_INFO, -150, 1, nullptr, 0), 0);
    ASSERT_EQ(ipc_send(210, 0x1234, 5, 6, nullptr, 0), 0);
    // Twelve bytes: length, code and sender only.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/var/ipc/210");
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    int32_t words[3] = {12, UI_MSG_PROGRESS, 9};
    ASSERT_EQ(write(fd, words, sizeof words), 12);
    close(fd);
    ASSERT_TRUE(ui.wait_for_output("without its parameters")) << ui.output();
    ASSERT_EQ(WEXITSTATUS(ui.stop(SIGINT)), 0);

    auto lines = stand_in::read_lines(kRecord);
    ASSERT_EQ(lines.size(), 4u);
    Record payload = stand_in::parse_record(lines[0]);
    EXPECT_EQ(payload.integer("msg_len"), 30);
    EXPECT_EQ(payload.integer("data_len"), 10);
    EXPECT_EQ(payload.integer("sender_id"), 7);
    Record short_frame = stand_in::parse_record(lines[3]);
    EXPECT_EQ(short_frame.integer("msg_len"), 12);
    EXPECT_EQ(short_frame.integer("code"), UI_MSG_PROGRESS);
    EXPECT_EQ(short_frame.integer("sender_id"), 9);
    ASSERT_TRUE(short_frame.has("param1"));
    EXPECT_FALSE(short_frame.integer("param1"));
    EXPECT_FALSE(short_frame.integer("param2"));
    EXPECT_EQ(short_frame.integer("data_len"), 0);

    const std::string &out = ui.output();
    EXPECT_NE(out.find("download failed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("upgrade failed: code -150 (no such result code), 1 s left\n"), std::string::npos) << out;
    EXPECT_NE(out.find("frame code 0x1234, param1 5, param2 6\n"), std::string::npos) << out;
    // The short progress frame has no percentage to show.
    EXPECT_NE(out.find("frame of 12 bytes, code 0x360002, without its parameters\n"), std::string::npos) << out;
}

// What a terminal shows after `bytes`, line by line: text, "\r", "\n" and
// the erase to the end of the line, "\033[K", are all ui-display writes.
std::vector<std::string> screen(const std::string &bytes) {
    std::vector<std::string> lines{""};
    size_t column = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string &line = lines.back();
        if (bytes[i] == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (bytes[i] == '\r') {
            column = 0;
        } else if (bytes.compare(i, 3, "\033[K") == 0) {
            line.resize(std::min(column, line.size()));
            i += 2;
        } else {
            if (column < line.size())
                line[column] = bytes[i];
            else
                line.push_back(bytes[i]);
            ++column;
        }
    }
    return lines;
}

// On a terminal the bar and the count-down each keep one line, redrawn in
// place; frames of other codes each get a line of their own.
TEST(UiDisplay, OnATerminalTheBarAndTheCountDownAreRedrawnInPlace) {
    Program ui({UI_DISPLAY_PROGRAM}, stand_in::Output::Terminal);
    ASSERT_TRUE(ui.wait_for_output("listening on /var/ipc/210")) << ui.output();
    ipc_set_id(65);
    struct Sent {
        int code, param1, param2;
    };
    const Sent frames[] = {
        {UI_MSG_PROGRESS, 30, 0},
        {UI_MSG_PROGRESS, 58, 0},
        {UI_MSG_PROGRESS, 100, 0},
        {UI_MSG_UPGRADING_INFO, UPD_MSG_PART_CHECKSUM_ERR, 3},
        {UI_MSG_UPGRADING_INFO, UPD_MSG_PART_CHECKSUM_ERR, 2},
        {UI_MSG_UPGRADING_INFO, UPD_MSG_PART_CHECKSUM_ERR, 1},
        {UI_MSG_UPGRADING_INFO, UPD_MSG_PART_CHECKSUM_ERR, 0},
        {0x1234, 5, 6},
        {0x1235, 7, 8},
        {UI_MSG_PROGRESS, 40, 0},
    };
    for (const Sent &f : frames)
        ASSERT_EQ(ipc_send(UI_PROCESS_ID, f.code, f.param1, f.param2, nullptr, 0), 0);
    ASSERT_TRUE(ui.wait_for_output("]  40%")) << ui.output();
    int status = ui.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << ui.output();

    const std::string &out = ui.output();
    // The bar moved: each value drawn over the one before.
    EXPECT_NE(out.find("\r\033[Kupgrading [#######################.................]  58%"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\033[Kupgrade failed: code -91 (UPD_MSG_PART_CHECKSUM_ERR), 2 s left"), std::string::npos)
        << out;
    EXPECT_EQ(screen(out), (std::vector<std::string>{
                               "ui-display: listening on /var/ipc/210",
                               "upgrading [########################################] 100%",
                               "upgrade failed: code -91 (UPD_MSG_PART_CHECKSUM_ERR), 0 s left",
                               "frame code 0x1234, param1 5, param2 6",
                               "frame code 0x1235, param1 7, param2 8",
                               "upgrading [################........................]  40%",
                               "ui-display: ended by signal 15",
                               "",
                           }))
        << out;
}

// The upgrader's sender does not wait: a frame that finds the listener's
// backlog full is lost. With its output on a pipe nobody reads while the
// frames come, ui-display must still take every one of a burst, and draw and
// record them all, in order, once the pipe is read.
TEST(UiDisplay, TakesEveryFrameOfABurstWhileItsOutputIsBlocked) {
    Program ui({UI_DISPLAY_PROGRAM, "--record", kRecord, "--output", "plain"});
    ASSERT_TRUE(ui.wait_for_output("listening on /var/ipc/210")) << ui.output();
    // The smallest pipe: a few dozen lines fill it.
    ASSERT_EQ(fcntl(ui.output_fd(), F_SETPIPE_SZ, 4096), 4096);
    ipc_set_id(65);
    // First block the output: frames until the display has filled the pipe,
    // so that the whole burst meets an output that takes nothing.
    constexpr int kFull = 4096 - 64;
    int frames = 0;
    int pending = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pending < kFull && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(ipc_send(UI_PROCESS_ID, UI_MSG_PROGRESS, frames % 101, frames, nullptr, 0), 0);
        ++frames;
        ASSERT_EQ(ioctl(ui.output_fd(), FIONREAD, &pending), 0);
        if (pending < kFull)
            usleep(1000);
    }
    ASSERT_GE(pending, kFull) << "the display's output never filled after " << frames << " frames";
    constexpr int kBurst = 1000;  // many times the backlog and the pipe
    std::vector<int> refused;
    for (int i = 0; i < kBurst; ++i, ++frames)
        if (ipc_send(UI_PROCESS_ID, UI_MSG_PROGRESS, frames % 101, frames, nullptr, 0) != 0)
            refused.push_back(frames);
    EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first " << refused.front();
    const int kFrames = frames;

    int status = ui.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto lines = stand_in::read_lines(kRecord);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        Record r = stand_in::parse_record(lines[static_cast<size_t>(i)]);
        ASSERT_EQ(r.integer("param2"), i) << lines[static_cast<size_t>(i)];
        ASSERT_EQ(r.integer("param1"), i % 101) << lines[static_cast<size_t>(i)];
    }
    // Every frame drawn, in the order sent.
    const std::string &out = ui.output();
    size_t at = 0;
    for (int i = 0; i < kFrames; ++i) {
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%\n", i % 101);
        size_t next = out.find(percent, at);
        ASSERT_NE(next, std::string::npos) << "frame " << i << " not drawn after the one before";
        at = next + 1;
    }
}

// The mode given wins over what standard output is: the rig's console is a
// terminal even when the run's own output is a file.
TEST(UiDisplay, TheOutputModeGivenWinsOverWhatTheOutputIs) {
    struct Case {
        stand_in::Output where;
        const char *mode;
        bool redrawn;
    };
    for (const Case &c :
         {Case{stand_in::Output::Terminal, "plain", false}, Case{stand_in::Output::Pipe, "terminal", true}}) {
        SCOPED_TRACE(c.mode);
        Program ui({UI_DISPLAY_PROGRAM, "--output", c.mode}, c.where);
        ASSERT_TRUE(ui.wait_for_output("listening on /var/ipc/210")) << ui.output();
        ipc_set_id(65);
        for (int percent : {30, 58, 100})
            ASSERT_EQ(ipc_send(UI_PROCESS_ID, UI_MSG_PROGRESS, percent, 0, nullptr, 0), 0);
        ASSERT_TRUE(ui.wait_for_output("] 100%")) << ui.output();
        ASSERT_EQ(WEXITSTATUS(ui.stop(SIGTERM)), 0);
        const std::string &out = ui.output();
        if (c.redrawn) {
            EXPECT_NE(out.find("]  30%\r\033[Kupgrading ["), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find_first_of("\r\033"), std::string::npos) << out;
            EXPECT_NE(out.find("]  30%\nupgrading [#######################.................]  58%\n"),
                      std::string::npos)
                << out;
        }
    }
}

TEST(UiDisplay, CommandLine) {
    auto help = harness::run_program({UI_DISPLAY_PROGRAM, "--help"});
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_NE(help.output.find("--record FILE"), std::string::npos);
    EXPECT_EQ(harness::run_program({UI_DISPLAY_PROGRAM, "--bogus"}).exit_code(), 2);
    EXPECT_EQ(harness::run_program({UI_DISPLAY_PROGRAM, "--record"}).exit_code(), 2);
    EXPECT_EQ(harness::run_program({UI_DISPLAY_PROGRAM, "--output"}).exit_code(), 2);
    EXPECT_EQ(harness::run_program({UI_DISPLAY_PROGRAM, "--output", "color"}).exit_code(), 2);
    auto unwritable = harness::run_program({UI_DISPLAY_PROGRAM, "--record", "/no/such/dir/rec.jsonl"});
    EXPECT_EQ(unwritable.exit_code(), 1);
    EXPECT_NE(unwritable.output.find("cannot open /no/such/dir/rec.jsonl"), std::string::npos) << unwritable.output;
}

}  // namespace
