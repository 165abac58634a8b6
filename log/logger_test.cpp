#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log/maclog.h"
#include "log/signal_safe_text.h"
#include "log/syslog_time.h"
#include "tests/harness/harness.h"

namespace {

using namespace std::chrono_literals;

using Printer = void (*)(const char *format, ...);

// Pairs a printer with the number expected in its ",l<level>" field and in its syslog priority;
// name doubles as message text and as the trace label on failure.
struct PrinterCase {
    const char *name;
    Printer print;
    int level;
};

// Ascending by level, with eight entries: the prefix test calls them in this order, then matches
// received line i with entry i, and has the count 8 written out.
const PrinterCase kPrinters[] = {
    {"log_emergency", log_emergency, 0}, {"log_alert", log_alert, 1},     {"log_critical", log_critical, 2},
    {"log_error", log_error, 3},         {"log_warning", log_warning, 4}, {"log_notice", log_notice, 5},
    {"log_info", log_info, 6},           {"log_debug", log_debug, 7},
};

// What the fake remote sender was handed, byte for byte.
std::vector<std::string> g_sent;
// Returned by each fake send. Tests set it to -1 to play a failing remote; reset() puts it back to
// 0.
int g_send_result = 0;
// Runs inside the fake send, standing in for a signal that arrives while the
// logger is using the sender.
void (*g_during_send)() = nullptr;

int fake_send(MacLogSender *, const void *bytes, int count) {
    // The explicit count keeps the terminating NUL in the recorded string, which a copy made from
    // the pointer alone would lose. Recording comes before the hook, so an interrupted line stands
    // ahead of anything the hook sends.
    g_sent.emplace_back(static_cast<const char *>(bytes), static_cast<size_t>(count));
    if (g_during_send != nullptr) {
        void (*hook)() = g_during_send;
        // Cleared before the call so that the hook fires once. If the hook's own line did reach
        // this sender, it would show up as one extra entry in g_sent instead of recursing without
        // end.
        g_during_send = nullptr;
        hook();
    }
    return g_send_result;
}

// The braces zero the remaining fields, so state is null unless a test fills it. Once installed,
// the sender is released by log_close on an open logger or by reset(), not by the test.
MacLogSender *new_fake_sender() {
    MacLogSender *sender = new MacLogSender{};
    sender->send = fake_send;
    return sender;
}

// Rebuilds the expected prefix from the calling thread's own ids, so it must be called on the
// thread that logs.
std::string prefix(const char *ident, int level) {
    return std::string(ident) + " pid" + std::to_string(getpid()) + ",tid" + std::to_string(gettid()) + ",l" +
           std::to_string(level) + ": ";
}

// The remote copy includes its terminator in the byte count, so expected remote text needs one
// more byte than the syslog text.
std::string with_nul(const std::string &text) { return text + std::string(1, '\0'); }

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    // Returns the shared logger to closed, with no sender and empty recorders. Closing comes first
    // because closing an open logger already disposes of the sender; the slot is read again
    // afterwards, so a sender is not freed twice.
    static void reset() {
        log_close();
        // A sender installed while closed stays until the next close.
        if (log_remote() != nullptr) {
            maclog_sender_free(log_remote());
            log_set_remote(nullptr);
        }
        g_sent.clear();
        g_send_result = 0;
        g_during_send = nullptr;
    }

    // Opens before installing, so the sender belongs to an open logger and the next log_close
    // releases it. A failed assertion here leaves only this helper, not the calling test.
    void open_with_remote(const char *ident, int level) {
        ASSERT_EQ(log_open(ident, level), 0);
        log_set_remote(new_fake_sender());
    }

