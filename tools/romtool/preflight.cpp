#include "tools/romtool/preflight.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "env/env_table.h"
#include "env/ini.h"
#include "flash/flash_writer.h"
#include "image/partition_plan.h"
#include "image/result_codes.h"
#include "image/rom_format.h"
#include "image/structure.h"
#include "image/validation.h"
#include "libupgrader/image_buffer.h"
#include "log/logger.h"
#include "sys/platform/platform.h"
#include "tools/sandbox/sandbox.h"
#include "tools/romtool/inspect.h"
#include "tools/romtool/nand_model.h"
#include "upgrader/image_file.h"
#include "upgrader/run_rules.h"

namespace romtool {

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Where the SoC driver's entries are stood in for, inside the sandbox.
constexpr const char *kSocDir = "/run/romtool-preflight/misc_ak0";
constexpr uint32_t kTmpfsMagic = 0x01021994;
// The recording /tmp/upgrader_tool of the simulated device ("recorder").
constexpr const char *kRecorderTool = "#!/bin/sh\n# Stand-in for a handed-off upgrader: records how it was started.\n";

// The SoC entries of the description and its chip's MTD partitions;
// nothing here reaches hardware.
class PreflightPlatform : public Platform {
public:
    explicit PreflightPlatform(NandModel &nand) : nand_(nand) {}
    const char *soc_entry_dir() const override { return kSocDir; }
    const char *soc_device_path() const override { return "/run/romtool-preflight/akmisc"; }
    int soc_ioctl(int, unsigned long, void *) override {
        errno = ENOTTY;
        return -1;
    }
    void sync() override {}
    int reboot(int) override {
        errno = EPERM;
        return -1;
    }
    int mtd_open(const char *path, int flags) override { return nand_.open(path, flags); }
    int mtd_get_bad_block(int fd, int64_t offset) override { return nand_.get_bad_block(fd, offset); }
    int mtd_get_info(int fd, mtd_info_user *info) override { return nand_.get_info(fd, info); }
    int mtd_erase(int fd, const erase_info_user *erase) override { return nand_.erase(fd, erase); }
    ssize_t mtd_write(int fd, const void *data, size_t count) override { return nand_.write(fd, data, count); }
    int64_t mtd_lseek(int fd, int64_t offset, int whence) override { return nand_.lseek(fd, offset, whence); }
    int mtd_close(int fd) override { return nand_.close(fd); }

private:
    NandModel &nand_;
};

// Where the writer's progress goes in the preflight: the last value and
// how many were reported.
class ProgressRecorder : public FlashProgress {
public:
    int SetUpgradingProgressBar(int progress) override {
        last = progress;
        ++reports;
        return 0;
    }
    int last = -1;
    int reports = 0;
};

bool write_text(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::error_code ignored;
    fs::create_directories(fs::path(path).parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fchmod(fd, mode) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

bool empty_tmpfs(const char *path) {
    struct statfs fs_info {};
    if (::statfs(path, &fs_info) != 0 || static_cast<uint32_t>(fs_info.f_type) != kTmpfsMagic) {
        return false;
    }
    DIR *dir = ::opendir(path);
    if (dir == nullptr) {
        return false;
    }
    bool empty = true;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
        }
    }
    ::closedir(dir);
    return empty;
}

// The receiver of the device's log lines at the sandbox's own /dev/log,
// drained once the validation is done (its queue holds far more lines than
// one validation logs).
class LogSink {
public:
    LogSink() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
        ::unlink(addr.sun_path);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        const int bytes = 16 << 20;
        if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
    }
    ~LogSink() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LogSink(const LogSink &) = delete;
    LogSink &operator=(const LogSink &) = delete;

    ordered_json drain() const {
        static const char *const names[] = {"emerg", "alert", "crit", "error", "warning", "notice", "info", "debug"};
        ordered_json lines = ordered_json::array();
        std::vector<char> buffer(1 << 16);
        while (fd_ >= 0) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            const auto parsed = sandbox::parse_syslog(std::string_view(buffer.data(), static_cast<size_t>(n)));
            std::string text = parsed.message;
            // The logger's own prefix, "upgrader pid2,tid2,l7: ".
            const size_t prefix = text.find(": ");
            if (text.rfind("upgrader pid", 0) == 0 && prefix != std::string::npos) {
                text.erase(0, prefix + 2);
            }
            while (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            const int level = parsed.priority >= 0 ? parsed.priority & 7 : LOG_LEVEL_INFO;
            lines.push_back({{"level", names[level]}, {"text", text}});
        }
        return lines;
    }

private:
    int fd_ = -1;
};

// The device's files, from the description; an error text when one could
// not be made.
std::string prepare_device(const DeviceDescription &d) {
    for (const char *dir : {"/app/bin", "/app/scripts", "/data", "/config", "/var/ipc", kSocDir}) {
        std::error_code error;
        fs::create_directories(dir, error);
        if (error) {
            return std::string(dir) + ": " + error.message();
        }
    }
    if (!write_text("/tmp/env.conf", d.env_conf())) {
        return "/tmp/env.conf cannot be written";
    }
    std::optional<std::string> version_conf;
    std::string error;
    if (!d.version_conf(version_conf, error)) {
        return error;
    }
    if (version_conf && !write_text(VERSION_FILE_PATH, *version_conf)) {
        return std::string(VERSION_FILE_PATH) + " cannot be written";
    }
    if (d.debug_file && !write_text("/data/debug_file", *d.debug_file)) {
        return "/data/debug_file cannot be written";
    }
    if (d.config_etc && !write_text("/config/etc/saved.conf", "saved=1\n")) {
        return "/config/etc cannot be made";
    }
    for (const auto &[path, text] : d.extra_files) {
        if (!write_text(path, text)) {
            return path + " cannot be written";
        }
    }
    if (d.upgrader_tool_recorder && !write_text(UPGRADER_TOOL_PATH, kRecorderTool, 0755)) {
        return std::string(UPGRADER_TOOL_PATH) + " cannot be written";
    }
    // The program as installed where the description starts it (a path in
    // the device's own folders, as the description check makes sure).
    if (!write_text(d.program, "", 0755)) {
        return d.program + " cannot be written";
    }
    if (!write_text(std::string(kSocDir) + "/hwid", d.hwid + "\n") ||
        !write_text(std::string(kSocDir) + "/mcu_ver", d.mcu_ver + "\n")) {
        return "the SoC entries cannot be written";
    }
    // Block devices of the chip's MTD partitions: the validation only opens them.
    for (int n = 0; n < d.mtd_count(); ++n) {
        if (!write_text("/dev/mtdblock" + std::to_string(n), "")) {
            return "/dev/mtdblock" + std::to_string(n) + " cannot be made";
        }
    }
    return "";
}

