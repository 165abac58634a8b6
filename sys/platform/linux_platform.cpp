/*
 * Carries out platform requests as plain Linux system calls and keeps the pointer that decides
 * which platform answers. Callers get the static LinuxPlatform until another object is installed.
 * The base class's flash methods all end in one refusing helper, while LinuxPlatform hands each
 * request to the kernel and returns its result unchanged, errno included.
 */
#include "sys/platform/platform.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>

const char *LinuxPlatform::soc_entry_dir() const { return "/proc/misc_ak0"; }

const char *LinuxPlatform::soc_device_path() const { return "/dev/akmisc"; }

int LinuxPlatform::soc_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

// The leading :: selects the C library's function; without it the method would call itself without
// end.
void LinuxPlatform::sync() { ::sync(); }

int LinuxPlatform::reboot(int command) { return ::reboot(command); }

namespace {

// Sets errno as a failed system call would, so callers can treat a refusal like any other error.
int refuse_mtd() {
    errno = ENODEV;
    return -1;
}

}  // namespace

int Platform::mtd_open(const char *, int) { return refuse_mtd(); }

int Platform::mtd_get_bad_block(int, int64_t) { return refuse_mtd(); }

int Platform::mtd_get_info(int, mtd_info_user *) { return refuse_mtd(); }

int Platform::mtd_erase(int, const erase_info_user *) { return refuse_mtd(); }

ssize_t Platform::mtd_write(int, const void *, size_t) { return refuse_mtd(); }

int64_t Platform::mtd_lseek(int, int64_t, int) { return refuse_mtd(); }

int Platform::mtd_close(int) { return refuse_mtd(); }

int LinuxPlatform::mtd_open(const char *path, int flags) { return ::open(path, flags); }

int LinuxPlatform::mtd_get_bad_block(int fd, int64_t offset) {
    // The request takes a pointer to a 64-bit offset, so the value needs a variable of exactly
    // that type.
    loff_t request_offset = offset;
    return ::ioctl(fd, MEMGETBADBLOCK, &request_offset);
}

int LinuxPlatform::mtd_get_info(int fd, mtd_info_user *info) { return ::ioctl(fd, MEMGETINFO, info); }

int LinuxPlatform::mtd_erase(int fd, const erase_info_user *erase) {
    // The request takes a non-const pointer but only reads the record.
    erase_info_user request = *erase;
    return ::ioctl(fd, MEMERASE, &request);
}

ssize_t LinuxPlatform::mtd_write(int fd, const void *data, size_t count) { return ::write(fd, data, count); }

int64_t LinuxPlatform::mtd_lseek(int fd, int64_t offset, int whence) { return ::lseek64(fd, offset, whence); }

int LinuxPlatform::mtd_close(int fd) { return ::close(fd); }

namespace {

LinuxPlatform g_linux_platform;
// Not owned: an installed object must outlive its use or be taken out first.
Platform *g_installed_platform = nullptr;

}  // namespace

Platform &current_platform() { return g_installed_platform != nullptr ? *g_installed_platform : g_linux_platform; }

void install_platform(Platform *platform) { g_installed_platform = platform; }
