// The built upgrader program, run as a whole: its start-up, its argument and
// identity rules, its exit statuses and the image file it is given. No case
// reaches the writing or the restart: the whole run, with a fake device, is
// upgrade_run_test's. The run's pauses are real here, so the cases that go
// past the first notice take six seconds or more.
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"

using namespace std::chrono_literals;

namespace {

const std::string kBuiltProgram = UPGRADER_PROGRAM;
const std::string kImage = "/data/image.rom";

// Puts a copy of the program at `path`, so that it runs with that argv[0].
void install_program(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        harness::make_dirs(path.substr(0, slash));
    harness::write_file(path, harness::read_file(kBuiltProgram), 0755);
}

// Lines are searched in the whole datagram: the parsed message drops the
// trailing newlines that several formats end with.
size_t count_lines(const std::vector<harness::SyslogLine> &lines, const std::string &needle) {
    size_t count = 0;
    for (const auto &line : lines)
        count += line.raw.find(needle) != std::string::npos;
    return count;
}

const harness::SyslogLine *find_line(const std::vector<harness::SyslogLine> &lines, const std::string &needle) {
    for (const auto &line : lines)
        if (line.raw.find(needle) != std::string::npos)
            return &line;
    return nullptr;
}

class UpgraderProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The run copies /bin to /tmp: a small one keeps that quick.
        ASSERT_EQ(unlink("/bin"), 0);
        ASSERT_EQ(mkdir("/bin", 0755), 0);
        for (const char *tool : {"sh", "cat", "touch", "chmod"})
            ASSERT_EQ(symlink((std::string("/usr/bin/") + tool).c_str(), (std::string("/bin/") + tool).c_str()), 0);
        harness::write_file("/app/scripts/killapps.sh", "#!/bin/sh\nexit 0\n", 0755);
    }

    harness::ProgramResult run(const std::vector<std::string> &argv) {
        harness::ProgramResult result = harness::run_program(argv, 120s);
        lines_ = syslog_.collect();
        return result;
    }

    // The line containing `needle`, checked for its level; null when absent.
    const harness::SyslogLine *expect_line(const std::string &needle, int level) {
        const harness::SyslogLine *line = find_line(lines_, needle);
        EXPECT_NE(line, nullptr) << "no line with: " << needle << "\nlines received:\n" << all_lines();
        if (line != nullptr) {
            EXPECT_EQ(line->priority, LOG_USER | level) << line->raw;
        }
        return line;
    }

    std::string all_lines() const {
        std::string text;
        for (const auto &line : lines_)
            text += "  " + line.raw + "\n";
        return text;
    }

    harness::SyslogReceiver syslog_;  // bound before the program opens its log
    std::vector<harness::SyslogLine> lines_;
};

// ---------------------------------------------------------------- argument rules

struct ArgCase {
    const char *name;
    std::vector<std::string> arguments;  // after argv[0]
    int exit_code;
    bool usage;  // the usage line, else the line below
    const char *line;
    int level;
};

void PrintTo(const ArgCase &c, std::ostream *os) { *os << c.name; }

class ArgumentRules : public UpgraderProgram, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentRules, ExitStatusAndLine) {
    const ArgCase &c = GetParam();
    const std::string program = "/app/bin/upgrader";
    install_program(program);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::string sets = harness::read_file("/proc/sysvipc/sem");
    const harness::ProgramResult result = run(argv);

