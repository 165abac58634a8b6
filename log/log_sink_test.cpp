// The logger with sinks of the test's own: no sender of the remote channels
// takes part, so what is checked is what the logger itself does with a sink.
#include "log/log_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/logger.h"
#include "tests/harness/harness.h"

namespace {

struct Call {
    std::string entry;
    std::string bytes;
};

class RecordingSink final : public LogSink {
public:
    std::vector<Call> calls;

    void send_line(const char *line, int count) override { record("line", line, count); }
    void send_line_from_signal(const char *line, int count) override { record("signal", line, count); }
    void close() override { calls.push_back({"close", ""}); }

private:
    void record(const char *entry, const char *line, int count) {
        calls.push_back({entry, std::string(line, static_cast<size_t>(count))});
    }
};

class CountingChannel final : public LogChannel {
public:
    int closes = 0;
    void close() override { ++closes; }
};

std::string prefix(int level) {
    return "sinktest pid" + std::to_string(getpid()) + ",tid" + std::to_string(gettid()) + ",l" +
           std::to_string(level) + ": ";
}

std::string with_nul(const std::string &text) { return text + std::string(1, '\0'); }

// Registered channels stay in the logger's table for good.
CountingChannel g_channel;

class LogSinkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(log_open("sinktest", 7), 0); }
    void TearDown() override {
        log_close();
        log_set_remote_sink(nullptr);
    }

    harness::SyslogReceiver syslog_;
    RecordingSink sink_;  // outlives TearDown's close
};

TEST_F(LogSinkTest, EachPathUsesItsOwnEntry) {
    RecordingSink &sink = sink_;
    log_set_remote_sink(&sink);

    log_info("plain %d", 1);
    log_write_signal_safe(LOG_LEVEL_ERROR, "from a handler");
    // A use of the sink under way: the handler's line keeps off the sink.
    log_remote_enter();
    log_write_signal_safe(LOG_LEVEL_ERROR, "while busy");
    log_remote_leave();

    ASSERT_EQ(sink.calls.size(), 2u);
    EXPECT_EQ(sink.calls[0].entry, "line");
    EXPECT_EQ(sink.calls[0].bytes, with_nul(prefix(6) + "plain 1"));
    EXPECT_EQ(sink.calls[1].entry, "signal");
    EXPECT_EQ(sink.calls[1].bytes, with_nul(prefix(3) + "from a handler"));
}

TEST_F(LogSinkTest, CloseClosesChannelsEveryTimeAndTheSinkOnce) {
    ASSERT_EQ(log_register_channel(&g_channel), 0);
    ASSERT_EQ(log_register_channel(&g_channel), 0);  // once in the table
    const int before = g_channel.closes;
    RecordingSink &sink = sink_;
    log_set_remote_sink(&sink);

    log_close();
    EXPECT_EQ(g_channel.closes, before + 1);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].entry, "close");

    // The slot is empty now; the channel stays registered.
    ASSERT_EQ(log_open("sinktest", 7), 0);
    log_error("after close");
    log_close();
    EXPECT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(g_channel.closes, before + 2);

    // A closed logger closes nothing.
    log_close();
    EXPECT_EQ(g_channel.closes, before + 2);
}

}  // namespace
