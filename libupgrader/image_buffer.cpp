#include "libupgrader/image_buffer.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>

#include "log/logger.h"

namespace {

constexpr int kPermissions = 0666;

int existing_segment(int key) { return shmget(key, 0, 0); }

// The status query with its log lines, then the attach. The extent is the
// segment's size less the two leading words; 0 when the size is unknown or
// the segment cannot even hold them.
ImageBuffer *attach_segment(int id, size_t *image_extent) {
    shmid_ds info{};
    size_t extent = 0;
    if (shmctl(id, IPC_STAT, &info) == 0) {
        log_info("Size of memory segment is %d\n", static_cast<int>(info.shm_segsz));
        log_info("Numbre of attaches %d\n", static_cast<int>(info.shm_nattch));
        if (info.shm_segsz > SHM_IMAGE_DATA_OFFSET)
            extent = info.shm_segsz - SHM_IMAGE_DATA_OFFSET;
    } else {
        log_info("shmctl() call failed\n");
    }
    void *address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        log_info("shmat failed\n");
        return nullptr;
    }
    // The device's addresses are 32 bits wide; elsewhere this shows the low half.
    log_info("Memory attached at %X\n", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(address)));
    if (image_extent)
        *image_extent = extent;
    return static_cast<ImageBuffer *>(address);
}

}  // namespace

ImageBuffer *shm_image_attach(size_t *image_extent) {
    if (image_extent)
        *image_extent = 0;
    int id = existing_segment(SHM_IMAGE_FIRST_KEY);
    if (id < 0)
        id = existing_segment(SHM_IMAGE_KEY);
    if (id < 0)
        return nullptr;
    return attach_segment(id, image_extent);
}

uint32_t shm_image_get_state(const ImageBuffer *buffer) { return buffer->upgrader_state; }

unsigned char *shm_image_data(ImageBuffer *buffer) {
    return reinterpret_cast<unsigned char *>(buffer) + SHM_IMAGE_DATA_OFFSET;
}

ImageBuffer *shm_image_create(size_t *image_extent) {
    if (image_extent)
        *image_extent = 0;
    // A segment found existing is used at whatever size it has.
    int id = existing_segment(SHM_IMAGE_KEY);
    if (id < 0)
        id = shmget(SHM_IMAGE_KEY, SHM_IMAGE_SEGMENT_SIZE, IPC_CREAT | kPermissions);
    if (id < 0)
        return nullptr;
    return attach_segment(id, image_extent);
}

void shm_image_set_state(ImageBuffer *buffer, uint32_t state) { buffer->upgrader_state = state; }

void shm_image_destroy(ImageBuffer *buffer) {
    if (!buffer)
        return;
    int id = existing_segment(SHM_IMAGE_KEY);
    if (id < 0)
        return;
    if (shmdt(buffer) != 0) {
        log_error("detach the shared memory failed");
        return;
    }
    log_info("detach the shared memory");
    if (shmctl(id, IPC_RMID, nullptr) != 0)
        log_error("Failed to delete shared memory");
}