    // Lines that arrived since the last call.
    std::vector<harness::SyslogLine> new_lines() {
        // collect() hands back the earlier lines too, so seen_ marks how many were already
        // returned. With 3 seen and 5 collected, the last 2 are fresh.
        std::vector<harness::SyslogLine> all = syslog_.collect();
        std::vector<harness::SyslogLine> fresh(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    harness::SyslogReceiver syslog_;  // created before every log_open of the test
    size_t seen_ = 0;
};

// The level must show up in three places: the prefix, the syslog priority and the order of
// arrival. The number 5 and the name also prove that the variable arguments get through.
TEST_F(LoggerTest, LineCarriesPrefixAndItsOwnLevel) {
    open_with_remote("upgrader", 7);
    for (const PrinterCase &printer : kPrinters) {
        printer.print("hello %d from %s", 5, printer.name);
    }
    std::vector<harness::SyslogLine> lines = new_lines();
    ASSERT_EQ(lines.size(), 8u);
    ASSERT_EQ(g_sent.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        const PrinterCase &printer = kPrinters[i];
        SCOPED_TRACE(printer.name);
        std::string expected = prefix("upgrader", printer.level) + "hello 5 from " + printer.name;
        EXPECT_EQ(lines[i].message, expected);
        EXPECT_EQ(lines[i].priority, LOG_USER | printer.level);
        EXPECT_EQ(g_sent[i], with_nul(expected));
    }
}

TEST_F(LoggerTest, ThresholdDecidesWhichPrintersEmit) {
    // The ends matter as much as the middle: -1 silences even level 0, 3 gives "0123", and 100
    // behaves like 7 and lets all eight through.
    const int thresholds[] = {-1, 0, 1, 3, 6, 7, 100};
    for (int threshold : thresholds) {
        SCOPED_TRACE("threshold " + std::to_string(threshold));
        // Closing is required between rounds, because log_open on an open logger would keep the
        // previous threshold. seen_ is left alone, so lines from earlier rounds are not counted
        // again.
        reset();
        open_with_remote("upgrader", threshold);
        std::string expected_levels;
        for (const PrinterCase &printer : kPrinters) {
            printer.print("%s", printer.name);
            if (printer.level <= threshold) {
                expected_levels += std::to_string(printer.level);
            }
        }
        std::string remote_levels;
        for (const std::string &sent : g_sent) {
            // The first ",l" is the one in the prefix, as neither the ident nor the ids contain
            // it. Levels are single digits, so one character is enough.
            size_t at = sent.find(",l");
            ASSERT_NE(at, std::string::npos);
            remote_levels += sent[at + 2];
        }
        std::string syslog_levels;
        for (const harness::SyslogLine &line : new_lines()) {
            syslog_levels += std::to_string(line.level());
        }
        EXPECT_EQ(remote_levels, expected_levels);
        EXPECT_EQ(syslog_levels, expected_levels);
    }
}

TEST_F(LoggerTest, SetLevelReplacesOnlyTheThreshold) {
    log_set_level(7);  // while closed: filters, but opens nothing
    log_set_remote(new_fake_sender());
    log_debug("while closed");
    ASSERT_EQ(g_sent.size(), 1u);

    // Opening replaces the threshold of 7 with 3 but keeps the sender installed while closed. That
    // is why the count below goes from 1 to 2 and the new line is at index 1.
    ASSERT_EQ(log_open("upgrader", 3), 0);
    log_info("dropped");
    log_set_level(6);
    log_info("passes");
    log_debug("dropped");
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1], with_nul(prefix("upgrader", 6) + "passes"));
}

TEST_F(LoggerTest, IdentIsCutTo15Characters) {
    open_with_remote("abcdefghijklmnopqrst", 7);
    log_info("x");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], with_nul(prefix("abcdefghijklmno", 6) + "x"));
}

// The ident ends up in the same buffer as the caller's format, so its percent signs must come out
// literally. Otherwise %s would take the 9 as a pointer and %n would write through a stray
// argument.
TEST_F(LoggerTest, PercentInIdentIsNotAConversion) {
    open_with_remote("a%s%n%d", 7);
    log_info("%d", 9);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], with_nul(prefix("a%s%n%d", 6) + "9"));
}

