/*
 * Serves bounds-checked reads at any offset from memory or from an open regular file.
 * FileSource::open gets a descriptor, from the path or from spool_stdin, checks its type and fixes
 * the size that later reads are checked against. From then on the source owns the descriptor and
 * closes it when destroyed. Reads use absolute offsets, so they need no seek and no order among
 * themselves.
 */
#include "tools/romtool/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace romtool {

namespace {

std::string errno_text() { return std::strerror(errno); }

// Standard input, unless it is a regular file already, goes to an unnamed
// temporary file so that it can be read at any offset.
int spool_stdin(std::string &error) {
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        // The duplicate lets the source close its descriptor while standard input itself stays
        // open.
        return dup(STDIN_FILENO);
    }
    const char *dir = std::getenv("TMPDIR");
    // O_TMPFILE takes a directory, not a file name; the file has no name to remove and goes away
    // with its last descriptor.
    const int fd = ::open(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "-: no temporary file for standard input: " + errno_text();
        return -1;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got == 0) {
            // The file position is left at the end, which does no harm because FileSource reads
            // with pread.
            return fd;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The text is built before close, which may change errno.
            error = "-: cannot be read: " + errno_text();
            ::close(fd);
            return -1;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(fd, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                error = "-: standard input cannot be kept in a temporary file: " + errno_text();
                ::close(fd);
                return -1;
            }
            done += put;
        }
    }
}

}  // namespace

bool MemorySource::read(uint64_t offset, void *out, size_t count) const {
    // Subtracting after the first test cannot wrap, as offset + count could: with size 100 and
    // offset 90, a count of 20 exceeds the 10 left and fails.
    if (offset > size_ || count > size_ - offset) {
        return false;
    }
    std::memcpy(out, bytes_ + offset, count);
    return true;
}

FileSource::~FileSource() { ::close(fd_); }

bool FileSource::read(uint64_t offset, void *out, size_t count) const {
    if (offset > size_ || count > size_ - offset) {
        return false;
    }
    auto *bytes = static_cast<uint8_t *>(out);
    while (count > 0) {
        const ssize_t got = ::pread(fd_, bytes, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ends before the size recorded at open, for example because it was
        // truncated since.
        if (got <= 0) {
            return false;
        }
        bytes += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<size_t>(got);
    }
    return true;
}

std::unique_ptr<FileSource> FileSource::open(const std::string &path, std::string &error) {
    int fd = -1;
    if (path == "-") {
        fd = spool_stdin(error);
        if (fd < 0) {
            return nullptr;
        }
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = path + ": cannot be opened: " + errno_text();
            return nullptr;
        }
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = path + ": " + errno_text();
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        ::close(fd);
        return nullptr;
    }
    // Scans read the image front to back: the kernel may read ahead further.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<uint64_t>(st.st_size)));
}

}  // namespace romtool
