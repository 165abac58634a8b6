// The image file of file mode.
#include "upgrader/image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/logger.h"

// A 32-bit build must see the true size of a large image file rather than
// have fstat refuse it; the target defines this for the whole file.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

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
