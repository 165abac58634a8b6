// The test programs' main() and the helpers tests rely on inside the sandbox.
#include "tests/harness/harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using harness::SyslogLine;
using testing::HasSubstr;

TEST(Sandbox, TestProgramDyingOfASignalEnds) {
    // A test program of its own (in a nested sandbox) whose test dies: it must
    // end with the usual status, also under qemu-user, instead of hanging.
    struct Case {
        const char *how;
        int status;
    };
    // Signal deaths come back as 128 plus the signal number, so SIGABRT (6) is expected as 134 and
    // SIGTERM (15) as 143. They are ordinary exit codes by then, which is why exit_code() is
    // compared and not term_signal().
    for (const Case &c : {Case{"abort", 128 + SIGABRT}, Case{"term", 128 + SIGTERM}, Case{"exit", 3}}) {
        SCOPED_TRACE(c.how);
        // The helper reads this from its inherited environment. It is unset after the run so that
        // later child programs do not see it.
        setenv("HARNESS_DIE_HOW", c.how, 1);
        auto r = harness::run_program({HARNESS_DIE_HELPER}, std::chrono::seconds(60));
        unsetenv("HARNESS_DIE_HOW");
        EXPECT_EQ(r.exit_code(), c.status) << r.output;
    }
}

TEST(Syslog, ParsesDatagrams) {
    struct Case {
        const char *datagram;
        int priority;
        const char *message;
    };
    // A tag is cut off only behind a timestamp, so "no timestamp: here" keeps its colon and all
    // its text. A priority that is not a number, or is too big for an int, stays at -1 and its
    // brackets remain in the message.
    const Case cases[] = {
        {"<11>Dec 23 05:37:36 : upgrader pid1,tid1,l3: hello 5", 11, "upgrader pid1,tid1,l3: hello 5"},
        {"<29>Dec  3 04:34:10 name[101]: text: more", 29, "text: more"},
        {"<14>Jan  1 00:00:00 tag: line\n", 14, "line"},
        {"<13>no timestamp: here", 13, "no timestamp: here"},
        {"<7>", 7, ""},
        {"plain text", -1, "plain text"},
        {"<abc>x", -1, "<abc>x"},
        {"<99999999999>x", -1, "<99999999999>x"},
        {"", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.datagram);
        SyslogLine line = harness::parse_syslog_line(c.datagram);
        EXPECT_EQ(line.priority, c.priority);
        EXPECT_EQ(line.message, c.message);
        // Nothing is stripped from raw: the row ending in a newline loses it in the message but
        // keeps it here.
        EXPECT_EQ(line.raw, c.datagram);
    }
}

TEST(Syslog, ReceivesWhatSyslogSends) {
    harness::SyslogReceiver receiver;
    // LOG_NDELAY connects at once, so the receiver must already be bound.
    openlog("", LOG_NDELAY, LOG_USER);
    syslog(LOG_ERR, "upgrader pid1,tid1,l3: hello %d", 5);
    syslog(LOG_DEBUG, "second");
    closelog();
    auto line = receiver.wait_for("hello", std::chrono::seconds(5));
    ASSERT_TRUE(line.has_value());
    // LOG_USER is 1 * 8 and LOG_ERR is 3, which makes 11; level() keeps the low three bits, 3.
    EXPECT_EQ(line->priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(line->level(), LOG_ERR);
    EXPECT_EQ(line->message, "upgrader pid1,tid1,l3: hello 5");
    // wait_for() has already returned the first line, yet collect() must still hand out both.
    auto all = receiver.collect();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].message, "second");
    EXPECT_EQ(all[1].priority, LOG_USER | LOG_DEBUG);
}

TEST(Syslog, BurstFromAChildIsNotLost) {
    harness::SyslogReceiver receiver;
    // Far more lines than a datagram socket queues: the sender must not block.
    constexpr int kLines = 3000;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        openlog("burst", LOG_NDELAY | LOG_PID, LOG_DAEMON);
        for (int i = 0; i < kLines; ++i)
            syslog(LOG_INFO, "line %d", i);
        // Leaving with _exit keeps the child from carrying on as a second test runner and from
        // flushing stdio buffers copied by fork().
        _exit(0);
    }
    int status = 0;
    // Once the child has ended, every line has been sent, so collect() only has to let the reader
    // catch up.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    auto all = receiver.collect();
    ASSERT_EQ(all.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(all.front().message, "line 0");
    EXPECT_EQ(all.back().message, "line " + std::to_string(kLines - 1));
    EXPECT_EQ(all.back().priority, LOG_DAEMON | LOG_INFO);
}

