#include "tools/romtool/pack_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "tools/romtool/command.h"
#include "tools/romtool/temporary_files.h"

namespace romtool::cli {

bool FdSink::put_all(const uint8_t *bytes, size_t count, uint64_t *offset) {
    while (count > 0) {
        const ssize_t put =
            offset ? ::pwrite(fd_, bytes, count, static_cast<off_t>(*offset)) : ::write(fd_, bytes, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            error = name_ + ": cannot be written: " + (put < 0 ? errno_text() : "no room");
            return false;
        }
        bytes += put;
        if (offset) {
            *offset += static_cast<uint64_t>(put);
        }
        count -= static_cast<size_t>(put);
    }
    return true;
}

namespace {

// The path a chain of symbolic links leads to (the last one may dangle).
bool follow_links(const std::string &path, std::string &target) {
    namespace fs = std::filesystem;
    fs::path at(path);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (ec || !fs::is_symlink(status)) {
            target = at.string();
            return true;
        }
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) {
            return false;
        }
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    errno = ELOOP;
    return false;
}

}  // namespace

bool Output::open(const std::string &path, std::string &error) {
    path_ = path;
    if (path == "-") {
        sink_ = std::make_unique<FdSink>(STDOUT_FILENO, "standard output", false);
        return true;
    }
    if (!follow_links(path, target_)) {
        error = path + ": cannot be written: " + errno_text();
        return false;
    }
    struct stat st;
    if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            error = path + ": is a folder";
            return false;
        }
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error = path + ": cannot be written: " + errno_text();
            return false;
        }
        sink_ = std::make_unique<FdSink>(fd_, path, false);
        return true;
    }
    temporary_ = target_ + ".romtool-" + std::to_string(::getpid());
    keep_temporary(temporary_);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error = path + ": cannot be written: " + errno_text();
        release_temporary(temporary_);
        temporary_.clear();
        return false;
    }
    sink_ = std::make_unique<FdSink>(fd_, path, true);
    return true;
}

bool Output::commit(std::string &error) {
    if (fd_ >= 0 && ::close(fd_) != 0) {
        fd_ = -1;
        error = path_ + ": cannot be written: " + errno_text();
        return false;
    }
    fd_ = -1;
    if (!temporary_.empty()) {
        if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
            error = path_ + ": cannot be written: " + errno_text();
            return false;
        }
        release_temporary(temporary_);
        temporary_.clear();
    }
    return true;
}

Output::~Output() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        release_temporary(temporary_);
    }
}

}  // namespace romtool::cli
