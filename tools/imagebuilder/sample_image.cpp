// sample-image OUT_PATH: writes the valid three-partition sample image.

#include <cstdio>

#include "tools/imagebuilder/image_builder.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_PATH\n", argv[0]);
        return 2;
    }
    const imagebuilder::Bytes image = imagebuilder::sample_image();
    std::FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
    // The close comes first in the condition so that it runs even after a short write; buffered
    // bytes may only reach the disk here, so its failure counts as a failed write.
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
