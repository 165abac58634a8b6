#include "tools/romtool/preflight_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "env/env_table.h"
#include "image/upgrader_tool.h"
#include "log/logger.h"
#include "tools/sandbox/sandbox.h"

namespace romtool::preflight_detail {

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr uint32_t kTmpfsMagic = 0x01021994;
// The recording /tmp/upgrader_tool of the simulated device ("recorder").
constexpr const char *kRecorderTool = "#!/bin/sh\n# Stand-in for a handed-off upgrader: records how it was started.\n";

}  // namespace

bool write_text(const std::string &path, const std::string &text, mode_t mode) {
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

LogSink::LogSink() {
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
    if (fd_ >= 0 && ::pipe2(stop_fds_, O_CLOEXEC) == 0) {
        receiver_ = std::thread([this] { run(); });
    }
}

LogSink::~LogSink() {
    if (receiver_.joinable()) {
        const char stop = 0;
        while (::write(stop_fds_[1], &stop, 1) < 0 && errno == EINTR) {}
        receiver_.join();
    }
    for (const int fd : {stop_fds_[0], stop_fds_[1], fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void LogSink::receive_queued() {
    std::vector<char> buffer(1 << 16);
    while (fd_ >= 0) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        received_.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
}

void LogSink::run() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents != 0) {
            const std::lock_guard<std::mutex> hold(lock_);
            receive_queued();
        }
    }
}

ordered_json LogSink::drain() {
    static const char *const names[] = {"emerg", "alert", "crit", "error", "warning", "notice", "info", "debug"};
    std::vector<std::string> datagrams;
    {
        // What was sent before this call is either queued or already taken.
        const std::lock_guard<std::mutex> hold(lock_);
        receive_queued();
        datagrams.swap(received_);
    }
    ordered_json lines = ordered_json::array();
    for (const std::string &datagram : datagrams) {
        const auto parsed = sandbox::parse_syslog(datagram);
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
    for (const auto &[name, data] : d.release_keys) {
        const std::string key = std::string(RELEASE_KEYS_DIR) + "/" + name;
        if (!write_text(key, data)) {
            return key + " cannot be written";
        }
    }
    if (d.upgrader_tool == DeviceDescription::ToolBefore::Recorder &&
        !write_text(UPGRADER_TOOL_PATH, kRecorderTool, 0755)) {
        return std::string(UPGRADER_TOOL_PATH) + " cannot be written";
    }
    if (d.upgrader_tool == DeviceDescription::ToolBefore::Directory && ::mkdir(UPGRADER_TOOL_PATH, 0755) != 0) {
        return std::string(UPGRADER_TOOL_PATH) + " cannot be made a folder";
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
// cat of the environment dump. As on the device, whatever a description
// leaves at /tmp/bin is removed first (a file is all it can leave there).
// False when the copy would fail.
bool copy_bins() {
    struct stat st {};
    if (::lstat("/tmp/bin", &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink("/tmp/bin") != 0) {
        return false;
    }
    ::mkdir("/tmp/bin", 0755);
    ::unlink("/tmp/bin/cat");
    return ::symlink("/bin/cat", "/tmp/bin/cat") == 0;
}

}  // namespace romtool::preflight_detail
