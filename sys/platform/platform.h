// The narrow interface to what these machines lack: the SoC driver's entries
// and requests, sync, reboot, and (for the flash writer) the MTD requests.
//
// The program calls current_platform(); LinuxPlatform is the real one. Tests
// install a fake with install_platform() to observe requests and inject faults.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct mtd_info_user;
struct erase_info_user;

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

    // The MTD character device, one call per request, each with the result
    // of the system call it stands for and errno set on failure. The defaults
    // refuse every request (-1, ENODEV), so a fake that does not model flash
    // can never reach a real device.
    virtual int mtd_open(const char *path, int flags);
    // ioctl MEMGETBADBLOCK at the 64-bit offset: 1 bad, 0 good, -1 failure.
    virtual int mtd_get_bad_block(int fd, int64_t offset);
    // ioctl MEMGETINFO.
    virtual int mtd_get_info(int fd, mtd_info_user *info);
    // ioctl MEMERASE.
    virtual int mtd_erase(int fd, const erase_info_user *erase);
    virtual ssize_t mtd_write(int fd, const void *data, size_t count);
    // lseek with a 64-bit offset on every target.
    virtual int64_t mtd_lseek(int fd, int64_t offset, int whence);
    virtual int mtd_close(int fd);
};

// The real Linux calls and paths.
class LinuxPlatform : public Platform {
public:
    const char *soc_entry_dir() const override;
    const char *soc_device_path() const override;
    int soc_ioctl(int fd, unsigned long request, void *arg) override;
    void sync() override;
    int reboot(int command) override;
    int mtd_open(const char *path, int flags) override;
    int mtd_get_bad_block(int fd, int64_t offset) override;
    int mtd_get_info(int fd, mtd_info_user *info) override;
    int mtd_erase(int fd, const erase_info_user *erase) override;
    ssize_t mtd_write(int fd, const void *data, size_t count) override;
    int64_t mtd_lseek(int fd, int64_t offset, int whence) override;
    int mtd_close(int fd) override;
};

// The platform in force: LinuxPlatform unless a test installed another.
Platform &current_platform();
// Installs `platform` (not owned); nullptr restores the real one.
void install_platform(Platform *platform);
