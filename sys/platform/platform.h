// The narrow interface to what these machines lack: the SoC driver's entries
// and requests, sync, reboot, and (for the flash writer) the MTD requests.
//
// The program calls current_platform(); LinuxPlatform is the real one. Tests
// install a fake with install_platform() to observe requests and inject faults.
#pragma once

#include <cstdint>

class Platform {
public:
    virtual ~Platform() = default;

    // Directory of the SoC driver's proc entries (hwid, mcu_ver, watchdog_time).
    virtual const char *soc_entry_dir() const = 0;
    // The SoC driver's misc device (backlight request).
    virtual const char *soc_device_path() const = 0;
    // ioctl on a descriptor of the SoC driver's device; the result of ::ioctl.
    virtual int soc_ioctl(int fd, unsigned long request, void *arg) = 0;

    virtual void sync() = 0;
    // reboot(2) with the given command; returns only when the request returns.
    virtual int reboot(int command) = 0;
};

// The real Linux calls and paths.
class LinuxPlatform : public Platform {
public:
    const char *soc_entry_dir() const override;
    const char *soc_device_path() const override;
    int soc_ioctl(int fd, unsigned long request, void *arg) override;
    void sync() override;
    int reboot(int command) override;
};

// The platform in force: LinuxPlatform unless a test installed another.
Platform &current_platform();
// Installs `platform` (not owned); nullptr restores the real one.
void install_platform(Platform *platform);
