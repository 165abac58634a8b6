// Image writer for tests and tools. Records that overlap (a ROM header
// shorter than 140 bytes, partition headers shorter than 44) are written in
// the order ROM header, partition headers, data: each record owns the bytes up
// to the start of the next one, and a field that lies beyond its record's
// own bytes is not written.

#include "tools/imagebuilder/image_builder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace imagebuilder {

namespace {

// Rounds up to a multiple of 4: 5003 becomes 5004, 4096 stays. The mask is 64 bits wide so that
// high bits survive.
constexpr uint64_t align4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

// Comparing count with what is left after offset avoids the sum offset + count, which could wrap
// round and pass. The subtraction cannot underflow because offset was checked first. An empty
// range right at the end of the image is accepted.
void check_range(const Bytes &image, uint64_t offset, uint64_t count, const char *what) {
    if (offset > image.size() || count > image.size() - offset) {
        throw std::out_of_range(std::string(what) + ": range at " + std::to_string(offset) + " of " +
                                std::to_string(count) + " bytes is outside an image of " +
                                std::to_string(image.size()) + " bytes");
    }
}

// Writes the little-endian word at offset, only the bytes below `end`.
void put_word_clipped(Bytes &image, uint64_t offset, uint32_t value, uint64_t end) {
    // The lowest byte goes first, so 0x01020304 is stored as 04 03 02 01. With offset 8 and end 10
    // only 04 03 are written, and the rest is dropped without an error.
    for (uint64_t k = 0; k < 4; ++k) {
        const uint64_t at = offset + k;
        if (at < end && at < image.size()) {
            image[at] = static_cast<uint8_t>(value >> (8 * k));
        }
    }
}

// Bytes at or past `end` are dropped silently, which keeps a long record from writing into the one
// that follows it.
void put_bytes_clipped(Bytes &image, uint64_t offset, const uint8_t *bytes, size_t count, uint64_t end) {
    for (size_t k = 0; k < count; ++k) {
        const uint64_t at = offset + k;
        if (at < end && at < image.size()) {
            image[at] = bytes[k];
        }
    }
}

// Saturates instead of wrapping, so a length over 32 bits is not stored as a small, plausible one.
uint32_t clamp32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// The 140-byte record of the header's fields; the computed ones are filled later.
RomHeader header_record(const RomHeaderFields &fields, uint32_t partition_num, uint32_t rom_size) {
    RomHeader h{};
    h.magic_num = fields.magic_num;
    h.rom_header_size = fields.rom_header_size;
    // Zero is a placeholder here. build() replaces it only when the caller gave no value, so a
    // deliberately wrong checksum reaches the image unchanged.
    h.rom_header_checksum = fields.rom_header_checksum.value_or(0);
    h.rom_type = fields.rom_type;
    h.process_type = fields.process_type;
    h.partition_num = partition_num;
    h.device_id = fields.device_id;
    h.oem_id = fields.oem_id;
    h.rom_version = fields.rom_version;
    h.rom_size = rom_size;
    h.rom_checksum = fields.rom_checksum.value_or(0);
    std::copy(std::begin(fields.reserved_44), std::end(fields.reserved_44), std::begin(h.reserved_44));
    h.mid_version = fields.mid_version;
    h.sw_protect = fields.sw_protect;
    h.mcu_flags = fields.mcu_flags;
    h.flags2 = fields.flags2;
    std::copy(std::begin(fields.reserved_76), std::end(fields.reserved_76), std::begin(h.reserved_76));
    h.magic_num2 = fields.magic_num2;
    // The mirrors follow the value actually written, overrides included, unless they are set
    // themselves.
    h.partition_num_mirror = fields.partition_num_mirror.value_or(partition_num);
    // This copies a checksum the caller gave; a computed one does not exist yet and is mirrored in
    // step 4 of build().
    h.rom_checksum_mirror = fields.rom_checksum_mirror.value_or(h.rom_checksum);
    h.rom_size_mirror = fields.rom_size_mirror.value_or(rom_size);
    h.encrypt_type = fields.encrypt_type;
    h.header_rotate = fields.header_rotate;
    std::copy(std::begin(fields.reserved_125), std::end(fields.reserved_125), std::begin(h.reserved_125));
    return h;
}

// Only whole words count: a length of 5003 covers 1250 words, and the last three bytes have no
// effect. A length below 4 gives 0. Callers check the range first, since offset + length is not
// guarded here.
uint32_t xor_range(const Bytes &image, uint64_t offset, uint64_t length) {
    uint32_t sum = 0;
    for (uint64_t at = offset; at + 4 <= offset + length; at += 4) {
        sum ^= get_word(image, at);
    }
    return sum;
}

}  // namespace

