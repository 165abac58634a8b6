// The logger before its first log_open. Kept in a program of its own: the
// process id and ident that log_open records outlive log_close.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/logger.h"
#include "log/maclog.h"
#include "tests/harness/harness.h"

namespace {

std::vector<std::string> g_sent;

int fake_send(MacLogSender *, const void *bytes, int count) {
    g_sent.emplace_back(static_cast<const char *>(bytes), static_cast<size_t>(count));
    return count;
}

TEST(LoggerBeforeOpen, OnlyEmergencyEmitsWithEmptyIdentAndPidZero) {
    harness::SyslogReceiver syslog;
    MacLogSender *sender = new MacLogSender{};
    sender->send = fake_send;
    log_set_remote(sender);

    log_alert("alert");
    log_critical("critical");
    log_error("error");
    log_warning("warning");
    log_notice("notice");
    log_info("info");
    log_debug("debug");
    log_write_signal_safe(LOG_LEVEL_ERROR, "signal");
    log_emergency("emergency %d", 0);

    std::string expected = " pid0,tid" + std::to_string(gettid()) + ",l0: emergency 0";
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], expected + std::string(1, '\0'));

    // Through syslog's default connection, which tags the line itself.
    std::vector<harness::SyslogLine> lines = syslog.collect();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_EMERG);
    const std::string &raw = lines[0].raw;
    ASSERT_GE(raw.size(), expected.size());
    EXPECT_EQ(raw.substr(raw.size() - expected.size()), expected) << raw;

    // Closing a logger that was never opened leaves the sender installed.
    log_close();
    EXPECT_EQ(log_remote(), sender);
    maclog_sender_free(sender);
    log_set_remote(nullptr);
}

}  // namespace
