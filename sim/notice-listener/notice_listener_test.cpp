// notice-listener run in the sandbox on some of the ids 1 to 11: a broadcast
// reaches exactly those, and each frame is recorded with the id it arrived on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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
    ASSERT_TRUE(listener.wait_for_output("id 7: code 4 from 65, param1 3, param2 -1, 4 data bytes"))
        << listener.output();
    int status = listener.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << listener.output();

    auto lines = stand_in::read_lines(kRecord);
    ASSERT_EQ(lines.size(), 4u);
    const int receivers[] = {3, 7, 11, 7};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        Record r = stand_in::parse_record(lines[i]);
        EXPECT_EQ(r.integer("receiver_id"), receivers[i]);
        EXPECT_EQ(r.integer("code"), 4);
        EXPECT_EQ(r.integer("sender_id"), 65);
        EXPECT_EQ(r.integer("param1"), i < 3 ? 2 : 3);
        EXPECT_EQ(r.integer("param2"), i < 3 ? 0 : -1);
        EXPECT_EQ(r.integer("msg_len"), i < 3 ? 20 : 24);
        EXPECT_EQ(r.integer("data_len"), i < 3 ? 0 : 4);
        EXPECT_GT(r.time(), 1.7e9);
    }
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
