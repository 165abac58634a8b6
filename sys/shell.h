// The shell runner and the device controls: commands with a time-out and
// retries, the success test of a shell status, the watchdog time, the
// application stop, a command's first output line, the backlight-off reboot
// and two small file routines.
#pragma once

// Runs `cmd` with /bin/sh, polling once a second; a run still going after
// `timeout_s` polls is killed and retried, max(retries, 0) + 1 runs in all.
// The command's exit code (0..255), or -1 (null command, signal, time-out,
// fork or wait failure).
int system_ex(const char *cmd, int timeout_s, int retries);

// True when a status returned by system() means success: not negative,
// exit code 0, no signal.
bool system_status_ok(int status);

// Writes the watchdog time through the SoC driver's entry; always 0.
int CloseWatchDog(int value);

// Runs /app/scripts/killapps.sh; 0, or -1 after "killapps failed!\n".
int kill_apps();

// Reads the first output line of `cmd` into `buf` (at least 256 bytes), its
// trailing newline removed. 0, or -1 after its own error line.
constexpr int POPEN_LINE_SIZE = 256;
int popen_read_line(const char *cmd, char *buf);

// Backlight off, sync, reboot; returns only when the reboot request returns.
void reboot_device();

// 1 when the path exists (a symbolic link counts by its target), else 0.
int file_exists(const char *path);

// Leaves the factory-reset marker files; always 0.
int config_to_factory();
