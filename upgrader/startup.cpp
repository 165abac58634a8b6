// The program's entry: start-up, the argument and identity rules, the image
// file of file mode, the tear-down and the signal handler.
#include "upgrader/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "image/rom_format.h"
#include "log/logger.h"
#include "log/signal_safe_text.h"

// A 32-bit build must see the true size of a large image file rather than
// have fstat refuse it; the target defines this for the whole file.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

constexpr size_t kToolPathPrefixLength = 18;
static_assert(sizeof("/tmp/upgrader_tool") - 1 == kToolPathPrefixLength);

constexpr int kLogThreshold = 7;

}  // namespace

ArgRule arg_rule(int argc) {
    if (argc > 3)
        return ArgRule::Usage;
    if (argc == 1)
        return ArgRule::SharedBuffer;
    if (argc == 2)
        return ArgRule::File;
    return ArgRule::ArgError;
}

Identity identity_rule(const char *argv0) {
    if (argv0 == nullptr)
        return Identity::None;
    if (std::strcmp(argv0, UPGRADER_INSTALLED_PATH) == 0)
        return Identity::UpgraderProcess;
    // A started tool may carry a suffix; only the prefix is compared.
    if (std::strncmp(argv0, UPGRADER_TOOL_PATH, kToolPathPrefixLength) == 0)
        return Identity::UpgraderToolProcess;
    return Identity::None;
}

int identity_lock_key(Identity identity) {
    switch (identity) {
    case Identity::UpgraderProcess:
        return 0xC002;
    case Identity::UpgraderToolProcess:
        return 0xC003;
    case Identity::None:
        break;
    }
    return -1;
}

int map_image_file(const char *path, MappedImage &image) {
    image = MappedImage{};
    if (path == nullptr)
        path = "";

    // Close-on-exec: the shell commands run later must not inherit the image.
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        log_error("%s File open failed!\n", path);
        return -1;
    }

    struct stat st {};
    const bool sized =
        fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uintmax_t>(st.st_size) <= static_cast<uintmax_t>(SIZE_MAX);
    void *addr = MAP_FAILED;
    if (sized) {
        // Private copy-on-write: decrypting in place must never reach the file.
        addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    }
    if (addr == MAP_FAILED) {
        log_error("memory map failed!\n");
        close(fd);
        return -1;
    }

    image.fd = fd;
    image.addr = static_cast<uint8_t *>(addr);
    image.size = static_cast<size_t>(st.st_size);
    log_debug("start:%x \n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(addr)));
    return 0;
}

void unmap_image_file(MappedImage &image) {
    if (image.addr != nullptr)
        munmap(image.addr, image.size);
    if (image.fd >= 0)
        close(image.fd);
    image = MappedImage{};
}

void tear_down() {
    // The IPC unregistration and the UI notifier's destruction join here
    // once those libraries are part of the program.
    log_close();
}

namespace {

const char *signal_label(int signo) {
    switch (signo) {
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    default:
        return nullptr;
    }
}

}  // namespace

void catch_signal(int signo) {
    const pid_t tid = gettid();
    // The interrupted code may hold the logger's or syslog's state, so the
    // line is built here without stdio and sent by the signal-safe writer.
    char text[96];
    SignalSafeText line(text, static_cast<int>(sizeof text));
    line.put_text("Catch a signal ");
    if (const char *label = signal_label(signo)) {
        line.put_text(label);
    } else {
        line.put_int(signo);
    }
    line.put_text(", thread id ");
    line.put_int(tid);
    line.put_char('.');
    log_write_signal_safe(LOG_LEVEL_ERROR, text);
    _exit(0);
}

void install_signal_handlers() {
    static constexpr int kCaught[] = {SIGINT, SIGILL, SIGHUP, SIGQUIT, SIGABRT, SIGBUS};
    for (int signo : kCaught)
        signal(signo, catch_signal);
}

namespace {

// File mode until the full upgrade run exists: the rules, then the image is
// mapped, dumped and released. upgrade_run takes this function's place.
int run_file_dump(int argc, char **argv) {
    switch (arg_rule(argc)) {
    case ArgRule::Usage:
        log_info("\nusage: %s  or  %s rom_file\n", argv[0], argv[0]);
        tear_down();
        return EXIT_USAGE;
    case ArgRule::ArgError:
        log_info("arg error please check!");
        return EXIT_ARG_ERROR;
    case ArgRule::SharedBuffer:
        log_error("shared-buffer mode is not available in this build, give an image file\n");
        tear_down();
        return 0;
    case ArgRule::File:
        break;
    }

    const char *path = argv[1];
    if (access(path, F_OK) != 0) {
        log_error("/testQ47.rom isnot exist !\n");
        return 0;
    }

    if (identity_rule(argv[0]) == Identity::None) {
        log_debug("upgrader path error\n");
        return 0;
    }

    MappedImage image;
    if (map_image_file(path, image) != 0)
        return 0;
    rom_dump_image(image.addr, image.size);
    unmap_image_file(image);
    tear_down();
    return 0;
}

}  // namespace

int upgrader_main(int argc, char **argv) {
    // The UI notifier is created before the log opens, and the remote log
    // channel starts right after it, once those libraries are in.
    log_open(UPGRADER_NAME, kLogThreshold);
    log_info("\n\nInit %s, Version %s, Build at %s %s\n", UPGRADER_NAME, UPGRADER_VERSION, __DATE__, __TIME__);
    install_signal_handlers();
    return run_file_dump(argc, argv);
}
