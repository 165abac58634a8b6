#include "tools/romtool/temporary_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

namespace {

// A name no other process guesses ahead: the pid and 64 random bits (a
// count without them; O_EXCL still refuses a name taken).
std::string temporary_name(const std::string &path) {
    static uint64_t made = 0;
    const std::filesystem::path target(path);
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        random = ++made;
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(random));
    return (target.parent_path() /
            ("." + target.filename().string() + ".romtool-" + std::to_string(::getpid()) + suffix))
        .string();
}

}  // namespace

bool ReplacementFile::create(const std::string &path, std::string &error, mode_t mode) {
    path_ = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + ": cannot be written: " + std::strerror(EISDIR);
        return false;
    }
    // A name taken already (by chance or planted) is left alone: another one.
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary_ = temporary_name(path);
        keep_temporary(temporary_);
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            return true;
        }
        const int open_errno = errno;
        release_temporary(temporary_);
        temporary_.clear();
        if (open_errno != EEXIST) {
            error = path + ": cannot be written: " + std::strerror(open_errno);
            return false;
        }
    }
    error = path + ": cannot be written: no free temporary name beside it";
    return false;
}

bool ReplacementFile::close(std::string &error) {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
        error = path_ + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool ReplacementFile::put_in_place(std::string &error, bool replace) {
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
        error = path_ + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    release_temporary(temporary_);
    temporary_.clear();
    return true;
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        release_temporary(temporary_);
    }
}

}  // namespace romtool
