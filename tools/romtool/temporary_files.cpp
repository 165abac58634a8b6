#include "tools/romtool/temporary_files.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace romtool {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

// Changed only with the signals blocked, so the handler never sees it
// half-changed.
std::vector<std::string> &listed() {
    static std::vector<std::string> *paths = new std::vector<std::string>;
    return *paths;
}

void remove_and_end(int signal_number) {
    for (const std::string &path : listed()) {
        ::unlink(path.c_str());
    }
    ::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
}

class Blocked {
public:
    Blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kSignals) {
            sigaddset(&set, s);
        }
        ::sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~Blocked() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    Blocked(const Blocked &) = delete;
    Blocked &operator=(const Blocked &) = delete;

private:
    sigset_t saved_;
};

void install_handlers() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action = {};
    action.sa_handler = remove_and_end;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) {
        sigaddset(&action.sa_mask, s);
    }
    for (int s : kSignals) {
        struct sigaction old = {};
        // A signal ignored by whoever started romtool stays ignored.
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(s, &action, nullptr);
    }
}

}  // namespace

void keep_temporary(const std::string &path) {
    const Blocked blocked;
    install_handlers();
    listed().push_back(path);
}

void release_temporary(const std::string &path) {
    const Blocked blocked;
    auto &paths = listed();
    const auto found = std::find(paths.begin(), paths.end(), path);
    if (found != paths.end()) {
        paths.erase(found);
    }
}

}  // namespace romtool
