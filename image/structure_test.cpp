// The structural checks: every refusal arising from an image, images whose
// fields name bytes beyond their end, and every truncation of a valid image,
// each run on an exact-size heap copy so that an overread is caught.
#include "image/structure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "image/cipher.h"
#include "image/result_codes.h"
#include "image/testing/validation_support.h"

namespace {

using harness::LogCapture;
using imagebuilder::Bytes;
using imagebuilder::ImageBuilder;
using imagebuilder::PartitionFields;
using imagebuilder::pattern_bytes;
using validation_test::ExactImage;
using validation_test::word;

constexpr const char *kTooShort = "image too short: ";

// Three partitions: flash 2, a special one left alone, flash 3; odd data lengths.
ImageBuilder three_partitions(validation_test::Form form) {
    ImageBuilder b = validation_test::form_builder(form);
    b.add_partition(2, pattern_bytes(20, 1), 0x01000002);
    PartitionFields &special = b.add_partition(255, pattern_bytes(9, 2), 0x01000003);
    special.partition_type = 2;
    b.add_partition(3, pattern_bytes(13, 3), 0x01000004);
    return b;
}

uint64_t first_partition_header(const Bytes &image) { return static_cast<uint64_t>(word(image, 4)) + 12; }

// After an edit of stored bytes: the ROM data checksum, then the header's.
void refresh_rom_checksums(Bytes &image) {
    imagebuilder::fix_rom_checksum(image);
    imagebuilder::fix_header_checksum(image, 0);
}

int verify(const Bytes &image) {
    const ExactImage copy(image);
    return rom_verify_structure(copy.data(), copy.size());
}

int verify(const Bytes &image, size_t length) {
    const ExactImage copy(image, length);
    return rom_verify_structure(copy.data(), copy.size());
}

class StructureTest : public testing::TestWithParam<validation_test::Form> {
protected:
    ImageBuilder builder() const { return three_partitions(GetParam()); }
    uint64_t header_bytes() const { return builder().layout().header_bytes; }
};

TEST_P(StructureTest, SoundImagePasses) {
    LogCapture log;
    const Bytes image = builder().build();
    EXPECT_EQ(verify(image), 0) << log.dump();
    EXPECT_TRUE(log.errors().empty()) << log.dump();
}

TEST_P(StructureTest, HeaderCopyIsDescrambledAndEncryptTypeSet) {
    ImageBuilder b = builder();
    b.header.device_id = 0x11223344;
    b.header.rom_version = 0x05060708;
    b.header.encrypt_type = 7;
    const Bytes image = b.build();
    const ExactImage copy(image);
    RomHeader header;
    LogCapture log;
    ASSERT_EQ(rom_check_stored_header(copy.data(), copy.size(), header), 0) << log.dump();
    EXPECT_EQ(header.device_id, 0x11223344u);
    EXPECT_EQ(header.rom_version, 0x05060708u);
    EXPECT_EQ(header.partition_num, 3u);
    EXPECT_EQ(g_encrypt_type, 7u);
    g_encrypt_type = 0;
}

// One image fault and the refusal it must give.
struct FaultCase {
    const char *label;
    std::function<void(ImageBuilder &)> edit;  // on the builder
    std::function<void(Bytes &)> patch;        // on the built image, checksums not redone
    int code;
    const char *error_line;  // an error-level line that must be logged (besides the code's text)
};

const std::vector<FaultCase> &fault_cases() {
    static const std::vector<FaultCase> cases = {
        {"first_magic", [](ImageBuilder &b) { b.header.magic_num = 0x4D4F5252; }, nullptr, -100, nullptr},
        {"partition_num_15",
         [](ImageBuilder &b) {
             b.header.partition_num = 15;
             b.header.partition_num_mirror = 15;
         },
         nullptr, -79, nullptr},
        {"flags2_bit0", [](ImageBuilder &b) { b.header.flags2 = 0x3; }, nullptr, -71, nullptr},
        {"flags2_bit0_wrong_checksum",
         [](ImageBuilder &b) {
             b.header.flags2 = 0x1;
             b.header.rom_header_checksum = 0xDEADBEEF;
         },
         nullptr, -71, nullptr},
        {"flags2_other_bits", [](ImageBuilder &b) { b.header.flags2 = 0xFFFFFFFE; }, nullptr, 0, nullptr},
        {"header_checksum", [](ImageBuilder &b) { b.header.rom_header_checksum = 0x1234; }, nullptr, -98, nullptr},
        {"rom_checksum", [](ImageBuilder &b) { b.header.rom_checksum = 0x1234; }, nullptr, -97, nullptr},
        {"partition_magic", [](ImageBuilder &b) { b.partitions[1].magic_num = 0x54415052; }, nullptr, -93, nullptr},
        {"partition_header_checksum", [](ImageBuilder &b) { b.partitions[2].partition_header_checksum = 1; }, nullptr,
         -92, nullptr},
        {"partition_checksum", [](ImageBuilder &b) { b.partitions[0].partition_checksum = 0xABCD; }, nullptr, -91,
         "partition_checksum_cal:"},
        {"partition_id_14", [](ImageBuilder &b) { b.partitions[0].partition_id = 14; }, nullptr, -90, nullptr},
        {"partition_id_254", [](ImageBuilder &b) { b.partitions[2].partition_id = 254; }, nullptr, -90, nullptr},
        {"partition_id_13", [](ImageBuilder &b) { b.partitions[2].partition_id = 13; }, nullptr, 0, nullptr},
        {"flash_type_1", [](ImageBuilder &b) { b.partitions[0].partition_type = 1; }, nullptr, -89, nullptr},
        {"special_any_type", [](ImageBuilder &b) { b.partitions[1].partition_type = 77; }, nullptr, 0, nullptr},
        // Fields that name bytes beyond the end.
        {"rom_size_ffffffff",
         [](ImageBuilder &b) {
             b.header.rom_size = 0xFFFFFFFF;
             b.header.rom_checksum = 0;
         },
         nullptr, -97, "image too short: rom data at 0x"},
        {"rom_size_one_past", nullptr,
         [](Bytes &image) {
             imagebuilder::put_word(image, 36, static_cast<uint32_t>(image.size() - first_partition_header(image) + 1));
             imagebuilder::fix_header_checksum(image, 0);
         },
         -97, "image too short: rom data at 0x"},
        {"partition_offset_ffffffff",
         [](ImageBuilder &b) {
             b.partitions[1].partition_offset = 0xFFFFFFFF;
             b.partitions[1].partition_checksum = 0;
         },
         nullptr, -91, "image too short: partition data at 0xffffffff"},
        {"partition_size_ffffffff",
         [](ImageBuilder &b) {
             b.partitions[2].partition_size = 0xFFFFFFFF;
             b.partitions[2].partition_checksum = 0;
         },
         nullptr, -91, "image too short: partition data at 0x"},
        {"partition_data_one_past",
         [](ImageBuilder &b) {
             b.partitions[2].partition_size = 14;
             b.partitions[2].partition_checksum = 0;
         },
         nullptr, -91, "image too short: partition data at 0x"},
        {"partition_header_size_ffffffff", nullptr,
         [](Bytes &image) {
             const uint64_t at = first_partition_header(image);
             imagebuilder::put_word(image, at + 4, 0xFFFFFFFF);
             refresh_rom_checksums(image);
         },
         -92, "image too short: partition header checksum span at 0x"},
        {"next_partition_header_past_end", nullptr,
         [](Bytes &image) {
             // Partition 2's own span fits, but the header after it would
             // start 40 bytes before the end.
             uint64_t at = first_partition_header(image);
             at += word(image, at + 4) + 12;
             at += word(image, at + 4) + 12;
             imagebuilder::put_word(image, at + 4, static_cast<uint32_t>(image.size() - 40 - at - 12));
             imagebuilder::fix_header_checksum(image, at);
             imagebuilder::put_word(image, 20, 4);
             refresh_rom_checksums(image);
         },
         -93, "image too short: partition header at 0x"},
        {"partition_num_beyond_headers",
         [](ImageBuilder &b) {
             b.header.partition_num = 4;
             b.header.partition_num_mirror = 4;
         },
         nullptr, -93, nullptr},
    };
    return cases;
}

TEST_P(StructureTest, EveryFaultGivesItsCode) {
    for (const FaultCase &c : fault_cases()) {
        SCOPED_TRACE(c.label);
        ImageBuilder b = builder();
        if (c.edit) {
            c.edit(b);
        }
        Bytes image = b.build();
        if (c.patch) {
            c.patch(image);
        }
        LogCapture log;
        EXPECT_EQ(verify(image), c.code) << log.dump();
        const std::vector<std::string> errors = log.errors();
        if (c.code == 0) {
            EXPECT_TRUE(errors.empty()) << log.dump();
            continue;
        }
        ASSERT_FALSE(errors.empty()) << log.dump();
        // The code's text is the last error line, logged once.
        EXPECT_EQ(errors.back(), LogCapture::strip_newline(upd_msg_text(c.code))) << log.dump();
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR, upd_msg_text(c.code)), 1) << log.dump();
        if (c.error_line != nullptr) {
            EXPECT_EQ(log.mentions(c.error_line), 1) << log.dump();
        } else {
            EXPECT_EQ(log.mentions(kTooShort), 0) << log.dump();
        }
    }
}

