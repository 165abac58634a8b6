// The image validation: decides whether an image may be written to this
// device and which of its partitions need writing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/env_table.h"
#include "image/rom_format.h"

// Checks the image of `image_size` bytes at `image` against the device and
// fills the caller's records. 0: may be written (flags say which partitions);
// 11: an embedded upgrader was extracted and is to take over; negative: a
// refusal (-86: this version is installed already). Never reads outside
// [image, image + image_size): an image whose fields name bytes beyond its
// end is refused.
int rom_header_check(const uint8_t *image, size_t image_size, EnvTable &env, RomHeader &header,
                     PartitionHeader (&partitions)[MAX_PARTITIONS], int32_t (&write_flags)[MAX_PARTITIONS]);