// The returned reference points at the stored entry, so the caller can override further fields
// after adding it.
PartitionFields &ImageBuilder::add_partition(uint32_t id, Bytes data, uint32_t version) {
    PartitionFields &p = partitions.emplace_back();
    p.partition_id = id;
    p.partition_version = version;
    p.data = std::move(data);
    return p;
}

// Places the headers one after another by their size fields, then the data behind them all.
// Overrides of the written offset or size fields play no part, so an image can describe itself
// wrongly while its bytes stay where this puts them.
ImageLayout ImageBuilder::layout() const {
    ImageLayout out;
    // The size field does not count the first 12 bytes, which hold the magic, the size and the
    // checksum.
    out.header_bytes = static_cast<uint64_t>(header.rom_header_size) + 12;
    uint64_t at = out.header_bytes;
    uint64_t data_start = std::max<uint64_t>(at, ROM_HEADER_BYTES);
    for (const PartitionFields &p : partitions) {
        out.partition_headers.push_back(at);
        // A size field below 32 puts the next header inside this one's 44 bytes. With 20 the next
        // starts 32 bytes on, yet data still begins no earlier than 44 bytes after this header's
        // start.
        data_start = std::max(data_start, at + PARTITION_HEADER_BYTES);
        at += static_cast<uint64_t>(p.partition_header_size) + 12;
        data_start = std::max(data_start, at);
    }
    at = align4(data_start);
    for (const PartitionFields &p : partitions) {
        out.partition_data.push_back(at);
        // Data starts on multiples of 4: 5003 bytes placed at 272 end at 5275, and the next
        // partition starts at 5276. The gap keeps the zero the image was filled with.
        at = align4(at + p.data.size());
    }
    // The image ends right after the last byte of data, not at its padding.
    out.image_size = partitions.empty() ? at : out.partition_data.back() + partitions.back().data.size();
    return out;
}

