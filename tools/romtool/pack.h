// The packer: lays out the image a manifest asks for and streams it to an
// output, reading each data file piece by piece. Memory stays a few buffers
// whatever the size of the partitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/imagebuilder/secrets_file.h"
#include "tools/romtool/manifest.h"

namespace romtool {

// Where the records and the data go, offsets from the image's first byte.
struct PackLayout {
    uint64_t header_bytes = 0;                // S + 12
    std::vector<uint64_t> partition_headers;  // each 44 bytes
    std::vector<uint64_t> partition_data;     // each at a multiple of 4
    uint64_t data_end = 0;                    // after the last partition's last byte
    uint64_t image_size = 0;
};

// Partition headers one after another from S + 12, then the data of each
// partition in order, each at a multiple of 4, from byte 140 on at the
// earliest; the image ends after the last partition's data, or at the next
// multiple of 4 with pad_end.
PackLayout pack_layout(const PackPlan &plan);

// Receives the image's bytes in order; a seekable one may also be written
// at an offset already passed.
class PackSink {
public:
    virtual ~PackSink() = default;
    virtual bool write(const uint8_t *bytes, size_t count) = 0;
    virtual bool seekable() const { return false; }
    virtual bool write_at(uint64_t, const uint8_t *, size_t) { return false; }
};

// The bytes from 0 to the first partition's data (the header, the partition
// headers, the zero gap), given every partition's checksum (rule 2 over its
// stored bytes) and its share of the ROM checksum: the checksum again, with
// a last partial word taken zero-filled unless the image ends inside it.
std::vector<uint8_t> pack_records(const PackPlan &plan, const PackLayout &layout, const std::vector<uint32_t> &sums,
                                  const std::vector<uint32_t> &rom_parts, const imagebuilder::CipherSecrets &secrets);

// Streams the image of `plan` to `sink`: the data files are read once when
// the sink is seekable (the headers are written last), twice otherwise
// (checksums first). False with `error` set when a file cannot be read,
// changed meanwhile, or the sink refused (the sink's own error then).
bool pack_image(const PackPlan &plan, const imagebuilder::CipherSecrets &secrets, PackSink &sink, uint64_t &image_size,
                std::string &error);

}  // namespace romtool
