/*
 * Runs CBasicUI against a fake UI process and checks what leaves it: frames, log lines, kill
 * script runs and pauses. Scripts installed under /app/scripts write to a log file, a replaced
 * sleep() records each pause, and a listener on id 210 collects the frames. The fixture clears
 * these traces before each test, since they live in global state and fixed paths. One table of
 * methods drives both the test of frames sent and the test that the silent methods leave the
 * applications alone. The tests overwrite real paths, so they need an environment where
 * /app/scripts, /tmp and /var/ipc may be changed.
 */
#include "basicUI/basic_ui.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "libipc/ipc.h"
#include "libipc/testing/frame_listener.h"
#include "log/logger.h"
#include "tests/harness/harness.h"

namespace {
// Declared ahead of the other helpers because sleep() below needs it and must itself stand outside
// the unnamed namespace to have C linkage.
std::vector<unsigned> g_pauses;
}

// The pauses of the code under test are recorded here, and still made.
extern "C" unsigned int sleep(unsigned int seconds) {
    g_pauses.push_back(seconds);
    timespec left{static_cast<time_t>(seconds), 0};
    // On a signal nanosleep writes the unslept time back into left, so the loop goes on with the
    // rest. Returning early would break the checks that the first call takes at least a second.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
    return 0;
}

namespace {

using namespace std::chrono_literals;
using ipc_testing::Frame;
using ipc_testing::FrameListener;
using Clock = std::chrono::steady_clock;

// Shared by the scripts, which append to it, and by kill_runs, which reads it. A test that counts
// runs must start with it removed.
const char *const kKillLog = "/tmp/killapps.log";

// Stand-ins for the three kill scripts: each appends its name and the wall
// time in nanoseconds to one file.
void install_kill_scripts() {
    // The names match the files that kill_command picks. A run of the first adds a line such as
    // "nofcgi 1700000000000000000"; mode 0755 is needed because the path is executed directly.
    for (const char *name : {"nofcgi", "nodclient", "noautop"}) {
        harness::write_file(std::string("/app/scripts/killapps_") + name + ".sh",
                            std::string("#!/bin/sh\necho \"") + name + " $(date +%s%N)\" >> " + kKillLog + "\n", 0755);
    }
}

struct KillRun {
    std::string name;
    long long wall_ns;
};

// Returns the runs in the order they were logged. A missing file means that no script has run and
// gives an empty list, not a failure.
std::vector<KillRun> kill_runs() {
    std::vector<KillRun> runs;
    FILE *f = std::fopen(kKillLog, "r");
    if (f == nullptr)
        return runs;
    char name[32];
    long long ns = 0;
    // The width 31 leaves room for the terminator in name[32]. Reading stops at the first line
    // that does not give both a name and a number.
    while (std::fscanf(f, "%31s %lld", name, &ns) == 2)
        runs.push_back({name, ns});
    std::fclose(f);
    return runs;
}

// Puts a frame's arrival time in the unit of the scripts' date +%s%N, nanoseconds since the Unix
// epoch, so that the two can be subtracted.
long long wall_ns(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Matching the end of the line with ": " before the text keeps a longer message that merely
// contains the text from being counted.
int count_lines(const std::vector<harness::SyslogLine> &lines, int level, const std::string &text) {
    int n = 0;
    for (const auto &line : lines)
        if (line.level() == level && line.raw.ends_with(": " + text))
            ++n;
    return n;
}

class BasicUITest : public ::testing::Test {
protected:
    // Removing /var/ipc/210 clears a socket left by an earlier test, so a send fails unless this
    // test starts its own listener. Level 7 lets debug lines through, which the method table
    // relies on.
    void SetUp() override {
        g_pauses.clear();
        std::remove(kKillLog);
        std::remove("/var/ipc/210");
        install_kill_scripts();
        log_open("basic_ui_test", 7);
        ipc_set_id(65);
    }
    void TearDown() override { log_close(); }
    // As a member it is built before SetUp opens the log and destroyed after TearDown closes it,
    // so it is there for all lines in between.
    harness::SyslogReceiver syslog_;
};

// The first sending call: the mode-1 script, a second's pause, then the frame.
// The second: the frame at once, no script.
TEST_F(BasicUITest, FirstSendingCallStopsTheAppsOnceAndPauses) {
    // The listener has to exist before the first request, because a send with nobody on 210 fails
    // and its frame is lost.
    FrameListener ui(UI_PROCESS_ID);
    CBasicUI bui;
    // The steady clock measures the duration, as a change of the system time cannot distort it.
    // The wall clock serves only to compare the frame with the script's own time stamp.
    auto start = Clock::now();
    EXPECT_EQ(bui.SetUpgradingProgressBar(30), 0);
    auto first_took = Clock::now() - start;
    auto frames = ui.wait_for(1);
    ASSERT_EQ(frames.size(), 1u);
    auto runs = kill_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].name, "nofcgi");
    EXPECT_GE(first_took, 1s);
    EXPECT_EQ(g_pauses, std::vector<unsigned>{1});
    // The frame left a second or more after the script ran.
    EXPECT_GE(wall_ns(frames[0].wall) - runs[0].wall_ns, 950'000'000LL);
    EXPECT_EQ(frames[0].msg_len(), 20);
    EXPECT_EQ(frames[0].code(), UI_MSG_PROGRESS);
    EXPECT_EQ(frames[0].param1(), 30);
    EXPECT_EQ(frames[0].param2(), 0);
    EXPECT_EQ(frames[0].sender_id(), 65);

