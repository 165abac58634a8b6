#include "sim/producer/image_producer.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "libupgrader/image_buffer.h"
#include "semctrl/semctrl.h"

namespace producer {
namespace {

bool fail(std::string *error, std::string reason) {
    if (error)
        *error = std::move(reason);
    return false;
}

std::string errno_text() { return std::strerror(errno); }

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0)
            close(fd_);
    }
    FileCloser(const FileCloser &) = delete;
    FileCloser &operator=(const FileCloser &) = delete;

private:
    int fd_;
};

// Takes the buffer lock, trying again until `wait` has passed.
bool take_buffer_lock(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (semctrl_trylock(SEM_KEY_MEMORY) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads exactly `size` bytes from the start of `fd` into `to`.
bool read_whole(int fd, unsigned char *to, uint64_t size, const char *path, std::string *error) {
    uint64_t done = 0;
    while (done < size) {
        uint64_t chunk = size - done < (1u << 20) ? size - done : (1u << 20);
        ssize_t n = pread(fd, to + done, static_cast<size_t>(chunk), static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(error, std::string(path) + ": read failed: " + errno_text());
        if (n == 0)
            return fail(error, std::string(path) + ": ended after " + std::to_string(done) + " of " +
                                   std::to_string(size) + " bytes");
        done += static_cast<uint64_t>(n);
    }
    return true;
}

std::string too_large(const char *path, uint64_t size, uint64_t extent) {
    return std::string(path) + ": image of " + std::to_string(size) + " bytes is larger than the image area of " +
           std::to_string(extent) + " bytes";
}

}  // namespace

bool load_image_file(const char *path, uint32_t state, std::string *error) {
    return load_image_file(path, state, LoadOptions{}, error);
}

bool load_image_file(const char *path, uint32_t state, const LoadOptions &options, std::string *error) {
    if (!path || !*path)
        return fail(error, "no image file named");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, std::string(path) + ": " + errno_text());
    FileCloser closer(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return fail(error, std::string(path) + ": " + errno_text());
    if (!S_ISREG(st.st_mode))
        return fail(error, std::string(path) + ": not a regular file");
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    // Refused before anything is created when no segment of ours could hold it.
    constexpr uint64_t kFullArea = SHM_IMAGE_SEGMENT_SIZE - SHM_IMAGE_DATA_OFFSET;
    if (shmget(SHM_IMAGE_KEY, 0, 0) < 0 && size > kFullArea)
        return fail(error, too_large(path, size, kFullArea));

    if (semctrl_create(SEM_KEY_MEMORY) < 0)
        return fail(error, "buffer lock 0xA130 cannot be made: " + errno_text());
    if (!take_buffer_lock(options.lock_wait))
        return fail(error, "buffer lock 0xA130 is held by another process (waited " +
                               std::to_string(options.lock_wait.count()) + " ms)");
    // Only a load that succeeded may keep the lock.
    auto release = [&options](bool loaded) {
        if (!loaded || !options.keep_lock)
            semctrl_unlock(SEM_KEY_MEMORY);
    };

    size_t extent = 0;
    ImageBuffer *buffer = shm_image_create(&extent);
    if (!buffer) {
        std::string reason = "shared memory refused: " + errno_text();
        release(false);
        return fail(error, reason);
    }
    bool ok = true;
    std::string reason;
    if (size > extent) {
        // An existing, smaller segment: left exactly as it was.
        ok = false;
        reason = too_large(path, size, extent);
    } else {
        shm_image_set_state(buffer, kStateLoading);
        ok = read_whole(fd, shm_image_data(buffer), size, path, &reason);
        if (ok)
            shm_image_set_state(buffer, state);
    }
    shmdt(buffer);
    release(ok);
    return ok ? true : fail(error, reason);
}

bool unload(std::string *error) {
    int id = shmget(SHM_IMAGE_KEY, 0, 0);
    if (id < 0)
        return fail(error,
                    errno == ENOENT ? "no image buffer under key 0xA130" : "image buffer 0xA130: " + errno_text());
    void *address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1))
        return fail(error, "image buffer 0xA130 cannot be attached: " + errno_text());
    shm_image_destroy(static_cast<ImageBuffer *>(address));
    if (shmget(SHM_IMAGE_KEY, 0, 0) >= 0)
        return fail(error, "image buffer 0xA130 could not be removed");
    return true;
}

bool unlock_buffer(std::string *error) {
    if (semctrl_unlock(SEM_KEY_MEMORY) != 0)
        return fail(error, "no buffer lock 0xA130 to free");
    return true;
}

}  // namespace producer
