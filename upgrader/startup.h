// The program's entry: start-up, the argument and identity rules, the image
// file of file mode, the tear-down and the signal handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/upgrader_tool.h"

constexpr const char *UPGRADER_NAME = "upgrader";
constexpr const char *UPGRADER_INSTALLED_PATH = "/app/bin/upgrader";

// Exit statuses of main besides 0.
constexpr int EXIT_USAGE = -200;
constexpr int EXIT_COPY_BINS_FAILED = -189;
constexpr int EXIT_ARG_ERROR = -1;

// What the argument count selects (argc counts the program name).
enum class ArgRule {
    Usage,         // more than two arguments: usage line, tear-down, -200
    SharedBuffer,  // no argument
    File,          // one argument: the image path
    ArgError,      // argc 0 or two arguments: "arg error please check!", -1
};
ArgRule arg_rule(int argc);

// What the program's own path selects.
enum class Identity {
    None,                 // "upgrader path error", exit 0
    UpgraderProcess,      // exactly /app/bin/upgrader
    UpgraderToolProcess,  // begins with /tmp/upgrader_tool
};
Identity identity_rule(const char *argv0);
// The named lock of an identity (SEM_KEY_UPGRADER_PROCESS,
// SEM_KEY_UPGRADER_TOOL_PROCESS), -1 for none.
int identity_lock_key(Identity identity);

// The image file of file mode while it is mapped.
struct MappedImage {
    int fd = -1;
    const uint8_t *addr = nullptr;
    size_t size = 0;
};

// Opens the file for reading, measures it and maps it read-only and private:
// the run only reads the image, which may lie on read-only media. 0 on
// success, -1 after logging the failure (the run then reports code 0).
int map_image_file(const char *path, MappedImage &image);
// Unmaps the mapping when there is one, then closes the file when open.
void unmap_image_file(MappedImage &image);

// The tear-down of the early exits that ask for it.
void tear_down();

// Installs catch_signal for SIGINT, SIGILL, SIGHUP, SIGQUIT, SIGABRT, SIGBUS.
void install_signal_handlers();
// Logs the signal's line at error level and ends the process with status 0.
[[noreturn]] void catch_signal(int signo);

// The whole program; main only calls this.
int upgrader_main(int argc, char **argv);