    EXPECT_EQ(bui.SetUpgradingProgressBar(58), 0);
    EXPECT_EQ(g_pauses, std::vector<unsigned>{1}) << "the second call paused";
    // The listener returns all frames since it started, so the new one is at index 1 behind the
    // progress 30 frame.
    frames = ui.wait_for(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].param1(), 58);
    EXPECT_EQ(kill_runs().size(), 1u);
}

struct ModeCase {
    const char *name;
    int mode;
    const char *script;  // nullptr: none runs
};

TEST_F(BasicUITest, KillModeChoosesTheScriptBeforeTheFirstSend) {
    const ModeCase cases[] = {
        {"default", 0, "nofcgi"}, {"mode 1", 1, "nofcgi"}, {"mode 2", 2, "nodclient"},
        {"mode 3", 3, "noautop"}, {"mode 7", 7, nullptr},  {"mode -1", -1, nullptr},
    };
    FrameListener ui(UI_PROCESS_ID);
    // The listener outlives the cases, so the expected total grows by two for each: 2 after the
    // first, 12 after the sixth.
    size_t sent = 0;
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a new object, whose kill step is still to come. Without the earlier runs
        // removed, the log would hold more than this object's one line.
        std::remove(kKillLog);
        CBasicUI bui;
        // Mode 0 in the table means that SetKillMode is not called, which tests the default.
        // Passing 0 to it would select no script at all.
        if (c.mode != 0) {
            EXPECT_EQ(bui.SetKillMode(c.mode), 0);
        }
        g_pauses.clear();
        auto start = Clock::now();
        bui.ShowUpgradingFailedInfoWithID(0, -91, 3);
        // The pause comes whether or not a script ran.
        EXPECT_GE(Clock::now() - start, 1s);
        EXPECT_EQ(g_pauses, std::vector<unsigned>{1});
        auto runs = kill_runs();
        if (c.script == nullptr) {
            EXPECT_TRUE(runs.empty());
        } else {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].name, c.script);
        }
        // Too late to matter once the apps are stopped.
        bui.SetKillMode(3);
        // This send comes after the mode was changed to 3. The run count must stay what it was, 1
        // or 0, so the same check fits the cases with and without a script.
        bui.ShowUpgradingFailedInfoWithID(0, -91, 2);
        EXPECT_EQ(kill_runs().size(), runs.size());
        EXPECT_EQ(g_pauses.size(), 1u);
        sent += 2;
        ASSERT_EQ(ui.wait_for(sent).size(), sent);
    }
}

// One call with the log text, frame and result it must give. Code 0 can mark a silent method
// because no UI message code is 0.
struct MethodCase {
    const char *name;
    std::function<int(CBasicUI &)> call;
    const char *log_text;
    int code;  // 0: sends nothing
    int param1;
    int param2;
    int result;
};

