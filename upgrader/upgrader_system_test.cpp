// The built upgrader program, run as a whole: its argument and identity rules,
// its exit statuses, its log lines and the image file it is given.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tools/imagebuilder/image_builder.h"

using namespace std::chrono_literals;

namespace {

const std::string kBuiltProgram = UPGRADER_PROGRAM;
const std::string kImage = "/data/image.rom";
const std::string kImageCopy = "/data/image.copy";

// Puts a copy of the program at `path`, so that it runs with that argv[0].
void install_program(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        harness::make_dirs(path.substr(0, slash));
    harness::write_file(path, harness::read_file(kBuiltProgram), 0755);
}

std::string image_bytes() {
    const imagebuilder::Bytes image = imagebuilder::sample_image();
    return std::string(image.begin(), image.end());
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
    harness::ProgramResult run(const std::vector<std::string> &argv) {
        harness::ProgramResult result = harness::run_program(argv, 60s);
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
    harness::write_file(kImage, image_bytes());

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const harness::ProgramResult result = run(argv);

    ASSERT_TRUE(result.exited()) << "signal " << result.term_signal() << "\n" << result.output;
    EXPECT_EQ(result.exit_code(), c.exit_code) << result.output;
    if (c.usage) {
        expect_line("\nusage: " + program + "  or  " + program + " rom_file\n", LOG_INFO);
    } else {
        expect_line(c.line, c.level);
    }
    // None of these counts reaches the image.
    EXPECT_EQ(count_lines(lines_, "rom--------:"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ArgumentRules,
    ::testing::Values(ArgCase{"ThreeArguments", {kImage, "b", "c"}, 56, true, nullptr, 0},
                      ArgCase{"FourArguments", {kImage, "b", "c", "d"}, 56, true, nullptr, 0},
                      ArgCase{"TwoArguments", {kImage, "b"}, 255, false, "arg error please check!", LOG_INFO},
                      ArgCase{"NoArgument", {}, 0, false, "shared-buffer mode is not available", LOG_ERR}),
    [](const ::testing::TestParamInfo<ArgCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- identity rule

struct IdentityCase {
    const char *name;
    const char *program;  // where the copy is installed and how it is started
    const char *cwd;      // for relative program paths
    bool accepted;
};

void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.program; }

class IdentityRule : public UpgraderProgram, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityRule, DumpsTheImageOnlyForItsOwnPaths) {
    const IdentityCase &c = GetParam();
    std::string program = c.program;
    if (c.cwd != nullptr) {
        install_program(std::string(c.cwd) + "/" + program);
        ASSERT_EQ(chdir(c.cwd), 0);
    } else if (program != kBuiltProgram) {
        install_program(program);
    }
    const std::string bytes = image_bytes();
    harness::write_file(kImage, bytes);
    harness::write_file(kImageCopy, bytes);

    const harness::ProgramResult result = run({program, kImage});

    ASSERT_TRUE(result.exited()) << "signal " << result.term_signal() << "\n" << result.output;
    EXPECT_EQ(result.exit_code(), 0) << result.output;
    if (c.accepted) {
        EXPECT_EQ(count_lines(lines_, "upgrader path error"), 0u);
        expect_line("start:", LOG_DEBUG);
        expect_line("rom--------:0x52524f4d\n", LOG_DEBUG);
        // The ROM header and all three partition headers are dumped.
        EXPECT_EQ(count_lines(lines_, "\nmagic_num: 52524f4d\n"), 1u);
        EXPECT_EQ(count_lines(lines_, "\nmagic_num: 52504154\n"), 3u);
    } else {
        expect_line("upgrader path error\n", LOG_DEBUG);
        EXPECT_EQ(count_lines(lines_, "start:"), 0u);
        EXPECT_EQ(count_lines(lines_, "rom--------:"), 0u);
    }
    EXPECT_EQ(harness::read_file(kImage), harness::read_file(kImageCopy));
}

INSTANTIATE_TEST_SUITE_P(Paths, IdentityRule,
                         ::testing::Values(IdentityCase{"Installed", "/app/bin/upgrader", nullptr, true},
                                           IdentityCase{"Tool", "/tmp/upgrader_tool", nullptr, true},
                                           IdentityCase{"ToolWithSuffix", "/tmp/upgrader_toolX", nullptr, true},
                                           IdentityCase{"InstalledWithSuffix", "/app/bin/upgraderX", nullptr, false},
                                           IdentityCase{"Relative", "app/bin/upgrader", "/", false},
                                           IdentityCase{"RelativeTool", "./upgrader_tool", "/tmp", false},
                                           IdentityCase{"BuildTree", UPGRADER_PROGRAM, nullptr, false}),
                         [](const ::testing::TestParamInfo<IdentityCase> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- start-up and image file

TEST_F(UpgraderProgram, AnnouncesItselfFirst) {
    install_program("/app/bin/upgrader");
    harness::write_file(kImage, image_bytes());
    ASSERT_EQ(run({"/app/bin/upgrader", kImage}).exit_code(), 0);
    ASSERT_FALSE(lines_.empty());
    const harness::SyslogLine &first = lines_.front();
    EXPECT_EQ(first.priority, LOG_USER | LOG_INFO);
    static const std::regex banner(
        R"(upgrader pid\d+,tid\d+,l6: \n\nInit upgrader, Version 1\.10\.0\.18, Build at [A-Z][a-z]{2} [ 1-3]\d \d{4} \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(first.message, banner)) << first.raw;
    // The parsed message drops the trailing newline the format ends with.
    EXPECT_TRUE(first.raw.ends_with("\n")) << first.raw;
}

TEST_F(UpgraderProgram, MissingImage) {
    install_program("/app/bin/upgrader");
    const harness::ProgramResult result = run({"/app/bin/upgrader", "/data/none.rom"});
    EXPECT_EQ(result.exit_code(), 0) << result.output;
    expect_line("/testQ47.rom isnot exist !\n", LOG_ERR);
    EXPECT_EQ(count_lines(lines_, "File open failed"), 0u);
    EXPECT_NE(access("/data/none.rom", F_OK), 0);
}

TEST_F(UpgraderProgram, EmptyImageCannotBeMapped) {
    install_program("/app/bin/upgrader");
    harness::write_file(kImage, "");
    const harness::ProgramResult result = run({"/app/bin/upgrader", kImage});
    EXPECT_EQ(result.exit_code(), 0) << result.output;
    expect_line("memory map failed!\n", LOG_ERR);
    EXPECT_EQ(count_lines(lines_, "rom--------:"), 0u);
    EXPECT_EQ(harness::read_file(kImage), "");
}

TEST_F(UpgraderProgram, UnreadableImageCannotBeOpened) {
    install_program("/app/bin/upgrader");
    harness::make_dirs("/data/dir.rom");
    const harness::ProgramResult result = run({"/app/bin/upgrader", "/data/dir.rom"});
    EXPECT_EQ(result.exit_code(), 0) << result.output;
    expect_line("/data/dir.rom File open failed!\n", LOG_ERR);
}

// A cut download (its ROM data region runs to the last byte, so past the
// end): the region is reported unchecked, the walk dumps and checks every
// partition inside the file and stops, with an error line, at the first
// range past the end. The file is never changed.
TEST_F(UpgraderProgram, TruncatedImageIsDumpedWithinItsBounds) {
    install_program("/app/bin/upgrader");
    const imagebuilder::ImageBuilder builder = imagebuilder::sample_builder();
    const auto layout = builder.layout();
    std::string bytes = image_bytes();
    bytes.resize(layout.partition_data[2] + 1);  // cut inside the last partition's data
    harness::write_file(kImage, bytes);
    harness::write_file(kImageCopy, bytes);
    const harness::ProgramResult result = run({"/app/bin/upgrader", kImage});
    ASSERT_TRUE(result.exited()) << "signal " << result.term_signal() << "\n" << result.output;
    EXPECT_EQ(result.exit_code(), 0) << result.output;
    expect_line("rom--------:0x52524f4d\n", LOG_DEBUG);
    expect_line("rom dump: rom data at offset 0x8c ", LOG_ERR);
    for (int i = 0; i < 3; ++i) {
        char header_at[64];
        std::snprintf(header_at, sizeof header_at, "partition %d header at 0x%llx\n", i,
                      static_cast<unsigned long long>(layout.partition_headers[i]));
        expect_line(header_at, LOG_DEBUG);
        expect_line("partition " + std::to_string(i) + " header checksum: ok", LOG_DEBUG);
    }
    for (int i = 0; i < 2; ++i)
        expect_line("partition " + std::to_string(i) + " data checksum cal:", LOG_DEBUG);
    char stop[64];
    std::snprintf(stop, sizeof stop, "rom dump stopped: partition 2 data at offset 0x%llx ",
                  static_cast<unsigned long long>(layout.partition_data[2]));
    expect_line(stop, LOG_ERR);
    EXPECT_EQ(count_lines(lines_, "MISMATCH"), 0u) << all_lines();
    EXPECT_EQ(count_lines(lines_, "partition 2 data checksum"), 0u) << all_lines();
    EXPECT_EQ(harness::read_file(kImage), harness::read_file(kImageCopy));
}

}  // namespace