TEST_P(StructureTest, FourteenPartitionsPass) {
    ImageBuilder b = validation_test::form_builder(GetParam());
    for (uint32_t n = 0; n < 14; ++n) {
        b.add_partition(n, pattern_bytes(4 * n + 1, n), n);
    }
    LogCapture log;
    EXPECT_EQ(verify(b.build()), 0) << log.dump();
}

TEST_P(StructureTest, NoPartitionsPass) {
    ImageBuilder b = validation_test::form_builder(GetParam());
    LogCapture log;
    EXPECT_EQ(verify(b.build()), 0) << log.dump();
}

// With rom_size running to the end (the builder's default), a cut inside the
// header fails the header checks and any later cut the ROM data range.
TEST_P(StructureTest, EveryTruncationIsRefusedWithoutOverread) {
    const Bytes image = builder().build();
    LogCapture log;
    for (size_t length = 0; length < image.size(); ++length) {
        const int expected = length < 4 ? -100 : length < header_bytes() ? -98 : -97;
        const int rc = verify(image, length);
        ASSERT_EQ(rc, expected) << "length " << length;
    }
    EXPECT_EQ(log.mentions(kTooShort), static_cast<int>(image.size())) << log.dump();
}

// With a ROM data region that ends inside the image, cuts reach the
// partition checks: each is refused as too short by one of them.
TEST_P(StructureTest, EveryTruncationPastTheRomDataIsRefusedByThePartitionChecks) {
    ImageBuilder b = builder();
    b.header.rom_size = 0;
    const Bytes image = b.build();
    ASSERT_EQ(verify(image), 0);
    // Cuts inside the ROM header fail the header checks already.
    const uint64_t first_header = b.layout().header_bytes;
    LogCapture log;
    for (size_t length = first_header; length < image.size(); ++length) {
        const int rc = verify(image, length);
        ASSERT_TRUE(rc == -93 || rc == -91) << "length " << length << " gave " << rc;
    }
    EXPECT_EQ(log.mentions(kTooShort), static_cast<int>(image.size() - first_header));
}