// The order of the stages matters because each sum covers bytes stored earlier. Partition
// checksums need the final data, the ROM checksum covers the partition headers with their
// checksums, and the header checksum covers the ROM checksum. Moving a stage would leave a stale
// sum behind.
Bytes ImageBuilder::build() const {
    const ImageLayout lay = layout();
    Bytes image(lay.image_size, 0);
    const size_t n = partitions.size();

    // The bytes each record owns: up to the next record.
    const uint64_t data_begin = n == 0 ? lay.image_size : lay.partition_data.front();
    // With a rom_header_size of 100 the first partition header starts at 112, so ROM header fields
    // from there on are left out. Without partitions the ROM header owns the whole image.
    const uint64_t header_end = n == 0 ? data_begin : lay.partition_headers.front();
    auto partition_end = [&](size_t i) { return i + 1 < n ? lay.partition_headers[i + 1] : data_begin; };

    // 1. Records and data.
    const uint32_t partition_num = header.partition_num.value_or(static_cast<uint32_t>(n));
    // Counts everything behind the header: partition headers, padding and data.
    const uint32_t rom_size =
        header.rom_size.value_or(clamp32(lay.image_size > lay.header_bytes ? lay.image_size - lay.header_bytes : 0));
    const RomHeader record = header_record(header, partition_num, rom_size);
    // The record is copied as it lies in memory, so it matches the little-endian words of
    // get_word() and put_word() on a little-endian host.
    put_bytes_clipped(image, 0, reinterpret_cast<const uint8_t *>(&record), sizeof record, header_end);
    // Extra bytes follow the 140 fixed ones and show up only as far as the header's record reaches
    // beyond those.
    put_bytes_clipped(image, ROM_HEADER_BYTES, header.extra.data(), header.extra.size(), header_end);

    for (size_t i = 0; i < n; ++i) {
        const PartitionFields &p = partitions[i];
        PartitionHeader h{};
        h.magic_num = p.magic_num;
        // Even a size of 0 puts the next record 12 bytes on, so the magic, size and checksum words
        // are never clipped.
        h.partition_header_size = p.partition_header_size;
        h.partition_header_checksum = p.partition_header_checksum.value_or(0);
        h.partition_type = p.partition_type;
        h.process_type = p.process_type;
        h.partition_data_type = p.partition_data_type;
        h.partition_id = p.partition_id;
        h.partition_version = p.partition_version;
        h.partition_size = p.partition_size.value_or(clamp32(p.data.size()));
        h.partition_checksum = p.partition_checksum.value_or(0);
        // The offset counts from the start of the image. An override changes this field only, not
        // where the data is copied below.
        h.partition_offset = p.partition_offset.value_or(clamp32(lay.partition_data[i]));
        const uint64_t at = lay.partition_headers[i];
        put_bytes_clipped(image, at, reinterpret_cast<const uint8_t *>(&h), sizeof h, partition_end(i));
        put_bytes_clipped(image, at + PARTITION_HEADER_BYTES, p.extra.data(), p.extra.size(), partition_end(i));
        std::copy(p.data.begin(), p.data.end(), image.begin() + static_cast<std::ptrdiff_t>(lay.partition_data[i]));
    }

    // 2. Data steps on the stored data.
    for (size_t i = 0; i < n; ++i) {
        // The span covers the data without its padding, so a step changes bytes in place and
        // cannot change the length.
        std::span<uint8_t> data(image.data() + lay.partition_data[i], partitions[i].data.size());
        for (const DataStep &step : data_steps) {
            // Steps run in list order, each seeing what the one before left in the same partition.
            step(data, partitions[i]);
        }
    }

    // 3. Partition checksums: over the range the written fields name when it
    // lies inside the image, else over the placed data.
    for (size_t i = 0; i < n; ++i) {
        const PartitionFields &p = partitions[i];
        const uint64_t at = lay.partition_headers[i];
        if (!p.partition_checksum) {
            const uint64_t data_at = p.partition_offset.value_or(clamp32(lay.partition_data[i]));
            const uint64_t size = p.partition_size.value_or(clamp32(p.data.size()));
            // Overridden fields may name a range outside the image; testing it here avoids the
            // exception get_word() would throw.
            const bool named_inside = data_at <= image.size() && size <= image.size() - data_at;
            const uint32_t sum =
                named_inside ? xor_range(image, data_at, size) : xor_range(image, lay.partition_data[i], p.data.size());
            put_word_clipped(image, at + offsetof(PartitionHeader, partition_checksum), sum, partition_end(i));
        }
        // This has to follow the partition checksum, which lies in the bytes summed here.
        if (!p.partition_header_checksum) {
            put_word_clipped(image, at + 8, header_checksum(image, at), partition_end(i));
        }
    }

    // 4. The ROM data checksum, over the data region as stored so far.
    if (!header.rom_checksum) {
        // The range uses the rom_size that was written, override included. If it does not fit into
        // the image, the sum is 0 and the build goes on.
        const uint64_t start = lay.header_bytes;
        const uint32_t sum =
            start <= image.size() && rom_size <= image.size() - start ? xor_range(image, start, rom_size) : 0;
        put_word_clipped(image, offsetof(RomHeader, rom_checksum), sum, header_end);
        if (!header.rom_checksum_mirror) {
            put_word_clipped(image, offsetof(RomHeader, rom_checksum_mirror), sum, header_end);
        }
    }

    // 5. Header steps, 6. the header checksum over the stored header.
    for (const HeaderStep &step : header_steps) {
        // What a step changes in the header is still covered by the header checksum below, but the
        // partition and ROM checksums are not computed again.
        step(image);
    }
    // The layout gives at least 140 bytes, so the size test matters only after a step that shrinks
    // the image.
    if (!header.rom_header_checksum && image.size() >= 12) {
        put_word_clipped(image, 8, header_checksum(image, 0), header_end);
    }
    return image;
}