    ASSERT_TRUE(result.exited()) << "signal " << result.term_signal() << "\n" << result.output;
    EXPECT_EQ(result.exit_code(), c.exit_code) << result.output;
    if (c.usage) {
        expect_line("\nusage: " + program + "  or  " + program + " rom_file\n", LOG_INFO);
        // No semaphore created or probed.
        EXPECT_EQ(harness::read_file("/proc/sysvipc/sem"), sets);
    } else {
        // After the process lock, which it frees again.
        expect_line("locked upgrader_process\n", LOG_DEBUG);
        expect_line(c.line, c.level);
        const int id = semget(0xC002, 0, 0);
        ASSERT_GE(id, 0);
        EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    }
    // Both end before anything is prepared: no watchdog, no copy of /bin.
    EXPECT_EQ(count_lines(lines_, "cfg_semid"), 0u);
    EXPECT_EQ(count_lines(lines_, "CloseWatchDog"), 0u);
    EXPECT_NE(access("/tmp/bin", F_OK), 0);
    EXPECT_NE(access("/tmp/reboot", F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ArgumentRules,
    ::testing::Values(ArgCase{"ThreeArguments", {kImage, "b", "c"}, 56, true, nullptr, 0},
                      ArgCase{"FourArguments", {kImage, "b", "c", "d"}, 56, true, nullptr, 0},
                      ArgCase{"TwoArguments", {kImage, "b"}, 255, false, "arg error please check!", LOG_INFO}),
    [](const ::testing::TestParamInfo<ArgCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- identity rule

struct IdentityCase {
    const char *name;
    const char *program;  // where the copy is installed and how it is started
    const char *cwd;      // for relative program paths
    const char *lock;     // the process lock taken, or nullptr when refused
};

void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.program; }

class IdentityRule : public UpgraderProgram, public ::testing::WithParamInterface<IdentityCase> {};

// An accepted program goes for the lock of its identity, here held by
// another upgrader, and ends there; a refused one ends before any lock.
TEST_P(IdentityRule, GoesForTheLockOfItsIdentity) {
    const IdentityCase &c = GetParam();
    std::string program = c.program;
    if (c.cwd != nullptr) {
        install_program(std::string(c.cwd) + "/" + program);
        ASSERT_EQ(chdir(c.cwd), 0);
    } else if (program != kBuiltProgram) {
        install_program(program);
    }
    harness::write_file(kImage, "");
    for (key_t key : {0xC002, 0xC003}) {
        const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        ASSERT_GE(id, 0);  // created held: value 0
    }

    const harness::ProgramResult result = run({program, kImage});

    ASSERT_TRUE(result.exited()) << "signal " << result.term_signal() << "\n" << result.output;
    EXPECT_EQ(result.exit_code(), 0) << result.output;
    if (c.lock != nullptr) {
        EXPECT_EQ(count_lines(lines_, "upgrader path error"), 0u);
        expect_line(std::string("wait lock ") + c.lock + "\n", LOG_DEBUG);
        expect_line(std::string("lock ") + c.lock + " failed\n", LOG_ERR);
    } else {
        expect_line("upgrader path error\n", LOG_DEBUG);
        EXPECT_EQ(count_lines(lines_, "wait lock"), 0u);
    }
    EXPECT_EQ(count_lines(lines_, "start:"), 0u);
    EXPECT_EQ(count_lines(lines_, "upgrader_state:"), 0u);
    // Refused before the first thing the device would see.
    EXPECT_EQ(count_lines(lines_, "CloseWatchDog"), 0u);
    EXPECT_EQ(count_lines(lines_, "cfg_semid"), 0u);
    EXPECT_NE(access("/tmp/bin", F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, IdentityRule,
    ::testing::Values(IdentityCase{"Installed", "/app/bin/upgrader", nullptr, "upgrader_process"},
                      IdentityCase{"Tool", "/tmp/upgrader_tool", nullptr, "upgrader_tool_process"},
                      IdentityCase{"ToolWithSuffix", "/tmp/upgrader_toolX", nullptr, "upgrader_tool_process"},
                      IdentityCase{"InstalledWithSuffix", "/app/bin/upgraderX", nullptr, nullptr},
                      IdentityCase{"Relative", "app/bin/upgrader", "/", nullptr},
                      IdentityCase{"RelativeTool", "./upgrader_tool", "/tmp", nullptr},
                      IdentityCase{"BuildTree", UPGRADER_PROGRAM, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<IdentityCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- start-up and image file

TEST_F(UpgraderProgram, StartsTheRemoteLogThenAnnouncesItself) {
    install_program("/app/bin/upgrader");
    ASSERT_EQ(run({"/app/bin/upgrader", "a", "b", "c"}).exit_code(), 56);
    ASSERT_GE(lines_.size(), 2u);
    // The UI notifier's constructor line comes before the log is open and
    // is never seen; the remote log's start-up rules speak first.
    EXPECT_EQ(lines_[0].priority, LOG_USER | LOG_ERR) << lines_[0].raw;
    EXPECT_NE(lines_[0].message.find("_cfg_maclog_init"), std::string::npos) << lines_[0].raw;
    const harness::SyslogLine &banner_line = lines_[1];
    EXPECT_EQ(banner_line.priority, LOG_USER | LOG_INFO);
    static const std::regex banner(
        R"(upgrader pid\d+,tid\d+,l6: \n\nInit upgrader, Version 1\.10\.0\.18, Build at [A-Z][a-z]{2} [ 1-3]\d \d{4} \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(banner_line.message, banner)) << banner_line.raw;
    // The parsed message drops the trailing newline the format ends with.
    EXPECT_TRUE(banner_line.raw.ends_with("\n")) << banner_line.raw;
    EXPECT_EQ(count_lines(lines_, "CBasicUI::CBasicUI()"), 0u);
}

TEST_F(UpgraderProgram, MissingImageIsReported) {
    install_program("/app/bin/upgrader");
    const harness::ProgramResult result = run({"/app/bin/upgrader", "/data/none.rom"});
    EXPECT_EQ(result.exit_code(), 0) << result.output;
    expect_line("/testQ47.rom isnot exist !\n", LOG_ERR);
    expect_line("upgrader_state:0\n", LOG_DEBUG);
    EXPECT_EQ(count_lines(lines_, "File open failed"), 0u);
    // The process lock, taken before the test, is free again.
    const int id = semget(0xC002, 0, 0);
    ASSERT_GE(id, 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    EXPECT_NE(access("/data/none.rom", F_OK), 0);
}

TEST_F(UpgraderProgram, UnreadableImageIsReportedWithCodeZero) {
    install_program("/app/bin/upgrader");
    harness::make_dirs("/data/dir.rom");
    const harness::ProgramResult result = run({"/app/bin/upgrader", "/data/dir.rom"});
    EXPECT_EQ(result.exit_code(), 0) << result.output;
    expect_line("/data/dir.rom File open failed!\n", LOG_ERR);
    expect_line("upgrader_state:0\n", LOG_DEBUG);
}

}  // namespace
