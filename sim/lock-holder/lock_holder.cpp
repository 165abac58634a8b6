// lock-holder: another process of the device that takes a named lock and
// holds it, such as the configuration saver (0xB012) or a producer of the
// image buffer that never lets go (0xA130). Like the device's processes it
// takes the lock without undo, so ending does not free it.

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "semctrl/semctrl.h"
#include "sim/args/parse_number.h"

namespace {

using sim_args::parse_number;

constexpr const char *kUsage =
    "usage: lock-holder KEY [--seconds N] [--release-on-exit]\n"
    "       lock-holder --help\n"
    "\n"
    "Creates the named lock KEY (a System V semaphore set, value 1 free, 0 held) when\n"
    "absent, takes it, waiting while another process holds it, and holds it for N\n"
    "seconds or until SIGTERM or SIGINT. The lock stays held when lock-holder ends,\n"
    "as it does for a process of the device that ends; --release-on-exit frees it.\n"
    "KEY and N are decimal or 0x hexadecimal (0xB012 the configuration-save lock,\n"
    "0xC002 and 0xC003 the upgrader's process locks, 0xA130 the image buffer's).\n"
    "Exit status: 0 done (also when ended while waiting), 1 failed, 2 usage error.\n";

int usage_error(const std::string &what) {
    std::fprintf(stderr, "lock-holder: %s\n%s", what.c_str(), kUsage);
    return 2;
}

void say(const char *format, unsigned key) {
    std::printf(format, key);
    std::fflush(stdout);
}

// Waits for SIGTERM or SIGINT (blocked) at most `timeout_ms` (-1: without
// end); true when one arrived.
bool wait_for_stop(const sigset_t &stop, long long timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        timespec ts{};
        if (timeout_ms >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
        } else {
            ts.tv_sec = 3600;
        }
        int signo = sigtimedwait(&stop, nullptr, &ts);
        if (signo > 0)
            return true;
        if (signo < 0 && errno != EAGAIN && errno != EINTR)
            return false;
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *key_text = nullptr;
    long long seconds = -1;
    bool release_on_exit = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--seconds") {
            uint64_t value = 0;
            if (i + 1 >= argc)
                return usage_error("--seconds needs a value");
            if (!parse_number(argv[++i], 100000000, &value))
                return usage_error(std::string("--seconds: not a number in range: ") + argv[i]);
            seconds = static_cast<long long>(value);
        } else if (arg == "--release-on-exit") {
            release_on_exit = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option " + arg);
        } else if (!key_text) {
            key_text = argv[i];
        } else {
            return usage_error("one KEY only");
        }
    }
    if (!key_text)
        return usage_error("no KEY");
    uint64_t key_value = 0;
    // Key 0 is IPC_PRIVATE, which names no lock.
    if (!parse_number(key_text, 0xFFFFFFFFull, &key_value) || key_value == 0)
        return usage_error(std::string("KEY: not a lock key: ") + key_text);
    const auto key = static_cast<key_t>(static_cast<uint32_t>(key_value));
    const auto shown = static_cast<unsigned>(key_value);

    // The stop signals are taken by sigtimedwait, never by a handler.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    if (semctrl_create(key) < 0) {
        std::fprintf(stderr, "lock-holder: cannot get lock 0x%X: %s\n", shown, std::strerror(errno));
        return 1;
    }
    if (semctrl_trylock(key) != 0) {
        say("lock-holder: lock 0x%X is held elsewhere, waiting\n", shown);
        // Polled, so that a stop signal ends the wait at once.
        do {
            if (wait_for_stop(stop, 20)) {
                say("lock-holder: stopped while waiting for lock 0x%X\n", shown);
                return 0;
            }
        } while (semctrl_trylock(key) != 0);
    }
    say("lock-holder: holding lock 0x%X\n", shown);

    wait_for_stop(stop, seconds < 0 ? -1 : seconds * 1000);

    if (release_on_exit) {
        if (semctrl_unlock(key) != 0) {
            std::fprintf(stderr, "lock-holder: cannot free lock 0x%X: %s\n", shown, std::strerror(errno));
            return 1;
        }
        say("lock-holder: freed lock 0x%X\n", shown);
    } else {
        say("lock-holder: ending, lock 0x%X stays held\n", shown);
    }
    return 0;
}
