// notice-listener run in the sandbox on some of the ids 1 to 11: a broadcast
// reaches exactly those, and each frame is recorded with the id it arrived on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "libipc/ipc.h"
#include "sim/frame-record/testing/stand_in.h"
#include "tests/harness/harness.h"

namespace {

using stand_in::Program;
using stand_in::Record;

const std::string kRecord = "/tmp/notices.jsonl";

TEST(NoticeListener, RecordsABroadcastOnTheIdsItListensOn) {
    Program listener({NOTICE_LISTENER_PROGRAM, "--record", kRecord, "3", "7", "11"});
    ASSERT_TRUE(listener.wait_for_output("listening on /var/ipc/3 /var/ipc/7 /var/ipc/11")) << listener.output();
    ipc_set_id(65);
    EXPECT_EQ(ipc_broadcast(4, 2, 0, nullptr, 0), 0);
    EXPECT_EQ(ipc_send(7, 4, 3, -1, "abcd", 4), 0);
    // One poll may find several ids with connections waiting: the order
    // across ids is the listener's, so the frames are compared as a set.
    for (const char *line : {"id 3: code 4 from 65, param1 2, param2 0, 0 data bytes",
                             "id 11: code 4 from 65, param1 2, param2 0, 0 data bytes",
                             "id 7: code 4 from 65, param1 3, param2 -1, 4 data bytes"})
        ASSERT_TRUE(listener.wait_for_output(line)) << listener.output();
    int status = listener.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << listener.output();

    auto lines = stand_in::read_lines(kRecord);
    ASSERT_EQ(lines.size(), 4u);
    // receiver_id, code, sender_id, param1, param2, msg_len, data_len
    using Fields = std::vector<std::optional<long long>>;
    std::vector<Fields> got;
    for (const std::string &line : lines) {
        Record r = stand_in::parse_record(line);
        EXPECT_TRUE(stand_in::is_record_time(r.time())) << line;
        got.push_back({r.integer("receiver_id"), r.integer("code"), r.integer("sender_id"), r.integer("param1"),
                       r.integer("param2"), r.integer("msg_len"), r.integer("data_len")});
    }
    std::sort(got.begin(), got.end());
    std::vector<Fields> expected = {
        {3, 4, 65, 2, 0, 20, 0},
        {7, 4, 65, 2, 0, 20, 0},
        {7, 4, 65, 3, -1, 24, 4},
        {11, 4, 65, 2, 0, 20, 0},
    };
    EXPECT_EQ(got, expected);
    // Frames to one id keep their order.
    std::vector<std::optional<long long>> param1_of_7;
    for (const std::string &line : lines) {
        Record r = stand_in::parse_record(line);
        if (r.integer("receiver_id") == 7)
            param1_of_7.push_back(r.integer("param1"));
    }
    EXPECT_EQ(param1_of_7, (std::vector<std::optional<long long>>{2, 3}));
}

// A stop finds the listener held by a full output and notices waiting in
// the backlog: every notice whose send went through is still recorded.
TEST(NoticeListener, RecordsEveryNoticeSentBeforeTheStop) {
    Program listener({NOTICE_LISTENER_PROGRAM, "--record", kRecord, "5"});
    ASSERT_TRUE(listener.wait_for_output("listening on /var/ipc/5")) << listener.output();
    // The smallest pipe: a few dozen lines fill it.
    ASSERT_EQ(fcntl(listener.output_fd(), F_SETPIPE_SZ, 4096), 4096);
    ipc_set_id(65);
    // Paced until the pipe is full (the listener then waits in its write),
    // then a burst that waits in the backlog (64 deep).
    int sent = 0;
    auto pipe_full = [&] {
        int pending = 0;
        return ioctl(listener.output_fd(), FIONREAD, &pending) == 0 && pending > 4096 - 64;
    };
    for (int i = 0; i < 1000 && !pipe_full(); ++i) {
        sent += ipc_send(5, 4, i, 0, nullptr, 0) == 0;
        usleep(2000);
    }
    ASSERT_TRUE(pipe_full()) << "the pipe never filled";
    int waiting = 0;
    for (int i = 0; i < 30; ++i)
        waiting += ipc_send(5, 4, 1000 + i, 0, nullptr, 0) == 0;
    EXPECT_EQ(waiting, 30);
    sent += waiting;
    int status = listener.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << listener.output();
    auto lines = stand_in::read_lines(kRecord);
    EXPECT_EQ(lines.size(), static_cast<size_t>(sent));
}

TEST(NoticeListener, CommandLine) {
    auto help = harness::run_program({NOTICE_LISTENER_PROGRAM, "--help"});
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_NE(help.output.find("ID..."), std::string::npos);
    for (const char *bad : {"0", "12", "-3", "x", "3x", ""}) {
        auto r = harness::run_program({NOTICE_LISTENER_PROGRAM, "1", bad});
        EXPECT_EQ(r.exit_code(), 2) << bad;
        EXPECT_NE(r.output.find("is no id from 1 to 11"), std::string::npos) << r.output;
    }
    EXPECT_EQ(harness::run_program({NOTICE_LISTENER_PROGRAM}).exit_code(), 2);
}

}  // namespace