// The program's copy of /bin in /tmp, as far as the validation uses it: the
// cat of the environment dump. False when the copy would fail.
bool copy_bins() {
    struct stat st {};
    if (::lstat("/tmp/bin", &st) == 0 && !S_ISDIR(st.st_mode)) {
        return false;
    }
    ::mkdir("/tmp/bin", 0755);
    ::unlink("/tmp/bin/cat");
    return ::symlink("/bin/cat", "/tmp/bin/cat") == 0;
}

std::string script_step(const std::vector<std::string> &steps, size_t run) {
    return steps[std::min(run, steps.size() - 1)];
}

// How the run ends short of writing: the program returns at once with a
// status, the failure report shows a code, or it waits for something that
// never comes.
struct Stop {
    enum Kind { None, NoProgram, Exit, Shows, Waits } kind = None;
    std::string why;
    // Exit: the program's return value; Shows, and Waits of a failure report:
    // the code on the display.
    int code = RUN_FAILED_NO_CODE;

    explicit operator bool() const { return kind != None; }
    static Stop exits(std::string why, int status) { return {Exit, std::move(why), status}; }
    static Stop shows(std::string why, int code) { return {Shows, std::move(why), code}; }
    static Stop waits(std::string why) { return {Waits, std::move(why)}; }
};

// The UI notifier runs its stop script once, before its first message to the
// display (a failure report or the first progress); a script that never ends
// holds the program there.
std::string ui_script_hangs(const DeviceDescription &d, const std::string &message) {
    if (script_step(d.killapps_nofcgi, 0) != "hang") {
        return "";
    }
    return "/app/scripts/killapps_nofcgi.sh never ends at the first message to the display (" + message +
           "): the program waits for it for ever";
}

// How an application stop of the description ends.
StopEnd stop_end(const std::string &step) {
    return step == "fail" ? StopEnd::Failed : step == "hang" ? StopEnd::NeverEnds : StopEnd::Stopped;
}

// The end an outcome names, as the texts below spell it: "exit S" or
// "failure C".
std::string ending(const RunOutcome &outcome) {
    return outcome.kind == RunOutcome::ShowFailure ? "failure " + std::to_string(outcome.code)
                                                   : "exit " + std::to_string(outcome.status);
}

// The stop an outcome of the run makes, `why` in the preflight's words. A
// failure report waits for ever when the UI's stop script holds it.
Stop stop_of(const DeviceDescription &d, const RunOutcome &outcome, std::string why) {
    switch (outcome.kind) {
    case RunOutcome::Exit:
        return Stop::exits(std::move(why), outcome.status);
    case RunOutcome::ShowFailure: {
        const std::string hang = ui_script_hangs(d, "the failure report of " + std::to_string(outcome.code));
        if (!hang.empty()) {
            Stop stop = Stop::waits(why + "; " + hang);
            stop.code = outcome.code;
            return stop;
        }
        return Stop::shows(std::move(why), outcome.code);
    }
    case RunOutcome::Wait:
        return Stop::waits(std::move(why));
    default:
        return {};
    }
}

// Why the program would end before its validation, in the run's order, or
// no stop when it gets there. `facts` gathers what the run learns on the way.
Stop stop_before_validation(const DeviceDescription &d, RunFacts &facts) {
    const std::vector<std::string> args = d.program_args();
    if (d.mode == "none") {
        return {Stop::NoProgram, "start.mode is \"none\": the device starts no program"};
    }
    // The command line and the program path are decided, and the process lock
    // taken, before the program touches anything of the device.
    facts.argc = static_cast<int>(args.size()) + 1;
    facts.argv0 = d.program.c_str();
    RunOutcome outcome = decide(facts);
    if (outcome.reason == RunReason::Usage) {
        return stop_of(d, outcome, "started with more than two arguments: the usage line, " + ending(outcome));
    }
    if (outcome.reason == RunReason::PathRefused) {
        return stop_of(d, outcome,
                       "the program path " + d.program + " is neither /app/bin/upgrader nor /tmp/upgrader_tool" +
                           "...: \"upgrader path error\", " + ending(outcome));
    }
    facts.process_locked = !(identity_rule(d.program.c_str()) == Identity::UpgraderProcess && d.other_upgrader);
    outcome = decide(facts);
    if (outcome.reason == RunReason::LockHeld) {
        return stop_of(
            d, outcome,
            "another upgrader holds the process lock 0xC002: \"lock upgrader_process failed\", " + ending(outcome));
    }
    if (outcome.reason == RunReason::TwoArguments) {
        return stop_of(d, outcome, "started with two arguments: \"arg error please check!\", " + ending(outcome));
    }
    facts.bins_copied = copy_bins();
    if (outcome = decide(facts); outcome.ends()) {
        return stop_of(
            d, outcome,
            "the copy of /bin to /tmp fails (/tmp/bin is not a directory): \"copy_bins failed!\", " + ending(outcome));
    }
    facts.first_stop = stop_end(script_step(d.killapps, 0));
    outcome = decide(facts);
    if (outcome.reason == RunReason::FirstStopFailed) {
        return stop_of(d, outcome, "/app/scripts/killapps.sh fails at the first application stop: " + ending(outcome));
    }
    if (outcome.reason == RunReason::FirstStopHangs) {
        return stop_of(d, outcome,
                       "/app/scripts/killapps.sh never ends at the first application stop: the program waits for it "
                       "for ever");
    }
    // The display of the description always starts.
    facts.ui_ready = true;
    // File mode: the argument must name a file of the device (the image, placed
    // at start.image_path, or another one).
    if (arg_rule(facts.argc) == ArgRule::File) {
        facts.image_file_present =
            (d.mode == "file" && args[0] == d.image_path) || ::access(args[0].c_str(), F_OK) == 0;
        if (outcome = decide(facts); outcome.ends()) {
            return stop_of(d, outcome,
                           "the program's argument " + args[0] + " does not exist on the device: " + ending(outcome));
        }
    }
    return {};
}