// The form "return u.Method(), 0" gives void methods an int result so that they fit the same
// signature. Arguments that a method drops are nonzero here, as in ShowUpgradingFailedInfo(9), so
// passing one on by mistake would show up as a parameter other than 0.
const MethodCase kMethods[] = {
    {"ShowUpgradingFailedInfo", [](CBasicUI &u) { return u.ShowUpgradingFailedInfo(9), 0; }, "ShowUpgradingFailedInfo",
     UI_MSG_UPGRADING_INFO, 0, 0, 0},
    {"ShowUpgradingExtInfo(count)", [](CBasicUI &u) { return u.ShowUpgradingExtInfo(4), 0; },
     "ShowUpgradingExtInfo count", UI_MSG_UPGRADING_INFO, 0, 0, 0},
    {"ShowUpgradingExtInfo()", [](CBasicUI &u) { return u.ShowUpgradingExtInfo(), 0; }, "ShowUpgradingExtInfo",
     UI_MSG_UPGRADING_INFO, 0, 0, 0},
    {"ShowUpgradingFailedInfoWithID(2)", [](CBasicUI &u) { return u.ShowUpgradingFailedInfoWithID(8, -192), 0; },
     "ShowUpgradingFailedInfoWithID", UI_MSG_UPGRADING_INFO, -192, 0, 0},
    {"ShowUpgradingFailedInfoWithID(3)", [](CBasicUI &u) { return u.ShowUpgradingFailedInfoWithID(0, -192, 3), 0; },
     "ShowUpgradingFailedInfoWithID", UI_MSG_UPGRADING_INFO, -192, 3, 0},
    {"ShowUpgradingAutopFailedInfoWithID", [](CBasicUI &u) { return u.ShowUpgradingAutopFailedInfoWithID(5), 0; },
     "ShowUpgradingAutopFailedInfoWithID", UI_MSG_UPGRADING_INFO, 5, 0, 0},
    {"ShowUpgradingAutop2FailedInfoWithID", [](CBasicUI &u) { return u.ShowUpgradingAutop2FailedInfoWithID(5, 6), 0; },
     "ShowUpgradingAutop2FailedInfoWithID", UI_MSG_UPGRADING_INFO, 0, 0, 0},
    {"SetUpgradingProgressBar", [](CBasicUI &u) { return u.SetUpgradingProgressBar(86); }, "SetUpgradingProgressBar",
     UI_MSG_PROGRESS, 86, 0, 0},
    {"SetDownloadInfo", [](CBasicUI &u) { return u.SetDownloadInfo(); }, "SetDownloadInfo", UI_MSG_DOWNLOAD_INFO, 0, 0,
     0},
    {"ShowDownLoadFailed", [](CBasicUI &u) { return u.ShowDownLoadFailed(); }, "ShowDownLoadFailed",
     UI_MSG_DOWNLOAD_FAILED, 0, 0, 0},
    {"ShowDownLoadSuccessful", [](CBasicUI &u) { return u.ShowDownLoadSuccessful(); }, "ShowDownLoadSuccessful",
     UI_MSG_DOWNLOAD_SUCCESSFUL, 0, 0, 0},
    {"ShowInfo", [](CBasicUI &u) { return u.ShowInfo(1, 2), 0; }, "ShowInfo", 0, 0, 0, 0},
    {"SecurityIdle", [](CBasicUI &u) { return u.SecurityIdle(1); }, "secrity idle", 0, 0, 0, 0},
    {"EditIPDisplay", [](CBasicUI &u) { return u.EditIPDisplay(1), 0; }, "EditIPDisplay", 0, 0, 0, 0},
    {"OpenUserSetting", [](CBasicUI &u) { return u.OpenUserSetting(1, 2, 3); }, "OpenUserSetting", 0, 0, 0, 0},
};

