// The described device's files in the preflight's sandbox: the files the
// description gives, the SoC platform over the model of its chip, and the
// device's log lines caught at the sandbox's own /dev/log.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/platform/platform.h"
#include "tools/romtool/device.h"
#include "tools/romtool/nand_model.h"

namespace romtool::preflight_detail {

// Where the SoC driver's entries are stood in for, inside the sandbox.
constexpr const char *kSocDir = "/run/romtool-preflight/misc_ak0";

// The SoC entries of the description and its chip's MTD partitions;
// nothing here reaches hardware.
class PreflightPlatform : public NandPlatform {
public:
    explicit PreflightPlatform(NandModel &nand) : NandPlatform(nand) {}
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
};

// Writes `text` to `path` (its folders made first), never through a link.
bool write_text(const std::string &path, const std::string &text, mode_t mode = 0644);

// Whether `path` is an empty tmpfs: the sandbox's fresh mount.
bool empty_tmpfs(const char *path);

// The receiver of the device's log lines at the sandbox's own /dev/log. A
// thread of its own empties the socket while the run goes on: the device's
// logger waits when the queue is full, and a run on a chip of many bad blocks
// logs more lines than the queue holds.
class LogSink {
public:
    LogSink();
    ~LogSink();
    LogSink(const LogSink &) = delete;
    LogSink &operator=(const LogSink &) = delete;

    // The lines received since the last drain, each {"level", "text"}.
    nlohmann::ordered_json drain();

private:
    // Moves what the socket holds to received_; called with lock_ held.
    void receive_queued();
    void run();

    int fd_ = -1;
    int stop_fds_[2] = {-1, -1};
    std::mutex lock_;
    std::vector<std::string> received_;
    std::thread receiver_;
};

// The device's files, from the description; an error text when one could
// not be made.
std::string prepare_device(const DeviceDescription &d);

// The program's copy of /bin in /tmp, as far as the validation uses it: the
// cat of the environment dump. False when the copy would fail.
bool copy_bins();

}  // namespace romtool::preflight_detail
