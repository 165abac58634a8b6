// The described device's files in the preflight's sandbox: the files the
// description gives, the SoC platform over the model of its chip, and the
// device's log lines caught at the sandbox's own /dev/log.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>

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

// The receiver of the device's log lines at the sandbox's own /dev/log,
// drained once the validation is done (its queue holds far more lines than
// one validation logs).
class LogSink {
public:
    LogSink();
    ~LogSink();
    LogSink(const LogSink &) = delete;
    LogSink &operator=(const LogSink &) = delete;

    // The lines received so far, each {"level", "text"}.
    nlohmann::ordered_json drain() const;

private:
    int fd_ = -1;
};

// The device's files, from the description; an error text when one could
// not be made.
std::string prepare_device(const DeviceDescription &d);

// The program's copy of /bin in /tmp, as far as the validation uses it: the
// cat of the environment dump. False when the copy would fail.
bool copy_bins();

}  // namespace romtool::preflight_detail