// Threshold 3 tells the two opens apart: if the second had taken effect, the info line would be
// sent and the ident would read "second".
TEST_F(LoggerTest, SecondOpenChangesNothingAndReopenAfterCloseTakesEffect) {
    open_with_remote("first", 3);
    EXPECT_EQ(log_open("second", 7), 0);
    log_info("dropped");
    log_error("kept %d", 1);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], with_nul(prefix("first", 3) + "kept 1"));

    log_close();
    // Closed: the old threshold and ident still apply, through syslog only.
    log_info("dropped");
    log_error("closed %d", 2);
    std::optional<harness::SyslogLine> closed = syslog_.wait_for("closed 2", 2s);
    ASSERT_TRUE(closed.has_value());
    // The raw text is searched because syslog's default connection puts its own tag before the
    // line, so the prefix is not where an opened logger places it.
    EXPECT_NE(closed->raw.find(prefix("first", 3) + "closed 2"), std::string::npos) << closed->raw;

    open_with_remote("second", 7);
    log_debug("reopened");
    // Still only one more than before the close: the line logged while closed had no sender to go
    // to.
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1], with_nul(prefix("second", 7) + "reopened"));
    std::optional<harness::SyslogLine> reopened = syslog_.wait_for("reopened", 2s);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->message, prefix("second", 7) + "reopened");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat"

// The third call passes arguments along with a null format, so the test for null has to come
// before any use of them. The signal path follows the same rule.
TEST_F(LoggerTest, NullOrEmptyFormatEmitsNothing) {
    open_with_remote("upgrader", 7);
    for (const PrinterCase &printer : kPrinters) {
        printer.print(nullptr);
        printer.print("");
        printer.print(nullptr, 1, "two");
    }
    log_write_signal_safe(LOG_LEVEL_ERROR, nullptr);
    log_write_signal_safe(LOG_LEVEL_ERROR, "");
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(new_lines().empty());
}

#pragma GCC diagnostic pop

// The length comes from a converted argument, so the format itself is short. The remote gets 4095
// characters plus the NUL, 4096 bytes; syslog gets the whole line, and the closing "!" shows that
// its end survived.
TEST_F(LoggerTest, LongLineIsCutForTheRemoteCopyOnly) {
    open_with_remote("upgrader", 7);
    std::string text(5000, 'x');
    log_info("%s!", text.c_str());
    std::string full = prefix("upgrader", 6) + text + "!";

    ASSERT_EQ(g_sent.size(), 1u);
    ASSERT_EQ(g_sent[0].size(), 4096u);
    EXPECT_EQ(g_sent[0], with_nul(full.substr(0, 4095)));

    std::vector<harness::SyslogLine> lines = new_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, full);
}

TEST_F(LoggerTest, LongFormatIsCutEverywhere) {
    // The prefix and the caller's format are joined in one 4096-byte buffer
    // before any conversion.
    open_with_remote("upgrader", 7);
    std::string format(5000, 'y');
    // Here the format itself is too long, so the cut happens before conversion and both receivers
    // get the same 4095 characters. No conversion reads the 0.
    log_info(format.c_str(), 0);
    std::string cut = (prefix("upgrader", 6) + format).substr(0, 4095);

    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], with_nul(cut));
    std::vector<harness::SyslogLine> lines = new_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, cut);
}

TEST_F(LoggerTest, FortyCharacterLineIsHandedOverWithItsNul) {
    open_with_remote("upgrader", 7);
    std::string head = prefix("upgrader", 6);
    // Keeps the unsigned subtraction below from wrapping. The fixed parts of the prefix take 21
    // characters, so two 7-digit ids give 35 and leave room for a body of 5.
    ASSERT_LT(head.size(), 40u);
    std::string body(40 - head.size(), 'b');
    log_info("%s", body.c_str());
    ASSERT_EQ(g_sent.size(), 1u);
    ASSERT_EQ(g_sent[0].size(), 41u);
    EXPECT_EQ(g_sent[0].back(), '\0');
    EXPECT_EQ(g_sent[0].substr(0, 40), head + body);
}

// The remote result must not decide whether syslog gets the line, and a failed send is not
// repeated: one attempt is recorded.
TEST_F(LoggerTest, FailingRemoteSendStillLogsToSyslog) {
    open_with_remote("upgrader", 7);
    g_send_result = -1;
    log_error("refused %d", 3);
    EXPECT_EQ(g_sent.size(), 1u);
    std::vector<harness::SyslogLine> lines = new_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, prefix("upgrader", 3) + "refused 3");
}

