#include "tools/romtool/pack_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

bool Output::open(const std::string &path, std::string &error) {
    path_ = path;
    if (path == "-") {
        sink_ = std::make_unique<FdSink>(STDOUT_FILENO, "standard output", false);
        return true;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // Replacing it would take a name such as /dev/stdout away.
        error = path +
                ": cannot be written: a symbolic link to a device or FIFO, never written through (-o - is "
                "standard output)";
        return false;
    }
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + ": is a folder";
        return false;
    }
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        // A device or FIFO of that very name is what the caller asked for.
        fd_ = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) {
            error = path + ": cannot be written: " + errno_text();
            return false;
        }
        sink_ = std::make_unique<FdSink>(fd_, path, false);
        return true;
    }
    if (!file_.create(path, error)) {
        return false;
    }
    sink_ = std::make_unique<FdSink>(file_.fd(), path, true);
    return true;
}

bool Output::commit(std::string &error) {
    if (fd_ >= 0) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            error = path_ + ": cannot be written: " + errno_text();
            return false;
        }
        return true;
    }
    return sink_ == nullptr || path_ == "-" || file_.commit(error);
}

Output::~Output() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace romtool::cli
