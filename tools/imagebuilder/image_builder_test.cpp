// The image builder: build order of the steps, overrides, checksum fix-ups
// and the sample-image program. Validity is judged by the upgrader's reader.

#include "tools/imagebuilder/image_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "image/rom_format.h"
#include "tests/harness/harness.h"

namespace {

using namespace imagebuilder;

// Every checksum of the image holds, as the upgrader reads them.
void expect_valid(const Bytes &image) {
    // Walks the partition headers by their own P + 12 stride, so the layout is checked as stored:
    // 140, 184, 228 for the sample. A failed ASSERT leaves only this helper; the calling test goes
    // on.
    const RomHeader h = rom_header_read(image.data(), image.size());
    EXPECT_TRUE(rom_header_checksum_ok(image.data(), image.size()));
    const uint64_t start = uint64_t{h.rom_header_size} + 12;
    // Must hold before the XOR below, which would otherwise read past the image.
    ASSERT_TRUE(rom_range_inside(start, h.rom_size, image.size()));
    EXPECT_EQ(rom_xor_words(image.data() + start, h.rom_size), h.rom_checksum);
    uint64_t at = start;
    for (uint32_t i = 0; i < h.partition_num; ++i) {
        const PartitionHeader p = partition_header_read(image.data(), image.size(), at);
        EXPECT_TRUE(rom_header_checksum_ok(image.data() + at, image.size() - at)) << "partition " << i;
        ASSERT_TRUE(rom_range_inside(p.partition_offset, p.partition_size, image.size()));
        EXPECT_EQ(rom_xor_words(image.data() + p.partition_offset, p.partition_size), p.partition_checksum);
        at += uint64_t{p.partition_header_size} + 12;
    }
}

TEST(ImageBuilder, StepsRunOnStoredBytesBeforeTheirChecksums) {
    ImageBuilder builder = sample_builder();
    uint32_t checksum_seen_by_step = 0;
    // Word 48 lies inside the header, outside the ROM data region from 140, so changing it leaves
    // rom_checksum valid and affects only the header checksum computed afterwards.
    builder.header_steps.push_back([&](Bytes &image) {
        checksum_seen_by_step = get_word(image, 40);
        put_word(image, 48, 0xA5A5A5A5);  // a "scrambled" header word
    });
    builder.data_steps.push_back([](std::span<uint8_t> data, const PartitionFields &) {
        for (size_t k = 0; k < data.size() && k < 1024; ++k) {
            data[k] ^= 0x5A;  // an "encrypted" prefix
        }
    });
    const Bytes image = builder.build();
    expect_valid(image);
    EXPECT_EQ(get_word(image, 48), 0xA5A5A5A5u);
    // Equality shows that rom_checksum was final before the step ran; the nonzero check rules out
    // a step that never ran or saw an unfilled field.
    EXPECT_EQ(checksum_seen_by_step, get_word(image, 40));
    EXPECT_NE(checksum_seen_by_step, 0u);
    const auto layout = builder.layout();
    // build() is const, so the builder's own data stays plain and serves as the reference; byte
    // 1024 is the first one past the altered prefix.
    EXPECT_EQ(image[layout.partition_data[0]], builder.partitions[0].data[0] ^ 0x5A);
    EXPECT_EQ(image[layout.partition_data[0] + 1024], builder.partitions[0].data[1024]);
}

TEST(ImageBuilder, OverridesAreWrittenAsGiven) {
    ImageBuilder builder = sample_builder();
    builder.header.rom_header_checksum = 0x11111111;
    builder.header.rom_size = 100;
    builder.header.rom_checksum_mirror = 0x22222222;
    builder.header.partition_num = 9;
    builder.partitions[0].partition_checksum = 0x33333333;
    builder.partitions[1].partition_offset = 0xFFFFFF00;
    builder.partitions[2].partition_size = 0x7FFFFFFF;
    const Bytes image = builder.build();
    EXPECT_EQ(get_word(image, 8), 0x11111111u);
    EXPECT_EQ(get_word(image, 20), 9u);
    // A mirror without its own override follows the written value: 9 at 108 and 100 at 116, while
    // 112 keeps its separate override.
    EXPECT_EQ(get_word(image, 108), 9u);
    EXPECT_EQ(get_word(image, 36), 100u);
    EXPECT_EQ(get_word(image, 116), 100u);
    // The overridden rom_size sets the range: 25 words from 140, ending 12 bytes into the third
    // partition header at 228.
    EXPECT_EQ(get_word(image, 40), data_checksum(image, 140, 100));
    EXPECT_EQ(get_word(image, 112), 0x22222222u);
    EXPECT_EQ(get_word(image, 140 + 36), 0x33333333u);
    EXPECT_EQ(get_word(image, 184 + 40), 0xFFFFFF00u);
    EXPECT_EQ(get_word(image, 228 + 32), 0x7FFFFFFFu);
    // The header checksums of the partitions still cover what was written.
    EXPECT_TRUE(rom_header_checksum_ok(image.data() + 184, image.size() - 184));
    EXPECT_FALSE(rom_header_checksum_ok(image.data(), image.size()));
}

TEST(ImageBuilder, FixChecksumsRepairsAnEditedImage) {
    Bytes image = sample_image();
    const auto data1 = get_word(image, 184 + 40);
    put_word(image, 24, 212);           // device_id
    put_word(image, 184 + 28, 0x0909);  // partition_version
    image[data1 + 7] ^= 0xFF;           // partition 1's data
    // Proves the edits really broke a checksum, so that the pass after fix_checksums means
    // something.
    EXPECT_FALSE(rom_header_checksum_ok(image.data() + 184, image.size() - 184));
    fix_checksums(image);
    expect_valid(image);
    EXPECT_EQ(get_word(image, 24), 212u);
}

TEST(ImageBuilder, WordAccessOutsideTheImageThrows) {
    Bytes image(10, 0);
    // Offset 6 is the last valid one in 10 bytes (6 + 4 = 10); the low byte goes first.
    put_word(image, 6, 0x01020304);
    EXPECT_EQ(image[6], 4);
    EXPECT_EQ(image[9], 1);
    EXPECT_THROW(put_word(image, 7, 0), std::out_of_range);
    // Adding 4 to this offset wraps to 3 in 64 bits, so a bounds check on the plain sum would let
    // it through.
    EXPECT_THROW(get_word(image, 0xFFFFFFFFFFFFFFFFull), std::out_of_range);
    EXPECT_THROW(data_checksum(image, 8, 4), std::out_of_range);
}

TEST(ImageBuilder, SampleImageProgramWritesTheSample) {
    const std::string path = "/tmp/sample.rom";
    const auto result = harness::run_program({SAMPLE_IMAGE_PROGRAM, path});
    ASSERT_EQ(result.exit_code(), 0) << result.output;
    const std::string written = harness::read_file(path);
    const Bytes expected = sample_image();
    // The iterator pair keeps zero bytes, where a C string constructor would stop at the first.
    EXPECT_EQ(written, std::string(expected.begin(), expected.end()));
    expect_valid(expected);
}

}  // namespace