TEST_F(LoggerTest, CloseFreesTheSenderAndLaterLinesGoToSyslogOnly) {
    ASSERT_EQ(log_open("upgrader", 7), 0);
    // The pipe's read end plays the sender's socket: a real descriptor whose closing can be
    // observed without any network. The write end stays with the test, which closes it itself.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    MacLogSender *sender = new_fake_sender();
    sender->state = new MacLogState{};
    sender->state->opened = 1;
    sender->state->fd = pipe_fds[0];
    log_set_remote(sender);

    log_close();
    EXPECT_EQ(log_remote(), nullptr);
    // The sender's socket went with it.
    errno = 0;
    // F_GETFD fails with EBADF only on a descriptor that is not open, so this shows the close
    // without reading from it.
    EXPECT_EQ(fcntl(pipe_fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    close(pipe_fds[1]);

    ASSERT_EQ(log_open("upgrader", 7), 0);
    log_error("after close");
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(syslog_.wait_for("after close", 2s).has_value());
}

// Closing sets sock to -1 but leaves opened at 1, so the two fields have to be read separately:
// opened alone does not mean there is a live descriptor.
TEST_F(LoggerTest, CloseClosesTheUdpLogSocket) {
    ASSERT_EQ(log_open("upgrader", 7), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    g_udp_log_sender.opened = 1;
    g_udp_log_sender.sock = fds[0];

    log_close();
    EXPECT_EQ(g_udp_log_sender.sock, -1);
    EXPECT_EQ(g_udp_log_sender.opened, 1);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
    // The channel is a global that outlives the test, so its defaults are put back for the tests
    // that follow.
    g_udp_log_sender = UdpLogSender{};
}

// ---------------------------------------------------------------------------
// The signal handler's path.

// "<PRI>Mmm dd hh:mm:ss " split into the part before the seconds, the
// seconds of the day and the rest.
struct Stamped {
    std::string head;  // "<PRI>Mmm dd "
    // Stays -1 when the text could not be split, which callers check before comparing anything.
    int second_of_day = -1;
    std::string rest;  // from the space after the seconds on
};

Stamped split_stamp(const std::string &raw) {
    Stamped out;
    size_t close = raw.find('>');
    // Guarantees that both substr calls below start inside the text: the stamp takes 15 characters
    // after the '>' and rest begins right behind it.
    if (close == std::string::npos || raw.size() < close + 16) {
        return out;
    }
    // For "<11>Jan  1 00:00:00 : x" the '>' is at 3, so the time starts at 11, head is the first
    // 11 characters and rest starts at 19 with the space.
    size_t time_at = close + 8;  // after "Mmm dd "
    int h = 0, m = 0, s = 0;
    if (sscanf(raw.c_str() + time_at, "%2d:%2d:%2d", &h, &m, &s) != 3) {
        return out;
    }
    out.head = raw.substr(0, time_at);
    out.second_of_day = h * 3600 + m * 60 + s;
    out.rest = raw.substr(time_at + 8);
    return out;
}

class SignalSafeTest : public LoggerTest {};

TEST_F(SignalSafeTest, DatagramMatchesTheCLibraryFormat) {
    // Zones with a zero, a positive and a negative offset, checked against
    // the C library's own localtime.
    const char *zones[] = {"UTC0", "IST-5:30", "HST10"};
    const char *saved = getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards the
    // pointer only tells whether TZ was set at all.
    std::string saved_tz = saved != nullptr ? saved : "";
    for (const char *zone : zones) {
        SCOPED_TRACE(zone);
        // The zone must change while the logger is closed: the signal path uses the UTC offset
        // taken at log_open, so a logger left open would keep the previous zone's offset.
        reset();
        setenv("TZ", zone, 1);
        tzset();
        open_with_remote("upgrader", 7);
        log_error("%s", "Catch a signal 1, thread id 7.");
        log_write_signal_safe(LOG_LEVEL_ERROR, "Catch a signal 1, thread id 7.");

        ASSERT_EQ(g_sent.size(), 2u);
        EXPECT_EQ(g_sent[1], g_sent[0]);
        std::vector<harness::SyslogLine> lines = new_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].priority, LOG_USER | LOG_ERR);
        EXPECT_EQ(lines[1].message, lines[0].message);

        Stamped from_libc = split_stamp(lines[0].raw);
        Stamped ours = split_stamp(lines[1].raw);
        ASSERT_GE(from_libc.second_of_day, 0) << lines[0].raw;
        ASSERT_GE(ours.second_of_day, 0) << lines[1].raw;
        // Adding a day before the modulo handles midnight: 86399 for the first line and 0 for the
        // second give (0 - 86399 + 86400) % 86400 = 1, not a negative number.
        int apart = (ours.second_of_day - from_libc.second_of_day + 86400) % 86400;
        if (apart == 1) {
            // The clock moved on between the two lines; only a date change
            // may then alter the head.
            if (ours.second_of_day != 0) {
                EXPECT_EQ(ours.head, from_libc.head);
            }
        } else {
            EXPECT_EQ(apart, 0) << lines[0].raw << "\n" << lines[1].raw;
            EXPECT_EQ(ours.head, from_libc.head);
        }
        EXPECT_EQ(ours.rest, from_libc.rest);
        // Pins the whole datagram, not just the likeness of the two. 11 is LOG_USER (8) plus level
        // 3, and the 16 characters from index 4 are the stamp with its trailing space, taken from
        // the line itself.
        EXPECT_EQ(lines[0].raw, "<11>" + lines[0].raw.substr(4, 16) + ": " + prefix("upgrader", 3) +
                                    "Catch a signal 1, thread id 7.");
    }
    if (saved != nullptr) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(SignalSafeTest, RespectsTheThreshold) {
    open_with_remote("upgrader", 2);
    log_write_signal_safe(LOG_LEVEL_ERROR, "dropped");
    log_set_level(3);
    log_write_signal_safe(LOG_LEVEL_ERROR, "passes");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], with_nul(prefix("upgrader", 3) + "passes"));
    std::vector<harness::SyslogLine> lines = new_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, prefix("upgrader", 3) + "passes");
}

