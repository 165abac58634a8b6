// The program's entry: start-up, the argument and identity rules, the image
// file of file mode, the tear-down and the signal handler.
#include "upgrader/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "basicUI/basic_ui.h"
#include "libipc/ipc.h"
#include "log/logger.h"
#include "log/maclog_config.h"
#include "log/signal_safe_text.h"
#include "semctrl/semctrl.h"
#include "upgrader/upgrade_run.h"

// A 32-bit build must see the true size of a large image file rather than
// have fstat refuse it; the target defines this for the whole file.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

constexpr size_t kToolPathPrefixLength = 18;
static_assert(std::char_traits<char>::length(UPGRADER_TOOL_PATH) == kToolPathPrefixLength);

constexpr int kLogThreshold = 7;

// The UI notifier, owned by the program; only the tear-down destroys it.
CBasicUI *g_ui_notifier = nullptr;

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
        return SEM_KEY_UPGRADER_PROCESS;
    case Identity::UpgraderToolProcess:
        return SEM_KEY_UPGRADER_TOOL_PROCESS;
    case Identity::None:
        break;
    }
    return -1;
}

int map_image_file(const char *path, MappedImage &image) {
    image = MappedImage{};
    if (path == nullptr)
        path = "";

    // Read-only, so that an image on read-only media is accepted.
    // Close-on-exec: the shell commands run later must not inherit the image.
    // Non-blocking: a FIFO in its place must not hold the open.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int open_errno = errno;
    struct stat st {};
    const bool measured = fd >= 0 && fstat(fd, &st) == 0;
    // A folder opens for reading, but it is no image: refused as its
    // opening for writing would have been.
    if (measured && S_ISDIR(st.st_mode)) {
        close(fd);
        fd = -1;
        open_errno = EISDIR;
    }
    if (fd < 0) {
        log_error("%s File open failed!\n", path);
        log_error("open failed for %s: errno=%d (%s)\n", path, open_errno, std::strerror(open_errno));
        return -1;
    }

    const bool sized =
        measured && st.st_size > 0 && static_cast<uintmax_t>(st.st_size) <= static_cast<uintmax_t>(SIZE_MAX);
    void *addr = MAP_FAILED;
    if (sized) {
        // Read-only: nothing writes the image, and a stray write faults at
        // once instead of reaching the file.
        addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    if (addr == MAP_FAILED) {
        log_error("memory map failed!\n");
        close(fd);
        return -1;
    }

    image.fd = fd;
    image.addr = static_cast<const uint8_t *>(addr);
    image.size = static_cast<size_t>(st.st_size);
    log_debug("start:%x \n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(addr)));
    return 0;
}

void unmap_image_file(MappedImage &image) {
    if (image.addr != nullptr)
        munmap(const_cast<uint8_t *>(image.addr), image.size);
    if (image.fd >= 0)
        close(image.fd);
    image = MappedImage{};
}

void tear_down() {
    ipc_unregister();
    log_close();
    delete g_ui_notifier;
    g_ui_notifier = nullptr;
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

int upgrader_main(int argc, char **argv) {
    // The UI notifier comes first, before the log opens; the remote log
    // channel starts right after it.
    g_ui_notifier = new (std::nothrow) CBasicUI;
    log_open(UPGRADER_NAME, kLogThreshold);
    _cfg_maclog_init(UPGRADER_NAME);
    log_info("\n\nInit %s, Version %s, Build at %s %s\n", UPGRADER_NAME, UPGRADER_VERSION, __DATE__, __TIME__);
    install_signal_handlers();
    if (g_ui_notifier == nullptr) {
        log_error("CBasicUI create failed!\n");
        tear_down();
        return 0;
    }
    return upgrade_run(argc, argv, *g_ui_notifier);
}
