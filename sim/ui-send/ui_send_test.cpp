// ui-send run in the sandbox against listeners of the test's own: the frame
// that arrives, and an exit status that says whether every send went through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "basicUI/basic_ui.h"
#include "libipc/ipc.h"
#include "libipc/testing/frame_listener.h"
#include "tests/harness/harness.h"

namespace {

using ipc_testing::Frame;
using ipc_testing::FrameListener;
using ::testing::HasSubstr;

// Takes the arguments by value because the program's path is put in front of them.
harness::ProgramResult ui_send(std::vector<std::string> args) {
    args.insert(args.begin(), UI_SEND_PROGRAM);
    return harness::run_program(args);
}

// One command line with the id that should receive its frame and the fields that frame should
// carry.
struct SendCase {
    std::vector<std::string> args;
    int receiver;
    int code, sender, param1, param2;
    std::string payload;
};

TEST(UiSend, SendsTheFrameItIsGiven) {
    const SendCase cases[] = {
        {{"progress", "58"}, UI_PROCESS_ID, UI_MSG_PROGRESS, 65, 58, 0, ""},
        {{"failed", "-91", "3"}, UI_PROCESS_ID, UI_MSG_UPGRADING_INFO, 65, -91, 3, ""},
        {{"download-ok"}, UI_PROCESS_ID, UI_MSG_DOWNLOAD_SUCCESSFUL, 65, 0, 0, ""},
        {{"--from", "7", "--to", "3", "--data", "abc", "0x10", "2", "-9"}, 3, 16, 7, 2, -9, "abc"},
    };
    // Both listeners live through every case and keep the earlier frames, so the test counts what
    // each should hold by now.
    FrameListener ui(UI_PROCESS_ID), three(3);
    size_t to_ui = 0, to_three = 0;
    for (const SendCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = ui_send(c.args);
        ASSERT_EQ(r.exit_code(), 0) << r.output;
        FrameListener &listener = c.receiver == 3 ? three : ui;
        // The third case, for example, is the third frame to the UI id, so it waits for three and
        // looks at the last one.
        const size_t count = c.receiver == 3 ? ++to_three : ++to_ui;
        auto frames = listener.wait_for(count);
        ASSERT_EQ(frames.size(), count);
        const Frame &f = frames.back();
        // The length covers header and payload: "abc" makes it IPC_HEADER_SIZE + 3.
        EXPECT_EQ(f.msg_len(), static_cast<int>(IPC_HEADER_SIZE + c.payload.size()));
        EXPECT_EQ(f.code(), c.code);
        EXPECT_EQ(f.sender_id(), c.sender);
        EXPECT_EQ(f.param1(), c.param1);
        EXPECT_EQ(f.param2(), c.param2);
        const std::vector<unsigned char> payload = f.payload();
        EXPECT_EQ(std::string(payload.begin(), payload.end()), c.payload);
    }
}

TEST(UiSend, ExitStatusSaysWhetherEverySendWentThrough) {
    // Nothing listens on id 42, so the send has to fail.
    auto r = ui_send({"--to", "42", "progress", "1"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_THAT(r.output, HasSubstr("ui-send: sending to /var/ipc/42 failed"));

    // A broadcast with two of the eleven listening reaches both and fails.
    {
        // The inner scope ends these two listeners before ids 3 and 7 are listened on again below.
        FrameListener three(3), seven(7);
        r = ui_send({"--broadcast", "4", "2"});
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        // The list is in sending order and lacks just 3 and 7; ids after the first failure show
        // that the loop went on.
        EXPECT_THAT(r.output, HasSubstr("ui-send: sending to ids 1 2 4 5 6 8 9 10 11 failed"));
        for (FrameListener *l : {&three, &seven}) {
            auto frames = l->wait_for(1);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].code(), 4);
            EXPECT_EQ(frames[0].param1(), 2);
        }
    }
    // With every one listening it succeeds.
    std::vector<std::unique_ptr<FrameListener>> all;
    // The range matches the ids the broadcast goes through, so no send is left without a receiver.
    for (int id = 1; id <= 11; ++id)
        all.push_back(std::make_unique<FrameListener>(id));
    r = ui_send({"--broadcast", "4", "3"});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    for (auto &l : all)
        EXPECT_EQ(l->wait_for(1).size(), 1u);
}

TEST(UiSend, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    // Status 2 covers each refusal: no code, an unknown name, a sender below 1, a fourth
    // positional value, a number of 2^32 that does not fit an int, and data one byte over the
    // limit.
    const Case cases[] = {
        {{"--help"}, 0, "usage: ui-send"},
        {{}, 2, "usage: ui-send"},
        {{"nonsense"}, 2, "bad argument nonsense"},
        {{"--from", "0", "progress"}, 2, "bad argument --from"},
        {{"progress", "1", "2", "3"}, 2, "bad argument 3"},
        {{"progress", "0x100000000"}, 2, "bad argument 0x100000000"},
        {{"--data", std::string(IPC_DATA_MAX + 1, 'd'), "progress"}, 2, "--data is longer than 4096 bytes"},
    };
    // Listens on the default receiver, so a frame sent by mistake would show up in the connection
    // count at the end.
    FrameListener ui(UI_PROCESS_ID);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        auto r = ui_send(c.args);
        EXPECT_EQ(r.exit_code(), c.status) << r.output;
        EXPECT_THAT(r.output, HasSubstr(c.says));
    }
    EXPECT_EQ(ui.connections(), 0) << "a refused command line sent a frame";
}

}  // namespace
