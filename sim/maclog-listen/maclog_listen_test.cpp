// maclog-listen on the far end of the sandbox's br0 segment: what the
// remote log channel sends is printed and recorded, one JSON line a frame.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "log/maclog.h"
#include "log/testing/maclog_segment.h"
#include "tests/harness/harness.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kRecord = "/tmp/frames.jsonl";

// Reads the program's output until it holds `needle` or `timeout` passes.
bool read_until(int fd, std::string &output, const std::string &needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The output keeps growing over the calls, so text that came with an earlier read matches at
    // once. The result is also false when the program closes its end.
    while (output.find(needle) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd waiter = {fd, POLLIN, 0};
        // The remaining time is tested first, since poll takes a negative timeout as no limit.
        // Anything but 1 is a timeout or an error.
        if (left.count() <= 0 || poll(&waiter, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        output.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

std::vector<std::string> record_lines() {
    std::vector<std::string> lines;
    std::istringstream in(harness::read_file(kRecord));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(MacLogListen, RecordsEveryFrameAndEndsOnSigterm) {
    ASSERT_EQ(maclog_test::make_segment(), "");
    harness::SyslogReceiver syslog;
    int output_fd = -1;
    const int pid = harness::start_program({MACLOG_LISTEN, maclog_test::kPeer, "--record", kRecord}, &output_fd);
    ASSERT_GT(pid, 0);
    std::string output;
    // Frames sent before the program has bound its socket would be lost, so nothing is sent until
    // this line shows.
    ASSERT_TRUE(read_until(output_fd, output, "listening on mlv1", 30s)) << output;

    log_open("upgrader", LOG_LEVEL_DEBUG);
    // The destination is given in upper case; the program prints addresses in lower case, which is
    // what the checks below look for.
    ASSERT_EQ(maclog_open(maclog_test::kEtherType, "02:11:22:33:44:55", "br0", "02:AA:BB:CC:DD:EE"), 0);
    log_info("a \"quoted\" \\ line\twith tab\n");
    maclog_printf("abc");
    // UTF-8 kept; a control byte and a byte that is no UTF-8 escaped.
    MacLogSender *sender = log_remote();
    const std::string odd = "caf\xc3\xa9 \x01 \xff";
    // Nine bytes with no NUL: 3 for caf, 2 for the accented letter and 4 for the rest. send
    // returns the frame length, 14 + 9 = 23.
    ASSERT_EQ(sender->send(sender, odd.data(), static_cast<int>(odd.size())), static_cast<int>(14 + odd.size()));

    ASSERT_TRUE(read_until(output_fd, output, "caf", 10s)) << output;
    // The program prints a frame before it records it, so seeing caf in the output doesn't mean
    // the third line is in the file. Up to 500 waits of 10 ms, 5 s, let it catch up.
    for (int i = 0; i < 500 && record_lines().size() < 3; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(output_fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    log_close();

    // The logger runs in this process, so its own pid and tid are what the prefix must hold.
    const std::string prefix = "upgrader pid" + std::to_string(getpid()) + ",tid" + std::to_string(gettid()) + ",l6: ";
    const std::string line = prefix + "a \"quoted\" \\ line\twith tab\n";
    const std::string head = R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","src":"02:11:22:33:44:55",)"
                             R"("dst":"02:aa:bb:cc:dd:ee",)";
    const std::vector<std::string> lines = record_lines();
    ASSERT_EQ(lines.size(), 3u) << harness::read_file(kRecord);
    struct Expected {
        size_t length;
        std::string text;  // as written in the JSON line
    };
    // The logged line travels with a NUL that the program strips from the text but counts in the
    // length: 14 + size + 1. abc arrives without one, 14 + 3 = 17.
    const Expected expected[] = {
        {14 + line.size() + 1, prefix + R"(a \"quoted\" \\ line\twith tab\n)"},
        {17, "abc"},
        {14 + odd.size(), "caf\xc3\xa9 \\u0001 \\u00ff"},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_TRUE(std::regex_search(lines[i], std::regex("^" + head)));
        // Compared as plain text, since the backslashes in it would need quoting in a regex; only
        // the time needs a pattern.
        const std::string tail =
            "\"length\":" + std::to_string(expected[i].length) + ",\"text\":\"" + expected[i].text + "\"}";
        // A shorter line would make the subtraction below wrap around.
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
    }
    // On the terminal the final newline is dropped and a tab is shown escaped.
    EXPECT_NE(output.find(" 02:11:22:33:44:55 > 02:aa:bb:cc:dd:ee " + std::to_string(14 + line.size() + 1) + ": " +
                          prefix + R"(a "quoted" \\ line\twith tab)" + "\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("02:11:22:33:44:55 > 02:aa:bb:cc:dd:ee 17: abc\n"), std::string::npos) << output;
    EXPECT_NE(output.find("caf\xc3\xa9 \\x01 \\xff\n"), std::string::npos) << output;
}

TEST(MacLogListen, UsageAndRefusals) {
    // The last case needs the segment: the program opens the interface before the record file, so
    // mlv1 must exist for the file error to show.
    ASSERT_EQ(maclog_test::make_segment(), "");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: maclog-listen IFACE [--record FILE]"},
        {{}, 2, "name the interface"},
        {{"mlv1", "mlv0"}, 2, "one interface only"},
        {{"mlv1", "--record"}, 2, "--record needs a file"},
        {{"mlv1", "--bogus"}, 2, "unknown option --bogus"},
        {{"nosuch0"}, 1, "no interface named nosuch0"},
        {{"mlv1", "--record", "/nonexistent/dir/file"}, 1, "cannot write /nonexistent/dir/file"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {MACLOG_LISTEN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        // A command accepted by mistake would listen on without end, so the run gets a limit of 30
        // s.
        harness::ProgramResult result = harness::run_program(argv, 30s);
        EXPECT_EQ(result.exit_code(), c.exit_code) << result.output;
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
}

}  // namespace
