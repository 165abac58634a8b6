// The shared image buffer: a System V shared-memory segment holding a
// reserved word, the producer's state word and the image from offset 8.
// The upgrader attaches and reads; the producer creates, fills and removes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SHM_IMAGE_KEY = 0xA130;
constexpr int SHM_IMAGE_FIRST_KEY = 0x1079B;  // tried first by the attach
constexpr size_t SHM_IMAGE_SEGMENT_SIZE = 0x1800000;
constexpr size_t SHM_IMAGE_DATA_OFFSET = 8;
constexpr uint32_t SHM_IMAGE_STATE_FAILED_MIN = 0xFFFFFFFE;  // this and above: the producer failed

struct ImageBuffer {
    uint32_t reserved;
    uint32_t upgrader_state;
    unsigned char image[1];  // to the end of the segment
};

// Attaches the segment under 0x1079B, else 0xA130; null when none or refused.
// When `image_extent` is given it receives the bytes the image area holds
// (the segment's size less 8; 0 when the size could not be read or the
// segment holds no more than the two words).
ImageBuffer *shm_image_attach(size_t *image_extent = nullptr);
uint32_t shm_image_get_state(const ImageBuffer *buffer);
unsigned char *shm_image_data(ImageBuffer *buffer);

// Producer side. Create attaches the segment under 0xA130, making it
// 0x1800000 bytes when absent; an existing one keeps its size.
ImageBuffer *shm_image_create(size_t *image_extent = nullptr);
void shm_image_set_state(ImageBuffer *buffer, uint32_t state);
void shm_image_destroy(ImageBuffer *buffer);