// Unlike a long argument to a printer, a long message on this path is cut for syslog as well, so
// both receivers are compared with the same 4095 characters.
TEST_F(SignalSafeTest, LongMessageIsCutAt4095) {
    open_with_remote("upgrader", 7);
    std::string text(5000, 'z');
    log_write_signal_safe(LOG_LEVEL_ERROR, text.c_str());
    std::string cut = (prefix("upgrader", 3) + text).substr(0, 4095);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], with_nul(cut));
    std::vector<harness::SyslogLine> lines = new_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, cut);
}

TEST_F(SignalSafeTest, SkipsTheRemoteCopyWhenTheSenderIsInUse) {
    open_with_remote("upgrader", 7);
    // The hook runs inside the remote send of "interrupted", when the logger has already marked
    // the sender as in use. The nested call must see that mark and leave the sender alone.
    g_during_send = [] { log_write_signal_safe(LOG_LEVEL_ERROR, "from the handler"); };
    log_error("interrupted");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0], with_nul(prefix("upgrader", 3) + "interrupted"));
    // The handler's line still reaches the system log, before the
    // interrupted one.
    std::vector<harness::SyslogLine> lines = new_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, prefix("upgrader", 3) + "from the handler");
    EXPECT_EQ(lines[1].message, prefix("upgrader", 3) + "interrupted");

    // Marked uses outside the logger count too.
    log_remote_enter();
    // Dropped for the remote while the mark is set, so the count stays at 1; after the matching
    // leave the next line gets through and makes it 2.
    log_write_signal_safe(LOG_LEVEL_ERROR, "marked");
    log_remote_leave();
    EXPECT_EQ(g_sent.size(), 1u);
    log_write_signal_safe(LOG_LEVEL_ERROR, "unmarked");
    EXPECT_EQ(g_sent.size(), 2u);
}

void on_hangup(int signo) {
    char message[] = "Catch a signal 1, thread id 0.";
    // Index 15 is the digit after "signal ", so this only works for signal numbers 0 to 9.
    // Patching a local array avoids formatting calls that are not async-signal-safe.
    message[15] = static_cast<char>('0' + signo);
    log_write_signal_safe(LOG_LEVEL_ERROR, message);
}

