// notice-listener run in the sandbox on some of the ids 1 to 11: a broadcast
// reaches exactly those, and each frame is recorded with the id it arrived on.
#include <gtest/gtest.h>
#include <signal.h>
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
