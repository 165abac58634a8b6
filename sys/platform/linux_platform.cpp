#include "sys/platform/platform.h"

#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <unistd.h>

const char *LinuxPlatform::soc_entry_dir() const { return "/proc/misc_ak0"; }

const char *LinuxPlatform::soc_device_path() const { return "/dev/akmisc"; }

int LinuxPlatform::soc_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

void LinuxPlatform::sync() { ::sync(); }

int LinuxPlatform::reboot(int command) { return ::reboot(command); }

namespace {

LinuxPlatform g_linux_platform;
Platform *g_installed_platform = nullptr;

}  // namespace

Platform &current_platform() { return g_installed_platform != nullptr ? *g_installed_platform : g_linux_platform; }

void install_platform(Platform *platform) { g_installed_platform = platform; }