TEST_P(StructureTest, NullImageIsABareFailure) {
    LogCapture log;
    EXPECT_EQ(rom_verify_structure(nullptr, 100), -1);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_P(StructureTest, FirstMagicAloneAndShorter) {
    const Bytes image = builder().build();
    LogCapture log;
    EXPECT_EQ(verify(image, 3), -100);
    EXPECT_EQ(log.mentions("image too short: rom magic at 0x0 needs 0x4 bytes, image holds 0x3\n"), 1) << log.dump();
    EXPECT_EQ(verify(image, 4), -98);
    EXPECT_EQ(log.mentions("image too short: rom header at 0x0 needs 0x8c bytes, image holds 0x4\n"), 1) << log.dump();
}

// A plain-form header is S + 12 bytes: an image shorter than the 140-byte
// record is sound when that header and everything it names lie inside it,
// and refused only for what reaches past its end. (The image builder never
// makes images under 140 bytes; these are laid out here.)
Bytes short_plain_image(uint32_t header_size, size_t partition_bytes) {
    const uint64_t header_end = static_cast<uint64_t>(header_size) + 12;
    Bytes image(header_end, 0);
    imagebuilder::put_word(image, 0, RROM_MAGIC);
    imagebuilder::put_word(image, 4, header_size);
    if (partition_bytes == 0) {
        if (header_end >= 44) {
            imagebuilder::fix_checksums(image);
        }
        return image;
    }
    imagebuilder::put_word(image, 20, 1);
    image.resize(header_end + PARTITION_HEADER_BYTES, 0);
    const Bytes data = pattern_bytes(partition_bytes, 4);
    const uint64_t at = header_end;
    imagebuilder::put_word(image, at, RPAT_MAGIC);
    imagebuilder::put_word(image, at + 4, 32);
    imagebuilder::put_word(image, at + 24, 2);
    imagebuilder::put_word(image, at + 32, static_cast<uint32_t>(data.size()));
    imagebuilder::put_word(image, at + 40, static_cast<uint32_t>(image.size()));
    image.insert(image.end(), data.begin(), data.end());
    imagebuilder::put_word(image, 36, static_cast<uint32_t>(image.size() - header_end));
    imagebuilder::fix_checksums(image);
    return image;
}

struct ShortPlainCase {
    const char *label;
    uint32_t header_size;      // S
    size_t partition_bytes;    // data of one flash partition, none when 0
    int64_t length_change;     // added to the image's length
    uint32_t rom_size_change;  // added to rom_size
    int code;
    const char *error_line;
};

TEST(StructureShortPlainImage, RefusedOnlyForBytesPastTheEnd) {
    const ShortPlainCase cases[] = {
        {"header_alone_136", 124, 0, 0, 0, 0, nullptr},
        {"header_alone_12", 0, 0, 0, 0, 0, nullptr},
        {"header_and_one_partition", 44, 8, 0, 0, 0, nullptr},
        {"header_cut", 124, 0, -1, 0, -98, "image too short: rom header at 0x0 needs 0x88 bytes, image holds 0x87"},
        {"rom_size_one_past", 124, 0, 0, 1, -97, "image too short: rom data at 0x88 needs 0x1 bytes"},
        {"partition_data_cut", 44, 8, -1, 0, -97, "image too short: rom data at 0x38"},
        {"rom_data_ends_before_partition_data", 44, 8, 0, static_cast<uint32_t>(-8), 0, nullptr},
    };
    for (const ShortPlainCase &c : cases) {
        SCOPED_TRACE(c.label);
        Bytes image = short_plain_image(c.header_size, c.partition_bytes);
        ASSERT_LT(image.size(), ROM_HEADER_BYTES);
        if (c.rom_size_change != 0) {
            imagebuilder::put_word(image, 36, word(image, 36) + c.rom_size_change);
            if (c.code == 0) {
                imagebuilder::fix_rom_checksum(image);
            }
            imagebuilder::fix_header_checksum(image, 0);
        }
        const size_t length = static_cast<size_t>(static_cast<int64_t>(image.size()) + c.length_change);
        LogCapture log;
        EXPECT_EQ(verify(image, length), c.code) << log.dump();
        if (c.error_line != nullptr) {
            EXPECT_EQ(log.mentions(c.error_line), 1) << log.dump();
        } else {
            EXPECT_TRUE(log.errors().empty()) << log.dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, StructureTest, testing::ValuesIn(validation_test::kForms),
                         [](const testing::TestParamInfo<validation_test::Form> &info) {
                             return std::string(validation_test::form_name(info.param));
                         });

// The scrambled form's size rules.
struct SizeCase {
    uint32_t size_field;
    int code;
};

TEST(StructureScrambledSize, UnsupportedSizesAreRefused) {
    const SizeCase cases[] = {{149, -98}, {150, -98}, {164, -98}, {165, -98}, {0x10000, -98}, {0xFFFFFFFF, -98}};
    for (const SizeCase &c : cases) {
        // Sizes the image producer cannot scramble: the header is left as built.
        ImageBuilder b = three_partitions(validation_test::Form::Plain);
        b.header.rom_header_size = c.size_field < 4096 ? c.size_field : 128;
        b.header.rom_size = 0;
        Bytes image = b.build();
        imagebuilder::put_word(image, 4, c.size_field);
        LogCapture log;
        EXPECT_EQ(verify(image), c.code) << c.size_field;
        EXPECT_EQ(log.mentions("scrambled rom header size"), 1) << log.dump();
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "UPD_MSG_ROM_HEADER_CHECKSUM_ERR\n"), 1) << log.dump();
        // Refused before the copy is descrambled or dumped.
        EXPECT_EQ(log.mentions("rom_header_size: "), 0) << log.dump();
    }
}

// S = 148, the longest header the upgrader descrambles: its span reaches
// offset 124 and covers the mirror words. With a rotation count of 0 the
// producer's side is the inverse substitution of the span, the plain words
// at 20, 36 and 40 kept.
TEST(StructureScrambledSize, LongestSupportedHeaderPasses) {
    ImageBuilder b = three_partitions(validation_test::Form::Plain);
    b.header.rom_header_size = 148;
    b.header.header_rotate = 0;
    b.header.device_id = 213;
    b.header.extra = pattern_bytes(20, 9);
    Bytes image = b.build();
    const auto &inverse = validation_test::secrets().inverse_table;
    for (size_t at = 12; at < 148 - 24; ++at) {
        const bool plain_word = (at >= 20 && at < 24) || (at >= 36 && at < 44);
        if (!plain_word) {
            image[at] = inverse[image[at]];
        }
    }
    imagebuilder::fix_header_checksum(image, 0);
    const ExactImage copy(image);
    RomHeader header;
    LogCapture log;
    EXPECT_EQ(rom_check_stored_header(copy.data(), copy.size(), header), 0) << log.dump();
    EXPECT_EQ(header.device_id, 213u);
    EXPECT_EQ(header.magic_num2, RROM_MAGIC);
    EXPECT_EQ(verify(image), 0) << log.dump();
    // Its checksum span is 160 bytes: a shorter image cannot be checked.
    EXPECT_EQ(verify(image, 150), -98);
    EXPECT_EQ(log.mentions("image too short: rom header checksum span at 0x0 needs 0xa0 bytes, image holds 0x96"), 1)
        << log.dump();
}

// magic_num2 is tested only for the scrambled form, and before any checksum.
TEST(StructureMagic2, WrongSecondMagic) {
    ImageBuilder scrambled = three_partitions(validation_test::Form::Scrambled);
    scrambled.header.magic_num2 = 0;
    {
        LogCapture log;
        EXPECT_EQ(verify(scrambled.build()), -99);
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "UPD_MSG_ROM_HEADER_RROM_ERR\n"), 1) << log.dump();
        EXPECT_EQ(log.mentions("len:"), 0) << log.dump();
        EXPECT_EQ(log.mentions("pdat:"), 0) << log.dump();
    }
    ImageBuilder plain = three_partitions(validation_test::Form::Plain);
    plain.header.magic_num2 = 0;
    {
        LogCapture log;
        EXPECT_EQ(verify(plain.build()), 0) << log.dump();
        EXPECT_EQ(log.count(LOG_LEVEL_WARNING, "ignore aes decrypt, invalid rom header size 124.\n"), 1) << log.dump();
    }
}

TEST(StructurePartitionRules, IdAndTypeTable) {
    struct RuleCase {
        uint32_t id;
        uint32_t type;
        int code;
    };
    const RuleCase cases[] = {{0, 0, 0},     {13, 0, 0},  {13, 1, -89}, {2, 3, -89}, {14, 0, -90}, {14, 1, -90},
                              {254, 0, -90}, {255, 0, 0}, {255, 1, 0},  {255, 3, 0}, {256, 9, 0},  {0xFFFFFFFF, 0, 0}};
    for (const RuleCase &c : cases) {
        PartitionHeader p{};
        p.partition_id = c.id;
        p.partition_type = c.type;
        EXPECT_EQ(rom_partition_id_type_check(p), c.code) << c.id << "/" << c.type;
    }
}

}  // namespace
