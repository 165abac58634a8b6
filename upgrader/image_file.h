// The image file of file mode: mapped read-only for the run, given back
// by its failures.
#pragma once

#include <cstddef>
#include <cstdint>

// The image file of file mode while it is mapped.
struct MappedImage {
    int fd = -1;
    const uint8_t *addr = nullptr;
    size_t size = 0;
};

// Opens the file for reading, measures it and maps it read-only and private:
// the run only reads the image, which may lie on read-only media. 0 on
// success, -1 after logging the failure (the run then reports code 0).
int map_image_file(const char *path, MappedImage &image);
// Unmaps the mapping when there is one, then closes the file when open.
void unmap_image_file(MappedImage &image);