TEST(Syslog, WaitForFindsSuccessiveLinesAndTimesOut) {
    harness::SyslogReceiver receiver;
    openlog("", LOG_NDELAY, LOG_USER);
    syslog(LOG_INFO, "step 1");
    syslog(LOG_INFO, "step 2");
    closelog();
    // Both calls use the same needle; the second can reach "step 2" only because the search
    // resumes after the line returned first.
    auto first = receiver.wait_for("step", std::chrono::seconds(5));
    auto second = receiver.wait_for("step", std::chrono::seconds(5));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->message, "step 1");
    EXPECT_EQ(second->message, "step 2");
    auto start = std::chrono::steady_clock::now();
    // Both matches are used up, so this search has to run into its timeout although the lines are
    // still stored.
    EXPECT_FALSE(receiver.wait_for("step", std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(Syslog, SocketGoesWithTheReceiver) {
    {
        harness::SyslogReceiver receiver;
        EXPECT_EQ(access("/dev/log", F_OK), 0);
    }
    EXPECT_EQ(access("/dev/log", F_OK), -1);
    harness::SyslogReceiver again;  // binding twice in a row works
}

TEST(Syslog, ReplacingAReceiverKeepsTheNewOneBound) {
    // The shape of `receiver = std::make_unique<SyslogReceiver>()`: the new
    // one is bound before the old one is destroyed.
    auto old_receiver = std::make_unique<harness::SyslogReceiver>();
    // This connects to the old receiver, the only one bound so far.
    openlog("", LOG_NDELAY, LOG_USER);
    syslog(LOG_INFO, "to the old one");
    auto new_receiver = std::make_unique<harness::SyslogReceiver>();
    EXPECT_TRUE(old_receiver->wait_for("to the old one", std::chrono::seconds(5)));
    // The old receiver's destructor must see that /dev/log now belongs to the newer socket and
    // leave it there.
    old_receiver.reset();
    EXPECT_EQ(access("/dev/log", F_OK), 0);
    // The connection to the old socket is gone; syslog() reconnects by name.
    syslog(LOG_INFO, "to the new one");
    closelog();
    EXPECT_TRUE(new_receiver->wait_for("to the new one", std::chrono::seconds(5)));
}

TEST(RunProgram, CapturesOutputAndExitCode) {
    auto r = harness::run_program({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code(), 3);
    EXPECT_EQ(r.term_signal(), 0);
    EXPECT_THAT(r.output, HasSubstr("out\n"));
    EXPECT_THAT(r.output, HasSubstr("err\n"));
}

TEST(RunProgram, ReportsSignalDeath) {
    // The bare name "sh" goes through the PATH lookup, and $$ makes the shell signal itself, so
    // the death seen is that of the started program.
    auto r = harness::run_program({"sh", "-c", "kill -TERM $$"});
    EXPECT_FALSE(r.exited());
    EXPECT_EQ(r.exit_code(), -1);
    EXPECT_EQ(r.term_signal(), SIGTERM);
}

TEST(RunProgram, KillsAfterTimeout) {
    auto start = std::chrono::steady_clock::now();
    // With exec the sleep takes over the shell's process, so the kill hits the sleeper itself.
    // Output written before the kill must survive.
    auto r = harness::run_program({"/bin/sh", "-c", "echo started; exec sleep 30"}, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.term_signal(), SIGKILL);
    EXPECT_EQ(r.output, "started\n");
}

TEST(RunProgram, DoesNotWaitForBackgroundChildren) {
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe and holds it open for 30 seconds. A runner
    // that waited for end of file would miss the 10 second limit, so the end of the shell has to
    // be enough.
    auto r = harness::run_program({"/bin/sh", "-c", "sleep 30 & echo done"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.output, "done\n");
}

TEST(RunProgram, LargeOutputIsComplete) {
    // This is more than a pipe holds by default, so the runner must read while the program is
    // still writing. The zero bytes also show that output is not handled as a C string.
    auto r = harness::run_program({"/bin/sh", "-c", "head -c 1000000 /dev/zero"});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.output.size(), 1000000u);
}

TEST(RunProgram, MissingProgram) {
    auto r = harness::run_program({"/nonexistent/program"});
    EXPECT_EQ(r.exit_code(), 127);
    EXPECT_THAT(r.output, HasSubstr("/nonexistent/program"));
}

TEST(RunProgram, RunsProgramsOfThisBuild) {
    // Under a cross build this goes through $UPGRADER_EXEC_PREFIX.
    auto r = harness::run_program({HARNESS_ECHO, "7", "two words"});
    // The helper's first argument is its exit code, and it prints each argument on its own line.
    // "two words" staying on one line shows that arguments are not split at spaces.
    EXPECT_EQ(r.exit_code(), 7) << r.output;
    EXPECT_EQ(r.output, "7\ntwo words\n");
}

TEST(RunProgram, StartProgramGivesThePipe) {
    int fd = -1;
    int pid = harness::start_program({HARNESS_ECHO, "0", "hi"}, &fd);
    ASSERT_GT(pid, 0);
    ASSERT_GE(fd, 0);
    std::string out;
    char buf[64];
    ssize_t n;
    // Reading up to end of file before waitpid() keeps the program from blocking on a full pipe
    // that nobody empties.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(out, "0\nhi\n");
}

TEST(Files, RoundTripWithModesAndDirectories) {
    // The explicit length is needed because the string constructor would otherwise stop at the
    // embedded zero byte.
    const std::string bytes("a\0b\xff", 4);
    harness::write_file("/data/x/y/z.bin", bytes, 0600);
    EXPECT_EQ(harness::read_file("/data/x/y/z.bin"), bytes);
    struct stat st {};
    ASSERT_EQ(stat("/data/x/y/z.bin", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Writing nothing over four bytes must leave an empty file, so the old content has to be
    // truncated.
    harness::write_file("/data/x/y/z.bin", "");
    EXPECT_EQ(harness::read_file("/data/x/y/z.bin"), "");
    harness::make_dirs("/config/etc/deep");
    // Repeating the call checks that an existing directory is not a failure.
    harness::make_dirs("/config/etc/deep");
    ASSERT_EQ(stat("/config/etc/deep", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// EXPECT_FATAL_FAILURE intercepts recorded failures but not exceptions, so the one that ends a
// failing test is caught here.
void read_missing() {
    try {
        harness::read_file("/data/missing");
    } catch (const std::exception &) {}
}

TEST(Files, FailureEndsTheTest) { EXPECT_FATAL_FAILURE(read_missing(), "/data/missing"); }