uint32_t get_word(const Bytes &image, uint64_t offset) {
    check_range(image, offset, 4, "get_word");
    uint32_t value = 0;
    // Starts with the highest byte, so 04 03 02 01 reads as 0x01020304.
    for (int k = 3; k >= 0; --k) {
        value = (value << 8) | image[offset + static_cast<uint64_t>(k)];
    }
    return value;
}

void put_word(Bytes &image, uint64_t offset, uint32_t value) {
    check_range(image, offset, 4, "put_word");
    // After the check nothing can be clipped: the word is written whole or the call throws.
    put_word_clipped(image, offset, value, image.size());
}

uint32_t data_checksum(const Bytes &image, uint64_t offset, uint64_t length) {
    check_range(image, offset, length, "data_checksum");
    return xor_range(image, offset, length);
}

uint32_t header_checksum(const Bytes &image, uint64_t header_offset) {
    const uint32_t size_field = get_word(image, header_offset + 4);
    // Rounds down to whole words: a size field of 130 sums 32 words, 128 bytes. The sum starts
    // behind the checksum word, so the old checksum does not influence the new one.
    const uint64_t words = size_field / 4;
    check_range(image, header_offset + 12, 4 * words, "header_checksum");
    return xor_range(image, header_offset + 12, 4 * words);
}

void fix_header_checksum(Bytes &image, uint64_t header_offset) {
    put_word(image, header_offset + 8, header_checksum(image, header_offset));
}

void fix_partition_checksum(Bytes &image, uint64_t header_offset) {
    // Size and offset come from the image itself, and a range outside it throws; there is no
    // fallback to the placed data as in build().
    const uint32_t size = get_word(image, header_offset + offsetof(PartitionHeader, partition_size));
    const uint32_t data_at = get_word(image, header_offset + offsetof(PartitionHeader, partition_offset));
    put_word(image, header_offset + offsetof(PartitionHeader, partition_checksum), data_checksum(image, data_at, size));
}

void fix_rom_checksum(Bytes &image) {
    const uint64_t start = static_cast<uint64_t>(get_word(image, 4)) + 12;
    const uint32_t size = get_word(image, offsetof(RomHeader, rom_size));
    // Only rom_checksum is rewritten; the mirror keeps what it held.
    put_word(image, offsetof(RomHeader, rom_checksum), data_checksum(image, start, size));
}

void fix_checksums(Bytes &image) {
    // The cap bounds the walk when the count field holds a huge number.
    const uint32_t count = std::min<uint32_t>(get_word(image, offsetof(RomHeader, partition_num)), MAX_PARTITIONS);
    uint64_t at = static_cast<uint64_t>(get_word(image, 4)) + 12;
    for (uint32_t i = 0; i < count; ++i) {
        // The data checksum goes first because the header checksum covers it.
        fix_partition_checksum(image, at);
        fix_header_checksum(image, at);
        // The next header is found through this one's size field, so a field pointing past the
        // image makes the next read throw, with earlier partitions already updated.
        at += static_cast<uint64_t>(get_word(image, at + 4)) + 12;
    }
    // The ROM range takes in the partition headers just changed, and the ROM header's own sum
    // takes in rom_checksum, so these two come last and in this order.
    fix_rom_checksum(image);
    fix_header_checksum(image, 0);
}

// The same seed gives the same bytes on every run, and a longer request begins with the bytes of a
// shorter one. Unsigned arithmetic makes the overflow well defined.
Bytes pattern_bytes(size_t count, uint32_t seed) {
    Bytes out(count);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t k = 0; k < count; ++k) {
        state = state * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after short
        // periods.
        out[k] = static_cast<uint8_t>(state >> 16);
    }
    return out;
}

ImageBuilder sample_builder() {
    ImageBuilder b;
    b.header.rom_version = 0x02000000;
    b.add_partition(2, pattern_bytes(4096, 2), 0x01000002);
    // The odd length exercises the padding: one zero byte follows before the next partition.
    b.add_partition(3, pattern_bytes(5003, 3), 0x01000003);
    b.add_partition(4, pattern_bytes(3000, 4), 0x01000004);
    return b;
}

Bytes sample_image() { return sample_builder().build(); }

}  // namespace imagebuilder