// Each method's log line, and the frame it sends (always to 210, sender 65)
// or that it sends none.
TEST_F(BasicUITest, EachMethodLogsAndSendsItsFrame) {
    FrameListener ui(UI_PROCESS_ID);
    CBasicUI bui;
    // With the kill step done beforehand, each row measures only its own log line and frame.
    bui.KillAppsOnce();  // the pause is paid here, once
    size_t sent = 0;
    for (const MethodCase &m : kMethods) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.call(bui), m.result);
        auto line = syslog_.wait_for(std::string(": ") + m.log_text, 5s);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level(), LOG_LEVEL_DEBUG);
        // The ending is checked too, since "ShowUpgradingExtInfo" is also the start of
        // "ShowUpgradingExtInfo count".
        EXPECT_TRUE(line->raw.ends_with(std::string(": ") + m.log_text)) << line->raw;
        if (m.code == 0)
            continue;
        // Counting up first makes the wait cover this row's own frame, which is then the last in
        // the list.
        auto frames = ui.wait_for(++sent);
        ASSERT_EQ(frames.size(), sent);
        const Frame &f = frames.back();
        EXPECT_EQ(f.msg_len(), 20);
        EXPECT_EQ(f.code(), m.code);
        EXPECT_EQ(f.param1(), m.param1);
        EXPECT_EQ(f.param2(), m.param2);
        EXPECT_EQ(f.sender_id(), 65);
    }
    // Nothing more than the sending methods' frames arrived.
    EXPECT_EQ(ui.connections(), static_cast<int>(sent));
}

TEST_F(BasicUITest, MethodsThatSendNothingNeverStopTheApps) {
    FrameListener ui(UI_PROCESS_ID);
    CBasicUI bui;
    // The rows with code 0 run on a fresh object whose kill step has not happened, so a method
    // that wrongly went through Send would leave a pause, a script run and a connection.
    for (const MethodCase &m : kMethods)
        if (m.code == 0)
            m.call(bui);
    EXPECT_EQ(bui.Init(), 0);
    EXPECT_EQ(bui.GetState(), 0);
    bui.PrintVersion();
    EXPECT_TRUE(g_pauses.empty());
    EXPECT_TRUE(kill_runs().empty());
    EXPECT_EQ(ui.connections(), 0);
    // The kill step is still ahead.
    bui.SetDownloadInfo();
    EXPECT_EQ(kill_runs().size(), 1u);
    EXPECT_EQ(g_pauses, std::vector<unsigned>{1});

    auto lines = syslog_.collect();
    // The compile time is left out of the comparison because this file and basic_ui.cpp are
    // compiled at different moments. The closing newline is checked separately.
    std::string banner = std::string("\n\nInit basicUI, Version 1.0.0.12, Build at ") + __DATE__ + " ";
    bool found = false;
    for (const auto &line : lines)
        found |= line.level() == LOG_LEVEL_INFO && line.raw.find(": " + banner) != std::string::npos &&
                 line.raw.ends_with("\n");
    EXPECT_TRUE(found);
}

// SetUp has removed the socket and no listener is started, so each of the three sends fails to
// connect and logs one error. The callers still get 0.
TEST_F(BasicUITest, WithNoUIProcessEveryCallLogsTheFailureAndGoesOn) {
    CBasicUI bui;
    EXPECT_EQ(bui.SetUpgradingProgressBar(30), 0);
    bui.ShowUpgradingFailedInfoWithID(0, -91, 3);
    EXPECT_EQ(bui.ShowDownLoadSuccessful(), 0);
    auto lines = syslog_.collect();
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_ERROR, "connect 210 failed: No such file or directory"), 3);
}

// Needs a process of its own (as ctest runs every case): the logger's
// threshold is still 0.
TEST(BasicUIConstruction, ConstructorLogsAtDebugOnceTheLogIsOpen) {
    // This is a plain TEST because the fixture would open the log before the first object is
    // built. Of the two constructions only the one after log_open may appear, hence the count of
    // 1.
    harness::SyslogReceiver syslog;
    { CBasicUI before_open; }  // threshold 0: dropped
    log_open("basic_ui_test", 7);
    CBasicUI after_open;
    EXPECT_EQ(after_open.GetState(), 0);
    auto lines = syslog.collect();
    EXPECT_EQ(count_lines(lines, LOG_LEVEL_DEBUG, "CBasicUI::CBasicUI()"), 1);
    log_close();
}

}  // namespace