TEST_F(SignalSafeTest, WorksFromARealHandlerAndKeepsErrno) {
    open_with_remote("upgrader", 7);
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = on_hangup;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &action, &previous), 0);
    errno = ENOSPC;
    // raise returns only after the handler has run on this thread, so errno can be read at once.
    // It is saved before sigaction or the checks can change it.
    raise(SIGHUP);
    int after = errno;
    sigaction(SIGHUP, &previous, nullptr);
    EXPECT_EQ(after, ENOSPC);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_TRUE(syslog_.wait_for(prefix("upgrader", 3) + "Catch a signal 1, thread id 0.", 2s).has_value());
}

// The text builder of the signal path: numbers at their limits, and a
// buffer that is full stays NUL-terminated without overrun.
TEST(SignalSafeText, NumbersAndCutting) {
    struct Case {
        long long value;
        const char *text;
    };
    // LLONG_MIN is the hard case: its magnitude is one more than LLONG_MAX, so it cannot simply be
    // negated. It is also the longest text, 20 characters plus the NUL.
    for (const Case &c : {Case{0, "0"}, Case{-1, "-1"}, Case{1234567, "1234567"},
                          Case{LLONG_MAX, "9223372036854775807"}, Case{LLONG_MIN, "-9223372036854775808"}}) {
        char buffer[32];
        SignalSafeText text(buffer, static_cast<int>(sizeof buffer));
        text.put_int(c.value);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(text.used, static_cast<int>(std::string(c.text).size()));
    }

    char small[8];
    std::memset(small, 'x', sizeof small);
    // The builder is told 6 of the 8 bytes, which leaves room for "Catch" and the NUL. The number
    // added afterwards must change nothing, and the 'x' at index 6 shows that nothing was written
    // past the limit.
    SignalSafeText text(small, 6);
    text.put_text("Catch a signal");
    text.put_int(-42);
    EXPECT_STREQ(small, "Catch");
    EXPECT_EQ(small[6], 'x');

    char padded[8];
    SignalSafeText two(padded, static_cast<int>(sizeof padded));
    // The second argument fills the tens place of a one-digit number: " 7", then "07", then "42",
    // where it is not needed.
    two.put_two(7, ' ');
    two.put_two(7, '0');
    two.put_two(42, ' ');
    EXPECT_STREQ(padded, " 70742");
}

TEST(SyslogTimestamp, MatchesStrftimeAcrossDates) {
    // Every 7 days and 3 hours plus a few seconds from 1970 to 2110, and the
    // days around leap days and year ends.
    std::vector<long long> times;
    // The extra 3 hours and 13 seconds move the time of day along with the date, so hours, minutes
    // and seconds vary too instead of staying at midnight.
    for (long long t = 0; t < 4354000000LL; t += 7 * 86400 + 3 * 3600 + 13) {
        times.push_back(t);
    }
    // The pairs sit one second either side of a change of date. 951782400 begins 29 February 2000,
    // while 4107542399 is the last second of 28 February 2100 and the next second is already 1
    // March, as 2100 is not a leap year.
    const long long edges[] = {951782399,  951782400,  951868799,  951868800,  1709164800, 1709251199,
                               1735689599, 1735689600, 4107542399, 4107542400, 4102444799, 86399};
    times.insert(times.end(), std::begin(edges), std::end(edges));
    for (long long t : times) {
        time_t as_time = static_cast<time_t>(t);
        if (static_cast<long long>(as_time) != t) {
            continue;  // beyond a 32-bit time_t
        }
        struct tm parts;
        ASSERT_NE(gmtime_r(&as_time, &parts), nullptr);
        char expected[32];
        // %e pads the day with a space, as syslog stamps do, and the trailing space belongs to the
        // stamp: 3 + 1 + 2 + 1 + 8 + 1 = 16 characters.
        strftime(expected, sizeof expected, "%h %e %T ", &parts);
        char ours[32];
        int length = syslog_timestamp(t, ours, sizeof ours);
        ASSERT_STREQ(ours, expected) << t;
        ASSERT_EQ(length, 16);
    }
    char small[5];
    // With 5 bytes the stamp is cut to 4 characters and a NUL, and the result is the length
    // written, not the 16 it would need.
    EXPECT_EQ(syslog_timestamp(0, small, sizeof small), 4);
    EXPECT_STREQ(small, "Jan ");
}

}  // namespace