// The preflight's model of the kernel's exec of the extracted tool (the
// device just execs it): a script (its interpreter is taken to be there) or
// a 32-bit little-endian ARM ELF program starts; anything else fails with
// ENOEXEC. "" when it starts, else why not.
std::string predicted_exec_failure(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::string(path) + " cannot be opened: " + std::strerror(errno);
    }
    unsigned char head[20] = {};
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got >= 2 && head[0] == '#' && head[1] == '!') {
        return "";
    }
    constexpr unsigned kElfArm = 40;
    if (got >= 20 && std::memcmp(head,
                                 "\x7f"
                                 "ELF",
                                 4) == 0) {
        if (head[4] == 1 && head[5] == 1 && (head[18] | head[19] << 8) == kElfArm) {
            return "";
        }
        return "the embedded upgrader is an ELF program for another machine: its start fails (Exec format error)";
    }
    return "the embedded upgrader is neither a script (#!) nor an ELF program: its start fails (Exec format error)";
}

// The image the program would validate: a private mapping of the image,
// the image area of the shared buffer, or a file of the device. No stop
// when there is one.
struct Image {
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    size_t mapped = 0;
    bool anonymous = false;
    std::string source;
};

Image obtain_image(const DeviceDescription &d, int image_fd, uint64_t image_size, RunFacts &facts, Stop &stop) {
    Image image;
    const std::vector<std::string> args = d.program_args();
    if (args.empty()) {
        // Shared-buffer mode: the image area of the producer's segment, the
        // image followed by the zeros of a fresh segment.
        const size_t area = SHM_IMAGE_SEGMENT_SIZE - SHM_IMAGE_DATA_OFFSET;
        // The producer makes a buffer only for an image its area holds, and
        // can keep the buffer lock only over a buffer it made.
        const bool producer = d.mode == "shared-buffer" && d.producer;
        const bool made = producer && image_size <= area;
        facts.buffer_lock_had = !(made && d.producer_keep_lock);
        facts.buffer_attached = made;
        RunOutcome outcome = decide(facts);
        if (outcome.reason == RunReason::BufferLockHeld) {
            stop = stop_of(d, outcome, "the producer keeps the buffer lock 0xA130: the program waits for it for ever");
            return image;
        }
        if (outcome.reason == RunReason::NoBuffer) {
            stop = stop_of(d, outcome,
                           producer ? "the producer refuses an image of " + std::to_string(image_size) +
                                          " bytes (the image area holds " + std::to_string(area) +
                                          ") and makes no buffer: no buffer to attach, " + ending(outcome)
                                    : "shared-buffer mode without a producer: no buffer to attach, " + ending(outcome));
            return image;
        }
        facts.buffer_state = d.producer_state;
        if (outcome = decide(facts); outcome.ends()) {
            stop = stop_of(d, outcome,
                           "the producer's state marks failure: \"upgrader_state is failed\", " + ending(outcome));
            return image;
        }
        // The preflight's own failures below end its run as a plain return.
        void *addr = ::mmap(nullptr, area, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (addr == MAP_FAILED) {
            stop = Stop::exits("no memory for the image area", EXIT_ENDED);
            return image;
        }
        auto *bytes = static_cast<uint8_t *>(addr);
        image.bytes = bytes;
        image.size = area;
        image.mapped = area;
        image.anonymous = true;
        image.source = "the shared buffer's image area (" + std::to_string(area) + " bytes)";
        for (uint64_t done = 0; done < image_size;) {
            const ssize_t got =
                ::pread(image_fd, bytes + done, static_cast<size_t>(image_size - done), static_cast<off_t>(done));
            if (got <= 0) {
                stop = Stop::exits("the image cannot be read", EXIT_ENDED);
                return image;
            }
            done += static_cast<uint64_t>(got);
        }
        return image;
    }

    const std::string &path = args[0];
    if (d.mode == "file" && path == d.image_path) {
        // The program's own read-only private mapping, of the image.
        void *addr = image_size > 0 && image_size <= SIZE_MAX
                         ? ::mmap(nullptr, static_cast<size_t>(image_size), PROT_READ, MAP_PRIVATE, image_fd, 0)
                         : MAP_FAILED;
        facts.image_file_mapped = addr != MAP_FAILED;
        if (const RunOutcome outcome = decide(facts); outcome.ends()) {
            stop = stop_of(d, outcome,
                           "the image file cannot be mapped (" + std::to_string(image_size) +
                               " bytes): \"memory map failed!\", " + ending(outcome));
            return image;
        }
        image.bytes = static_cast<const uint8_t *>(addr);
        image.size = static_cast<size_t>(image_size);
        image.mapped = image.size;
        image.source = path;
        // The image's place on the device, for what looks at that path.
        write_text(path, "");
        return image;
    }
    // The argument names a file of the device other than the image; it exists.
    MappedImage mapped;
    facts.image_file_mapped = map_image_file(path.c_str(), mapped) == 0;
    if (const RunOutcome outcome = decide(facts); outcome.ends()) {
        stop = stop_of(d, outcome, "the program's argument " + path + " cannot be mapped: " + ending(outcome));
        return image;
    }
    image.bytes = mapped.addr;
    image.size = mapped.size;
    image.mapped = mapped.size;
    image.source = path + " (a file of the device, not the image)";
    return image;
}

// How the program ends: its return value (null when it never returns: a
// restart, or a wait that never ends), the failure code its display shows,
// the wait that never ends, and whether it restarts the device.
ordered_json end_of_run(ordered_json exit_status, ordered_json shows, ordered_json waits, bool restarts) {
    return {{"exit_status", exit_status}, {"shows", shows}, {"waits", waits}, {"restarts", restarts}};
}

ordered_json end_of_stop(const Stop &stop) {
    switch (stop.kind) {
    case Stop::Exit:
        return end_of_run(stop.code, nullptr, nullptr, false);
    case Stop::Shows:
        return end_of_run(EXIT_ENDED, stop.code, nullptr, false);
    case Stop::Waits:
        return end_of_run(nullptr, nullptr, stop.why, false);
    default:
        return nullptr;
    }
}

std::string installed_version(const EnvTable &env, const std::string &key, bool ini_too) {
    int index = -1;
    if (env_table_find(env, key.c_str(), &index) == 0 && index >= 0 && index < ENV_TABLE_ENTRIES) {
        char value[ENV_VALUE_SIZE] = {};
        std::memcpy(value, env.entries[index].value, sizeof value - 1);
        return value;
    }
    char value[100] = {};
    if (ini_too && ini_get_value(VERSION_SECTION, key.c_str(), value, sizeof value, nullptr, VERSION_FILE_PATH) == 1) {
        return value;
    }
    return "";
}

// What the run does with a partition, for its reason.
const char *action_of(PartitionReason reason) {
    switch (reason) {
    case PartitionReason::NotExamined:
    case PartitionReason::NotExaminedAfterUpgrader:
        return "not checked";
    case PartitionReason::Refused:
        return "refused";
    case PartitionReason::WriteForcedByImage:
    case PartitionReason::WriteForcedByPartition:
    case PartitionReason::WriteNotInstalled:
    case PartitionReason::WriteOtherInstalled:
        return "write";
    case PartitionReason::UpgraderExtracted:
        return "extracted";
    case PartitionReason::ConfigBlob:
        return "written";
    case PartitionReason::SkipSameVersion:
    case PartitionReason::UpgraderOwnVersion:
    case PartitionReason::UpgraderExists:
    case PartitionReason::UpgraderNotWritten:
    case PartitionReason::SpecialLeftAlone:
        break;
    }
    return "skip";
}

// What became of each partition of the image, as the validation recorded it.
ordered_json partition_plan(const ValidationResult &v) {
    ordered_json list = ordered_json::array();
    for (uint32_t i = 0; i < v.partition_count; ++i) {
        const PartitionHeader &p = v.headers[i];
        const PartitionOutcome &outcome = v.partitions[i];
        ordered_json j;
        j["index"] = i;
        j["id"] = p.partition_id;
        j["type"] = p.partition_type;
        const std::string version = version_text(p.partition_version);
        j["version"] = version;
        const bool special = p.partition_id > 254;
        j["target"] = !special && p.partition_id < static_cast<uint32_t>(MAX_PARTITIONS)
                          ? ordered_json("/dev/mtd" + std::to_string(p.partition_id))
                      : special && p.partition_type == 1 ? ordered_json(UPGRADER_TOOL_PATH)
                      : special && p.partition_type == 3 ? ordered_json(CONFIG_MODIFY_FILE)
                                                         : ordered_json(nullptr);
        const std::string key = "Mtd" + std::to_string(p.partition_id) + "Version";
        // The version the validation compared; an empty one reads as none.
        std::string installed = outcome.installed;
        std::string reason;
        switch (outcome.reason) {
        case PartitionReason::NotExamined:
            reason = "the validation ended before it";
            break;
        case PartitionReason::NotExaminedAfterUpgrader:
            reason = "the validation ended at the embedded upgrader";
            break;
        case PartitionReason::Refused:
            reason = result_code_name(outcome.refusal);
            break;
        case PartitionReason::WriteForcedByImage:
        case PartitionReason::WriteForcedByPartition:
            // A forced partition's version is never looked up by the device:
            // what is installed is shown for the reader only.
            installed = installed_version(v.env, key, true);
            reason = outcome.reason == PartitionReason::WriteForcedByImage ? "forced by the image's process_type 1"
                                                                           : "forced by the partition's process_type 1";
            if (!installed.empty()) {
                reason += " (installed " + installed + ")";
            }
            break;
        case PartitionReason::WriteNotInstalled:
        case PartitionReason::WriteOtherInstalled:
            reason = installed.empty() ? "no " + key + " installed"
                                       : "installed " + installed + ", the image carries " + version;
            break;
        case PartitionReason::SkipSameVersion:
            reason = "version " + version + " is installed already";
            break;
        case PartitionReason::UpgraderExtracted:
            reason = "to /tmp/upgrader_tool, to take over";
            break;
        case PartitionReason::UpgraderOwnVersion:
            reason = std::string("the running upgrader's own version ") + UPGRADER_VERSION;
            break;
        case PartitionReason::UpgraderExists:
            reason =
                "/tmp/upgrader_tool exists at the validation (the running tool itself, or a path that could "
                "not be removed) and is never replaced";
            break;
        case PartitionReason::UpgraderNotWritten:
            reason = "/tmp/upgrader_tool could not be written (see the device's log)";
            break;
        case PartitionReason::ConfigBlob:
            reason = "to /config/config_modify, during the validation";
            break;
        case PartitionReason::SpecialLeftAlone:
            reason = "a special partition of type " + std::to_string(p.partition_type) + " is left alone";
            break;
        }
        j["action"] = action_of(outcome.reason);
        j["reason"] = reason;
        // The numbers the range check compared: the data's bytes and the
        // dump's range of a flash partition (null without an entry).
        j["size"] = p.partition_size;
        j["range"] = nullptr;
        if (!special) {
            const std::string name = "mtd" + std::to_string(p.partition_id);
            int index = -1;
            if (env_table_find(v.env, name.c_str(), &index) == 0 && index >= 0 && index < ENV_TABLE_ENTRIES) {
                j["range"] = {v.env.entries[index].start_addr, v.env.entries[index].end_addr};
            }
        }
        // Only the flash partitions the validation planned name what is installed.
        j["installed"] = outcome.planned && !special && !installed.empty() ? ordered_json(installed) : nullptr;
        list.push_back(j);
    }
    return list;
}

std::string hex_text(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string errno_text(int error) {
    const char *name = error == EIO ? "EIO" : error == EINVAL ? "EINVAL" : error == ENOSPC ? "ENOSPC" : nullptr;
    return "errno " + std::to_string(error) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

// The writer's partition of `id` as the flash and the dump give it, in
// blocks of 0x20000 bytes.
struct FlashRange {
    bool listed = false;  // the dump has an "mtd<N>" entry
    uint32_t start = 0;
    uint32_t end = 0;
    uint64_t blocks = 0;        // in the dump's range
    bool exists = false;        // the chip has /dev/mtd<N>
    uint64_t mtd_size = 0;      // bytes of /dev/mtd<N>
    std::vector<uint64_t> bad;  // blocks of the range with a bad erase block
    uint64_t past_end = 0;      // blocks of the range past the partition's end
};

FlashRange flash_range(const NandModel &nand, const EnvTable &env, uint32_t id) {
    FlashRange f;
    const std::string name = "mtd" + std::to_string(id);
    int index = -1;
    if (env_table_find(env, name.c_str(), &index) == 0 && index >= 0 && index < ENV_TABLE_ENTRIES) {
        f.listed = true;
        f.start = env.entries[index].start_addr;
        f.end = env.entries[index].end_addr;
        f.blocks = (f.end - f.start) / FLASH_BLOCK_SIZE;
    }
    f.exists = id < nand.partitions().size();
    if (!f.exists) {
        return f;
    }
    const NandModel::Partition &p = nand.partitions()[id];
    f.mtd_size = p.size;
    for (uint64_t b = 0; b < f.blocks; ++b) {
        const uint64_t at = b * FLASH_BLOCK_SIZE;
        if (at + FLASH_BLOCK_SIZE > p.size) {
            ++f.past_end;
            continue;
        }
        for (uint64_t e = at / p.erasesize; e < (at + FLASH_BLOCK_SIZE) / p.erasesize; ++e) {
            if (p.bad.count(static_cast<uint32_t>(e)) != 0) {
                f.bad.push_back(b);
                break;
            }
        }
    }
    return f;
}

// "partition 1 (mtd3): 5 blocks of data, 4 good blocks in its range (bad:
// 1, 3)", and the range against the partition when it reaches past it.
std::string flash_numbers(int index, uint32_t id, uint64_t needed, const FlashRange &f) {
    std::string t = "partition " + std::to_string(index) + " (mtd" + std::to_string(id) +
                    "): " + std::to_string(needed) + " block" + (needed == 1 ? "" : "s") + " of data";
    if (!f.listed) {
        return t + ", no mtd" + std::to_string(id) + " entry in the environment dump";
    }
    if (!f.exists) {
        return t + ", no /dev/mtd" + std::to_string(id) + " on the chip";
    }
    const uint64_t good = f.blocks - f.bad.size() - f.past_end;
    t += ", " + std::to_string(good) + " good block" + (good == 1 ? "" : "s") + " in its range";
    if (!f.bad.empty()) {
        std::string list;
        for (uint64_t b : f.bad) {
            list += (list.empty() ? "" : ", ") + std::to_string(b);
        }
        t += " (bad: " + list + ")";
    }
    if (f.past_end != 0) {
        t += "; its range " + hex_text(f.start) + "-" + hex_text(f.end) + " in /tmp/env.conf holds " +
             std::to_string(f.blocks) + " blocks (" + hex_text(f.end - f.start) + " bytes), /dev/mtd" +
             std::to_string(id) + " " + std::to_string(f.mtd_size / FLASH_BLOCK_SIZE) + " (" + hex_text(f.mtd_size) +
             " bytes)";
    }
    return t;
}

// The writing as the model of the chip saw it: per partition the writer
// was given, the object "flash"; the failed partition's text in `why`.
struct Writing {
    ordered_json flash = ordered_json::array();  // per partition of the image, null when not to be written
    std::string why;
};

Writing writing_of(const NandModel &nand, const ValidationResult &v, std::optional<int> burned) {
    Writing w;
    const std::vector<NandModel::Session> &sessions = nand.sessions();
    // The writer opens each partition it writes once, in order; a failure
    // before the open (no dump entry, data past the image, no device) leaves
    // no session of it.
    size_t failing = SIZE_MAX;
    if (burned && *burned < 0) {
        const bool before_open =
            *burned == UPD_MSG_MTD_ENV_LOSED || *burned == UPD_MSG_PART_CHECKSUM_ERR || *burned == UPD_MSG_MTD_OPEN_ERR;
        failing = before_open ? sessions.size() : sessions.size() - 1;
    }
    size_t k = 0;
    for (uint32_t i = 0; i < v.partition_count; ++i) {
        if (v.write_flags[i] != 1) {
            w.flash.push_back(nullptr);
            continue;
        }
        const PartitionHeader &p = v.headers[i];
        const uint64_t needed = (static_cast<uint64_t>(p.partition_size) + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE;
        const FlashRange f = flash_range(nand, v.env, p.partition_id);
        const NandModel::Session *session = burned && k < sessions.size() && k <= failing ? &sessions[k] : nullptr;
        ordered_json result = nullptr;
        if (burned) {
            result = k < failing ? ordered_json(0) : k == failing ? ordered_json(*burned) : ordered_json(nullptr);
        }
        const uint64_t written = session != nullptr ? static_cast<uint64_t>(session->writes) : 0;
        const uint64_t erased = session != nullptr ? session->erased_bytes / FLASH_BLOCK_SIZE : 0;
        ordered_json bad = ordered_json::array();
        for (uint64_t b : f.bad) {
            bad.push_back(b);
        }
        ordered_json flash;
        flash["blocks_needed"] = needed;
        flash["blocks_in_range"] = f.listed ? ordered_json(f.blocks) : ordered_json(nullptr);
        flash["mtd_blocks"] = f.exists ? ordered_json(f.mtd_size / FLASH_BLOCK_SIZE) : ordered_json(nullptr);
        flash["bad"] = bad;
        flash["good"] = f.listed && f.exists ? ordered_json(f.blocks - f.bad.size() - f.past_end) : ordered_json(0);
        flash["written"] = written;
        flash["erased"] = erased;
        flash["result"] = result;
        flash["outcome"] = result == 0    ? "written"
                           : written != 0 ? "partly written"
                           : erased != 0  ? "erased"
                                          : "untouched";
        w.flash.push_back(flash);
        if (k == failing) {
            std::string t = flash_numbers(static_cast<int>(i), p.partition_id, needed, f);
            if (session != nullptr && session->failed_call == "lseek") {
                t += "; the step over a block, lseek of /dev/mtd" + std::to_string(p.partition_id) + " from " +
                     hex_text(session->failed_at) + " to " + hex_text(static_cast<uint64_t>(session->failed_to)) +
                     (f.exists && static_cast<uint64_t>(session->failed_to) > f.mtd_size ? " (past its end)" : "") +
                     ", fails with " + errno_text(session->failed_errno);
            } else if (session != nullptr && !session->failed_call.empty()) {
                t += "; " + session->failed_call + " at " + hex_text(session->failed_at) + " of /dev/mtd" +
                     std::to_string(p.partition_id) + " fails with " + errno_text(session->failed_errno);
            }
            t += " → " + std::to_string(*burned) + " " + result_code_name(*burned) + ", " + std::to_string(written) +
                 " block" + (written == 1 ? "" : "s") + " written";
            w.why = t;
        }
        ++k;
    }
    return w;
}

// Runs in the sandbox: the device's files, the steps before the
// validation, the validation and the hand-off rule.
ordered_json validate_on_device(const DeviceDescription &d, int image_fd, uint64_t image_size) {
    ordered_json r;
    if (!sandbox::pid_namespace_verified() || !empty_tmpfs("/tmp") || !empty_tmpfs("/config") || !empty_tmpfs("/app")) {
        r["failure"] = "the sandbox is not in place (fresh /tmp, /app and /config, a PID namespace of its own)";
        return r;
    }
    const std::string prepared = prepare_device(d);
    if (!prepared.empty()) {
        r["failure"] = "the device's files cannot be made: " + prepared;
        return r;
    }
    NandModel nand(d);
    PreflightPlatform platform(nand);
    install_platform(&platform);
    LogSink sink;
    log_open(UPGRADER_NAME, LOG_LEVEL_DEBUG);

    const std::vector<std::string> args = d.program_args();
    r["mode"] = args.empty() ? "shared-buffer" : "file";
    ordered_json argv = ordered_json::array({d.program});
    for (const std::string &a : args) {
        argv.push_back(a);
    }
    r["argv"] = argv;

    RunFacts facts;
    Stop stop = stop_before_validation(d, facts);
    Image image;
    if (!stop) {
        image = obtain_image(d, image_fd, image_size, facts, stop);
    }
    r["validated"] = !stop;
    r["stopped_before_validation"] = stop ? ordered_json(stop.why) : ordered_json(nullptr);
    if (stop) {
        // The code the run ends with: its return value or the failure code,
        // null for a return of 0 or a wait.
        const bool coded = (stop.kind == Stop::Exit && stop.code != EXIT_ENDED) || stop.kind == Stop::Shows ||
                           (stop.kind == Stop::Waits && stop.code != RUN_FAILED_NO_CODE);
        r["code"] = coded ? ordered_json(stop.code) : ordered_json(nullptr);
        r["name"] = coded ? ordered_json(result_code_name(stop.code)) : ordered_json(nullptr);
        r["end"] = end_of_stop(stop);
        log_close();
        r["log"] = sink.drain();
        return r;
    }
    r["validated_bytes"] = image.source;

    // The installed upgrader removes a /tmp/upgrader_tool it finds (the link
    // itself, never its target): only a tool this run extracts is started.
    struct stat tool_st {};
    const bool tool_before = ::lstat(UPGRADER_TOOL_PATH, &tool_st) == 0;
    const bool tool_removed = tool_before && identity_rule(d.program.c_str()) == Identity::UpgraderProcess &&
                              ::unlink(UPGRADER_TOOL_PATH) == 0;
    const ValidationResult validation = rom_validate(image.bytes, image.size);
    const int rc = validation.code;

    r["code"] = rc;
    r["name"] = result_code_name(rc);
    facts.validation = rc;
    const bool accepted = !decide(facts).ends();
    r["accepted"] = accepted;
    // The header as the validation read it: a refusal before its copy
    // (-100) leaves it cleared, and then no partition is named.
    r["rom_version"] = version_text(validation.header.rom_version);
    r["partitions"] = partition_plan(validation);
    const std::string installed_rom = installed_version(validation.env, "RomVersion", false);
    r["installed_rom_version"] = installed_rom.empty() ? ordered_json(nullptr) : ordered_json(installed_rom);
    r["same_version"] = rc == UPD_MSG_ROM_VERSION_SAME;
    r["files"] = {{"upgrader_tool", ::access(UPGRADER_TOOL_PATH, F_OK) == 0},
                  {"upgrader_tool_before", tool_before},
                  {"upgrader_tool_removed", tool_removed},
                  {"config_modify", ::access(CONFIG_MODIFY_FILE, F_OK) == 0}};

    // The second application stop and the hand-off rule of the run, then the
    // first message to the display (a failure report, or the progress).
    ordered_json handoff = nullptr;
    ordered_json after = nullptr;
    ordered_json end = nullptr;
    ordered_json writing = nullptr;
    if (accepted) {
        facts.second_stop = stop_end(script_step(d.killapps, 1));
        RunOutcome outcome = decide(facts);
        const std::string tool_version = version_text(g_upgrader_tool_version);
        std::string why;
        if (outcome.reason == RunReason::SecondStopFailed) {
            why = "/app/scripts/killapps.sh fails at the second application stop: " + ending(outcome);
        } else if (outcome.reason == RunReason::SecondStopHangs) {
            why =
                "/app/scripts/killapps.sh never ends at the second application stop: the program waits for it for "
                "ever";
        } else {
            // Only the tool this run extracted is started; a start that fails
            // is a failure, and the partitions after the tool were never marked.
            if (handoff_due(rc, d.program.c_str(), tool_version.c_str())) {
                why = predicted_exec_failure(UPGRADER_TOOL_PATH);
                facts.handoff = why.empty() ? UPGRADER_TOOL_STARTED : UPGRADER_TOOL_START_FAILED;
            } else {
                facts.handoff = UPGRADER_TOOL_NOT_STARTED;
            }
            outcome = decide(facts);
            if (outcome.reason == RunReason::ToolStartFailed) {
                why += ": " + ending(outcome);
            }
        }
        if (outcome.kind == RunOutcome::HandOff) {
            ordered_json tool_argv = ordered_json::array({UPGRADER_TOOL_PATH});
            if (!args.empty()) {
                tool_argv.push_back(args[0]);
            }
            handoff = {
                {"tool", UPGRADER_TOOL_PATH}, {"tool_version", tool_version}, {"extracted", true}, {"argv", tool_argv}};
            end = end_of_run(outcome.status, nullptr, nullptr, false);
        } else if (outcome.ends()) {
            const Stop stop = stop_of(d, outcome, why);
            after = stop.why;
            end = end_of_stop(stop);
        } else {
            // The same version or the writing: the first progress on the display.
            const std::string hang =
                ui_script_hangs(d, outcome.kind == RunOutcome::SameVersion ? "progress 16" : "progress 30");
            if (!hang.empty()) {
                after = hang;
                end = end_of_run(nullptr, nullptr, hang, false);
            } else if (outcome.kind == RunOutcome::Write) {
                // The device's own writer on the described chip.
                r["log"] = sink.drain();
                ProgressRecorder progress;
                facts.burned = burn_partitions(image.bytes, image.size, validation.env,
                                               static_cast<int>(validation.header.partition_num), validation.headers,
                                               validation.write_flags, progress);
                writing = {{"result", *facts.burned},
                           {"name", result_code_name(*facts.burned)},
                           {"progress", progress.last},
                           {"log", sink.drain()}};
                outcome = decide(facts);
                if (outcome.ends()) {
                    const Writing w = writing_of(nand, validation, facts.burned);
                    const Stop stop = stop_of(d, outcome, w.why + "; " + ending(outcome));
                    after = stop.why;
                    end = end_of_stop(stop);
                } else {
                    end = end_of_run(nullptr, nullptr, nullptr, true);
                }
            } else {
                end = end_of_run(nullptr, nullptr, nullptr, true);
            }
        }
    } else {
        const RunOutcome outcome = decide(facts);
        const std::string hang = ui_script_hangs(d, "the failure report of " + std::to_string(outcome.code));
        end = hang.empty() ? end_of_run(outcome.status, outcome.code, nullptr, false)
                           : end_of_run(nullptr, nullptr, hang, false);
    }
    r["handoff"] = handoff;
    r["stopped_after_validation"] = after;
    r["end"] = end;
    r["writing"] = writing;
    const Writing w =
        writing_of(nand, validation, writing.is_null() ? std::nullopt : std::optional<int>(*facts.burned));
    for (size_t i = 0; i < r["partitions"].size() && i < w.flash.size(); ++i) {
        r["partitions"][i]["flash"] = w.flash[i];
    }
    log_close();
    if (writing.is_null()) {
        r["log"] = sink.drain();
    }
    if (image.anonymous || image.source == d.image_path) {
        ::munmap(const_cast<uint8_t *>(image.bytes), image.mapped);
    }
    install_platform(nullptr);
    return r;
}

bool write_all(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// The child: enters the sandbox and reports through `out`. Never returns.
[[noreturn]] void preflight_child(const DeviceDescription &d, int image_fd, uint64_t image_size, int out) {
    // The device's shell commands print nothing here.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
    sandbox::Options options;  // nothing of the host bound
    options.hostname = "device";
    std::string error;
    ordered_json r;
    if (sandbox::enter(options, error) != 0) {
        r["failure"] = "no sandbox: " + error;
    } else {
        r = validate_on_device(d, image_fd, image_size);
    }
    const bool sent = write_all(out, r.dump() + "\n");
    ::_exit(sent ? 0 : PREFLIGHT_FAILED);
}

}  // namespace

ordered_json run_preflight(const DeviceDescription &device, const std::string &image_name, int image_fd,
                           uint64_t image_size, std::chrono::seconds timeout) {
    ordered_json failure;
    failure["image"] = image_name;
    failure["device"] = device.path;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        failure["failure"] = std::string("pipe: ") + std::strerror(errno);
        return failure;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        failure["failure"] = std::string("fork: ") + std::strerror(errno);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return failure;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        preflight_child(device, image_fd, image_size, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipe_fds[0]);
    if (timed_out) {
        // The child's end takes its sandbox, and all in it, along.
        ::kill(child, SIGKILL);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (timed_out) {
        failure["failure"] = "no result within " + std::to_string(timeout.count()) + " s";
        return failure;
    }
    ordered_json r = ordered_json::parse(text, nullptr, false);
    if (r.is_discarded() || !r.is_object()) {
        failure["failure"] = "the sandboxed validation ended without a result (status " + std::to_string(status) + ")";
        return failure;
    }
    ordered_json out;
    out["image"] = image_name;
    out["device"] = device.path;
    for (auto &[key, value] : r.items()) {
        out[key] = value;
    }
    return out;
}

int preflight_status(const ordered_json &r) {
    if (r.contains("failure")) {
        return PREFLIGHT_FAILED;
    }
    if (!r.value("validated", false) || !r.value("accepted", false) || !r["stopped_after_validation"].is_null()) {
        return PREFLIGHT_REFUSED;
    }
    return 0;
}

std::string preflight_text(const ordered_json &r, bool log) {
    std::string t;
    const std::string image = r.value("image", "");
    if (r.contains("failure")) {
        return image + ": preflight failed: " + r["failure"].get<std::string>() + "\n";
    }
    if (log) {
        // The validation's lines, then the writer's.
        ordered_json lines = r.value("log", ordered_json::array());
        const ordered_json writing = r.value("writing", ordered_json(nullptr));
        if (writing.is_object() && writing.contains("log")) {
            for (const auto &line : writing["log"]) {
                lines.push_back(line);
            }
        }
        for (const auto &line : lines) {
            // A logged text may hold line breaks of its own: one output line each.
            const std::string level = line["level"].get<std::string>();
            const std::string &text = line["text"].get_ref<const std::string &>();
            size_t at = text.find_first_not_of('\n');
            do {
                const size_t end = std::min(text.find('\n', at == std::string::npos ? text.size() : at), text.size());
                const size_t from = std::min(at, text.size());
                t += "device log: " + level + ": " + text.substr(from, end - from) + "\n";
                at = end + 1;
            } while (at < text.size());
        }
    }
    std::string argv;
    for (const auto &a : r["argv"]) {
        argv += (argv.empty() ? "" : " ") + a.get<std::string>();
    }
    t +=
        image + " on " + r["device"].get<std::string>() + ": " + r["mode"].get<std::string>() + " mode, " + argv + "\n";
    if (!r["validated"].get<bool>()) {
        t += "before the validation: " + r["stopped_before_validation"].get<std::string>() + "\n";
        t += "verdict: not validated\n";
        return t;
    }
    const ordered_json &end = r["end"];
    for (const auto &p : r["partitions"]) {
        const uint32_t id = p["id"].get<uint32_t>();
        t += "  " + partition_label(p["index"].get<int>(), id, p["type"].get<uint32_t>()) + ", version " +
             p["version"].get<std::string>() + ": " + p["action"].get<std::string>() + ": " +
             p["reason"].get<std::string>();
        if (p["action"] == "refused" &&
            (p["reason"] == "UPD_MSG_MTD_ADDR_ERR" || p["reason"] == "UPD_MSG_MTD_ENV_LOSED")) {
            const ordered_json &range = p["range"];
            t += " (" + std::to_string(p["size"].get<uint64_t>()) + " bytes of data, ";
            if (range.is_null()) {
                t += "no mtd" + std::to_string(id) + " entry in /tmp/env.conf)";
            } else {
                const uint64_t start = range[0].get<uint64_t>();
                const uint64_t end = range[1].get<uint64_t>();
                t += "its range " + hex_text(start) + "-" + hex_text(end) + " in /tmp/env.conf holds " +
                     (end > start ? std::to_string(end - start) + " bytes)" : "none)");
            }
        }
        const ordered_json flash = p.value("flash", ordered_json(nullptr));
        if (flash.is_object()) {
            const uint64_t needed = flash["blocks_needed"].get<uint64_t>();
            t += "; " + count_of(needed, "block", "blocks") + " of data";
            if (flash["blocks_in_range"].is_null()) {
                t += ", no range in the environment dump";
            } else {
                std::string bad;
                for (const auto &b : flash["bad"]) {
                    bad += (bad.empty() ? "" : ", ") + std::to_string(b.get<uint64_t>());
                }
                t += ", " + std::to_string(flash["good"].get<uint64_t>()) + " good of " +
                     std::to_string(flash["blocks_in_range"].get<uint64_t>()) + " blocks in its range" +
                     (bad.empty() ? "" : " (bad: " + bad + ")");
            }
            if (!flash["result"].is_null()) {
                const std::string outcome = flash["outcome"].get<std::string>();
                t += ": " + (outcome == "written" ? std::string() : outcome + ", ") +
                     std::to_string(flash["written"].get<uint64_t>()) + " written, " +
                     std::to_string(flash["erased"].get<uint64_t>()) + " erased";
            }
        }
        t += "\n";
    }
    const int code = r["code"].get<int>();
    t += "verdict: " + r["name"].get<std::string>() + " (" + std::to_string(code) + ")";
    if (code == UPD_MSG_ROM_VERSION_SAME) {
        t += ": version " + r["rom_version"].get<std::string>() + " is installed already";
    }
    t += "\n";
    const ordered_json writing = r.value("writing", ordered_json(nullptr));
    const bool write_failed = writing.is_object() && writing["result"].get<int>() < 0;
    if (writing.is_object()) {
        t += "writing: " + writing["name"].get<std::string>() + " (" + std::to_string(writing["result"].get<int>()) +
             ")\n";
    }
    const ordered_json &handoff = r["handoff"];
    if (!handoff.is_null()) {
        std::string tool_argv;
        for (const auto &a : handoff["argv"]) {
            tool_argv += (tool_argv.empty() ? "" : " ") + a.get<std::string>();
        }
        t += "hand-off: " + tool_argv + " (version " + handoff["tool_version"].get<std::string>() +
             ", extracted from the image) takes over\n";
    } else {
        t += "hand-off: none\n";
    }
    if (r["files"]["upgrader_tool_removed"].get<bool>()) {
        t += "/tmp/upgrader_tool, on the device before the run, is removed before the validation and never started\n";
    }
    std::string then;
    if (!end["waits"].is_null()) {
        then = "writes nothing and gets no further: " + end["waits"].get<std::string>();
    } else if (write_failed) {
        then = "fails in the writing: " + r["stopped_after_validation"].get<std::string>() + " on the display";
    } else if (!r["stopped_after_validation"].is_null()) {
        then = "stops after the validation: " + r["stopped_after_validation"].get<std::string>();
    } else if (!r["accepted"].get<bool>()) {
        then = "shows " + std::to_string(code) + " on the display with a count-down and writes nothing";
    } else if (!handoff.is_null()) {
        then = "writes nothing itself: the started tool does the upgrade";
    } else if (code == UPD_MSG_ROM_VERSION_SAME) {
        then = "writes nothing, counts the display up to 100, removes /config/etc/ and restarts";
    } else {
        std::string written;
        for (const auto &p : r["partitions"]) {
            if (p["action"] == "write") {
                written += (written.empty() ? "" : ", ") + p["target"].get<std::string>();
            }
        }
        then = (written.empty() ? std::string("writes no flash partition") : "writes " + written) +
               ", removes /config/etc/ and restarts";
    }
    t += "the device " + then + "\n";
    return t;
}

}  // namespace romtool
