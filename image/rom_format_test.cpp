// Image format: header copies, checksum rules, version text and the dumps.
// Log lines are captured through a remote sender installed in the logger,
// which receives every emitted line synchronously with its level.

#include "image/rom_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "log/maclog.h"
#include "tools/imagebuilder/image_builder.h"

namespace {

using imagebuilder::Bytes;
using imagebuilder::ImageBuilder;
using imagebuilder::put_word;

// One captured log line, split by capture_send into its level and its text.
struct LogLine {
    // The number after ",l" in the prefix, or -1 when the line does not have that shape; message
    // then holds the whole line.
    int level;
    std::string message;  // the text after "<ident> pid..,tid..,lN: "
};

// Shared by the whole suite: capture_send appends, the helpers below read. SetUp empties it before
// each test, and a test that dumps more than once must clear it in between or its counts add up.
std::vector<LogLine> g_lines;

// Stands in for a remote log connection: it stores the line instead of sending it and returns
// count, so the logger sees a complete send.
int capture_send(MacLogSender *, const void *bytes, int count) {
    // The logger hands over the line and its NUL.
    std::string line(static_cast<const char *>(bytes), count > 0 ? static_cast<size_t>(count - 1) : 0);
    // The first ": " ends the prefix; the text itself may hold more of them, as in "rom_type: 1".
    // The search for ",l" then runs backwards from there, so a ",l" inside the text cannot be
    // taken for the level.
    const size_t colon = line.find(": ");
    const size_t l = line.rfind(",l", colon);
    if (colon == std::string::npos || l == std::string::npos) {
        g_lines.push_back({-1, line});
    } else {
        // For "x pid1,tid2,l7: abc" the digits between ",l" and the colon give level 7, and the
        // text starts two characters after the colon: "abc".
        g_lines.push_back({std::stoi(line.substr(l + 2, colon - l - 2)), line.substr(colon + 2)});
    }
    return count;
}

// An exactly sized heap copy of the first `length` bytes, so that any read
// past its end is an AddressSanitizer error.
std::unique_ptr<uint8_t[]> exact_copy(const Bytes &image, size_t length) {
    // With length 0 this still yields a non-null pointer, so a dump of it takes the path for an
    // empty image and not the one for a null image.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    // The caller keeps length within image.size(). An empty vector may return a null data(), which
    // memcpy must not be given even for 0 bytes.
    if (length > 0) {
        std::memcpy(copy.get(), image.data(), length);
    }
    return copy;
}

// Formats like the "0x%llx" of the log lines, lower case and without padding, so the result can be
// searched for in them: 140 gives "0x8c".
std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Fixture for all suites here: it routes the logger into g_lines and offers helpers to dump an
// image and query the captured lines.
class RomFormat : public ::testing::Test {
protected:
    // Runs once for each suite, and the two parameterized suites inherit it, so the log_remote()
    // test keeps a later suite from installing a second sender. The sender is heap-allocated
    // because it must outlive this function.
    static void SetUpTestSuite() {
        log_open("upgrader", 7);
        if (log_remote() == nullptr) {
            log_set_remote(new MacLogSender{nullptr, nullptr, nullptr, nullptr, capture_send, nullptr});
        }
    }
    void SetUp() override {
        // The dumps write mostly at debug level, so the threshold has to let those lines through
        // in each test.
        log_set_level(7);
        g_lines.clear();
    }

    // Lines of at most `level` (error and worse by default).
    static std::vector<LogLine> lines_up_to(int level = LOG_LEVEL_ERROR) {
        std::vector<LogLine> out;
        for (const LogLine &line : g_lines) {
            if (line.level <= level) {
                out.push_back(line);
            }
        }
        return out;
    }
    // Counts lines, not occurrences: a line that holds the needle twice adds 1.
    static int count_containing(const std::string &needle) {
        int n = 0;
        for (const LogLine &line : g_lines) {
            n += line.message.find(needle) != std::string::npos;
        }
        return n;
    }
    // Appends to g_lines without clearing it. The image goes through an exactly sized copy, so
    // reading even one byte too many is caught.
    static void dump(const Bytes &image) {
        auto copy = exact_copy(image, image.size());
        rom_dump_image(copy.get(), image.size());
    }
    // Dumps the image and expects one error line per offset, in order, each
    // naming its offset.
    static void expect_errors_at(const Bytes &image, const std::vector<uint64_t> &offsets) {
        // Clearing first lets a test call this in a loop. The lines of this dump stay in g_lines
        // afterwards, so the caller can go on counting in them.
        g_lines.clear();
        dump(image);
        const auto errors = lines_up_to();
        // A failed ASSERT leaves only this helper, not the calling test; here it keeps the loop
        // from indexing past either vector.
        ASSERT_EQ(errors.size(), offsets.size());
        for (size_t k = 0; k < offsets.size(); ++k) {
            // The trailing space ends the number: without it, a search for offset 0x11 would also
            // accept 0x110.
            EXPECT_NE(errors[k].message.find("offset " + hex(offsets[k]) + " "), std::string::npos)
                << errors[k].message;
        }
    }
    static void expect_stop_at(const Bytes &image, uint64_t offset) { expect_errors_at(image, {offset}); }
};

// --- Layout and the agreement of the builder with the reader ---------------

TEST_F(RomFormat, SampleImageIsValidWithHeadersAt140_184_228) {
    const ImageBuilder builder = imagebuilder::sample_builder();
    const Bytes image = builder.build();
    // The offsets follow from the size fields: 128 + 12 = 140, then each partition header adds 32
    // + 12 = 44, giving 184 and 228.
    const auto layout = builder.layout();
    ASSERT_EQ(layout.partition_headers, (std::vector<uint64_t>{140, 184, 228}));

    const RomHeader header = rom_header_read(image.data(), image.size());
    EXPECT_EQ(header.magic_num, RROM_MAGIC);
    EXPECT_EQ(header.rom_header_size, 128u);
    EXPECT_EQ(header.partition_num, 3u);
    EXPECT_EQ(header.device_id, 213u);
    EXPECT_EQ(header.magic_num2, RROM_MAGIC);
    // The data region is everything behind the ROM header, so it takes in the partition headers as
    // well as their data.
    EXPECT_EQ(uint64_t{header.rom_size}, image.size() - 140);
    EXPECT_TRUE(rom_header_checksum_ok(image.data(), image.size()));
    EXPECT_EQ(rom_xor_words(image.data() + 140, header.rom_size), header.rom_checksum);

    const uint32_t ids[] = {2, 3, 4};
    for (size_t i = 0; i < 3; ++i) {
        const uint64_t at = layout.partition_headers[i];
        const PartitionHeader part = partition_header_read(image.data(), image.size(), at);
        EXPECT_EQ(part.magic_num, RPAT_MAGIC);
        EXPECT_EQ(part.partition_header_size, 32u);
        EXPECT_EQ(part.partition_id, ids[i]);
        EXPECT_EQ(part.partition_offset, layout.partition_data[i]);
        EXPECT_EQ(part.partition_offset % 4, 0u);
        // The second argument is what remains of the image from this header on, not the header's
        // own length; the function derives the covered length from the size field.
        EXPECT_TRUE(rom_header_checksum_ok(image.data() + at, image.size() - at));
        EXPECT_EQ(rom_xor_words(image.data() + part.partition_offset, part.partition_size), part.partition_checksum);
    }
}

// Header sizes other than 128 / 32 move the partition headers; the reader
// follows S + 12 and P + 12.
struct LayoutCase {
    // Also becomes the test's name suffix through the generator at the instantiation.
    const char *name;
    uint32_t rom_header_size;
    // One P for each partition, in image order; the length of this list is also the number of
    // partitions built.
    std::vector<uint32_t> partition_header_sizes;
    // Expected header positions: the first at S + 12, each next one P + 12 further on.
    std::vector<uint64_t> header_offsets;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class RomLayout : public RomFormat, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RomLayout, ChecksumsHoldAndTheDumpWalksEveryHeader) {
    const LayoutCase &c = GetParam();
    ImageBuilder builder;
    builder.header.rom_header_size = c.rom_header_size;
    // Bytes of the header beyond the 140-byte record, needed only when S is above 128: S = 160
    // takes 32 of them, S = 131 takes 3.
    builder.header.extra = imagebuilder::pattern_bytes(c.rom_header_size > 128 ? c.rom_header_size - 128 : 0, 9);
    for (size_t i = 0; i < c.partition_header_sizes.size(); ++i) {
        // The data lengths are 100, 101 and so on, so some partitions end in a partial word that
        // the data checksum leaves out. The returned reference reaches into the builder, so the
        // settings made through it shape the built image.
        auto &part = builder.add_partition(static_cast<uint32_t>(i + 5), imagebuilder::pattern_bytes(100 + i, 20 + i));
        part.partition_header_size = c.partition_header_sizes[i];
        part.extra =
            imagebuilder::pattern_bytes(part.partition_header_size > 32 ? part.partition_header_size - 32 : 0, 40);
    }
    // Compares the layout with the hand-computed offsets first, so the checks below rest on
    // positions known to be right.
    ASSERT_EQ(builder.layout().partition_headers, c.header_offsets);
    const Bytes image = builder.build();

    EXPECT_TRUE(rom_header_checksum_ok(image.data(), image.size()));
    for (uint64_t at : c.header_offsets) {
        EXPECT_TRUE(rom_header_checksum_ok(image.data() + at, image.size() - at)) << "header at " << at;
    }
    dump(image);
    EXPECT_TRUE(lines_up_to().empty());
    EXPECT_EQ(count_containing("MISMATCH"), 0);
    for (size_t i = 0; i < c.header_offsets.size(); ++i) {
        // The newline closes the number, so a header at a longer offset with the same leading
        // digits is not counted.
        EXPECT_EQ(count_containing("partition " + std::to_string(i) + " header at " + hex(c.header_offsets[i]) + "\n"),
                  1);
    }
}

// In unaligned_sizes, S = 131 puts the first partition header at 143, while the checksum covers 4
// * 32 + 12 = 140 bytes and leaves out the 3 bytes after them; P = 33 then leads to 143 + 45 =
// 188. In short_last_partition_header, P = 28 covers only 40 bytes, so partition_offset at 40 is
// outside the checksum although the dump still reads it. In short_rom_header the header ends at
// 112, and the 140-byte record also takes in the first 28 bytes of the partition header behind it.
INSTANTIATE_TEST_SUITE_P(HeaderSizes, RomLayout,
                         ::testing::Values(LayoutCase{"current", 128, {32, 32, 32}, {140, 184, 228}},
                                           LayoutCase{"long_rom_header", 160, {32, 32}, {172, 216}},
                                           LayoutCase{"long_partition_header", 128, {48, 32}, {140, 200}},
                                           LayoutCase{"short_last_partition_header", 128, {32, 28}, {140, 184}},
                                           LayoutCase{"short_rom_header", 100, {32}, {112}},
                                           LayoutCase{"unaligned_sizes", 131, {33, 32}, {143, 188}}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Rule 1 ------------------------------------------------------------------

TEST_F(RomFormat, RomHeaderChecksumCoversBytes8To139) {
    const Bytes image = imagebuilder::sample_image();
    ASSERT_TRUE(rom_header_checksum_ok(image.data(), image.size()));
    // Runs well past the header to show that later bytes have no influence; the sample must
    // therefore be at least 400 bytes long.
    for (size_t at = 0; at < 400; ++at) {
        if (at >= 4 && at < 8) {
            continue;  // S itself: moves the covered range
        }
        // A fresh copy each round, so exactly one byte differs. A change in a single covered word
        // always makes the XOR nonzero, as nothing can cancel it.
        Bytes changed = image;
        changed[at] ^= 0x41;
        // The check must still pass for the magic at 0..3, which the rule leaves out, and for
        // bytes from 140 on: S = 128 gives an extent of 4 * 32 + 12 = 140.
        EXPECT_EQ(rom_header_checksum_ok(changed.data(), changed.size()), at < 8 || at >= 140) << "byte " << at;
    }
}

TEST_F(RomFormat, PartitionHeaderChecksumIsTheXorOfTypeToOffset) {
    const Bytes image = imagebuilder::sample_image();
    // The header of partition 1, the second one in the sample.
    const uint8_t *header = image.data() + 184;
    uint32_t expected = 0;
    // Eight words, at 12, 16 and so on up to 40. The stored word at 8 equals their XOR, so all
    // nine together XOR to zero, which is what the function tests.
    for (uint64_t at = 12; at <= 40; at += 4) {
        expected ^= rom_word_at(header, at);
    }
    EXPECT_EQ(rom_word_at(header, 8), expected);
    EXPECT_TRUE(rom_header_checksum_ok(header, 44));
    for (size_t at = 8; at < 44; ++at) {
        Bytes changed(header, header + 44);
        changed[at] ^= 0x10;
        EXPECT_FALSE(rom_header_checksum_ok(changed.data(), changed.size())) << "byte " << at;
    }
}

TEST_F(RomFormat, HeaderChecksumForSmallSizeFields) {
    struct Case {
        uint32_t size_field;
        // The covered words, floor(S / 4) + 1 of them, beginning with the stored checksum at
        // offset 8.
        std::vector<uint32_t> words_from_8;
        bool ok;
    };
    // S = 3 rounds down to no further word, so the checksum word alone must be 0. S = 4 covers two
    // words, 7 ^ 7 = 0; S = 7 still covers two, and 7 ^ 6 = 1 fails; S = 8 covers three, 1 ^ 2 ^ 3
    // = 0.
    const Case cases[] = {
        {0, {0}, true}, {3, {0}, true}, {2, {1}, false}, {4, {7, 7}, true}, {7, {7, 6}, false}, {8, {1, 2, 3}, true},
    };
    for (const Case &c : cases) {
        // Exactly the covered bytes: 12 + 4 * floor(S / 4).
        Bytes header(8 + 4 * c.words_from_8.size(), 0);
        put_word(header, 0, RPAT_MAGIC);
        put_word(header, 4, c.size_field);
        for (size_t k = 0; k < c.words_from_8.size(); ++k) {
            put_word(header, 8 + 4 * k, c.words_from_8[k]);
        }
        // The allocation ends with the last covered word, so an extent computed one word too long
        // would read outside it.
        auto copy = exact_copy(header, header.size());
        EXPECT_EQ(rom_header_checksum_ok(copy.get(), header.size()), c.ok) << "S=" << c.size_field;
    }
}

TEST_F(RomFormat, HeaderChecksumNeverReadsPastTheAvailableBytes) {
    const Bytes image = imagebuilder::sample_image();
    // Fewer bytes than the covered range: false, without reading them.
    for (size_t available = 0; available < 140; ++available) {
        // Below 12 bytes the function refuses before reading the size word. From 12 to 139 it
        // reads S = 128 and refuses because the extent of 140 is larger than what is available.
        auto copy = exact_copy(image, available);
        EXPECT_FALSE(rom_header_checksum_ok(copy.get(), available)) << available;
    }
    // The boundary itself: exactly 140 bytes are enough.
    auto exact = exact_copy(image, 140);
    EXPECT_TRUE(rom_header_checksum_ok(exact.get(), 140));

    // 0x84 is the smallest multiple of 4 that needs more than the 140 bytes: 4 * 33 + 12 = 144.
    // The last two have extents of 0x100000000 and 0x100000008, which in 32 bits would wrap to 0
    // and 8 and look as if they fit.
    for (uint32_t size_field : {0x84u, 0x1000u, 0xFFFFFFF4u, 0xFFFFFFFFu}) {
        Bytes changed(image.begin(), image.begin() + 140);
        put_word(changed, 4, size_field);
        auto copy = exact_copy(changed, changed.size());
        EXPECT_FALSE(rom_header_checksum_ok(copy.get(), changed.size())) << size_field;
    }
    EXPECT_FALSE(rom_header_checksum_ok(nullptr, 1000));
}

// --- Rule 2 ------------------------------------------------------------------

TEST_F(RomFormat, DataChecksumMatchesWordByWordXorAtAnyStartAndLength) {
    const Bytes data = imagebuilder::pattern_bytes(1200, 77);
    for (size_t start : {0, 1, 2, 3, 4, 5, 7, 8, 13}) {
        // Tries each length up to 200, then steps by 37. Since 37 leaves remainder 1 on division
        // by 4, the longer lengths still run through all four sizes of partial tail.
        for (size_t length = 0; length + start <= data.size(); length += (length < 200 ? 1 : 37)) {
            // The region alone, exactly sized, so the uncovered tail is the end of the allocation.
            Bytes region(data.begin() + static_cast<std::ptrdiff_t>(start),
                         data.begin() + static_cast<std::ptrdiff_t>(start + length));
            // The expected value comes from the image builder's data_checksum, so the function
            // under test is not compared with itself.
            const uint32_t expected = imagebuilder::data_checksum(region, 0, length);
            auto copy = exact_copy(region, length);
            ASSERT_EQ(rom_xor_words(copy.get(), static_cast<uint32_t>(length)), expected)
                << "start " << start << " length " << length;
            // And in place, at an unaligned address inside a larger buffer.
            ASSERT_EQ(rom_xor_words(data.data() + start, static_cast<uint32_t>(length)), expected);
        }
    }
}

TEST_F(RomFormat, DataChecksumLeavesTheLastPartialWordOut) {
    const uint8_t bytes[11] = {1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB, 0xCC};
    // Two whole words are combined, read little-endian; 0xAA, 0xBB and 0xCC do not fill a third
    // and have no effect.
    EXPECT_EQ(rom_xor_words(bytes, 11), 0x04030201u ^ 0x08070605u);
    // Fewer than four bytes hold no whole word, so the XOR of nothing, 0, is returned.
    for (uint32_t length = 0; length < 4; ++length) {
        EXPECT_EQ(rom_xor_words(bytes, length), 0u) << length;
    }
    EXPECT_EQ(rom_xor_words(nullptr, 100), 0u);
}

// --- Version text --------------------------------------------------------------

TEST_F(RomFormat, VersionText) {
    const struct {
        uint32_t version;
        const char *text;
    } cases[] = {
        {0x010A0012, "1.10.0.18"},
        {0xFFFFFFFF, "255.255.255.255"},
        {0, "0.0.0.0"},
        {0x80000001, "128.0.0.1"},
    };
    for (const auto &c : cases) {
        char text[ROM_VERSION_TEXT_SIZE];
        // Filling the buffer first means the comparison can only succeed if the function wrote the
        // terminator itself.
        std::memset(text, 'x', sizeof text);
        rom_version_text(c.version, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    char text[ROM_VERSION_TEXT_SIZE];
    rom_version_text(0xFFFFFFFF, text, sizeof text);
    // The longest possible text is 15 characters, which with its NUL exactly fills
    // ROM_VERSION_TEXT_SIZE.
    EXPECT_EQ(std::strlen(text), 15u);

    char small[6];
    // A buffer that is too small gets a cut but terminated text: 5 characters and the NUL in 6
    // bytes.
    rom_version_text(0xFFFFFFFF, small, sizeof small);
    EXPECT_STREQ(small, "255.2");
}

// --- Record copies -----------------------------------------------------------

TEST_F(RomFormat, RecordCopiesStopAtTheEndOfTheImage) {
    const Bytes image = imagebuilder::sample_image();
    // 50 is not a multiple of 4, so the copy ends in the middle of a word: bytes 48 and 49 are
    // taken over and the rest of the record stays 0.
    auto short_copy = exact_copy(image, 50);
    const RomHeader header = rom_header_read(short_copy.get(), 50);
    EXPECT_EQ(std::memcmp(&header, image.data(), 50), 0);
    const auto *tail = reinterpret_cast<const uint8_t *>(&header);
    for (size_t k = 50; k < sizeof header; ++k) {
        ASSERT_EQ(tail[k], 0) << k;
    }

    // 200 bytes hold the header at 140 whole, ending at 184, but only 16 bytes of the next one.
    // Its partition_offset, at 40 within the header, therefore reads as 0.
    auto headers = exact_copy(image, 200);
    const PartitionHeader whole = partition_header_read(headers.get(), 200, 140);
    EXPECT_EQ(std::memcmp(&whole, image.data() + 140, 44), 0);
    const PartitionHeader part = partition_header_read(headers.get(), 200, 184);
    EXPECT_EQ(std::memcmp(&part, image.data() + 184, 16), 0);
    EXPECT_EQ(part.partition_offset, 0u);
    // The offset is 2^32. Cut to 32 bits it would be 0 and the copy would return the ROM header's
    // magic; kept in 64 bits it lies past the end and the record stays zeroed.
    const PartitionHeader none = partition_header_read(headers.get(), 200, 0x1'0000'0000ull);
    EXPECT_EQ(none.magic_num, 0u);
}

// --- Dumps -------------------------------------------------------------------

std::vector<std::string> debug_messages() {
    std::vector<std::string> out;
    for (const LogLine &line : g_lines) {
        // Checks the level while collecting, so tests that compare the texts also verify that each
        // line was logged at debug level.
        EXPECT_EQ(line.level, LOG_LEVEL_DEBUG) << line.message;
        out.push_back(line.message);
    }
    return out;
}

TEST_F(RomFormat, RomHeaderDumpLines) {
    // Fields that the dump does not print, such as mcu_flags, stay 0.
    RomHeader h{};
    h.magic_num = 0x52524F4D;
    h.rom_header_size = 0x80;
    h.rom_header_checksum = 0xDEADBEEF;
    h.rom_type = 1;
    h.process_type = 2;
    h.partition_num = 3;
    h.device_id = 0xD5;
    h.oem_id = 5;
    h.rom_version = 0x010A0012;
    h.rom_size = 0xABC;
    h.rom_checksum = 0x1234;
    h.mid_version = 0x77;
    h.sw_protect = 0x88;
    h.encrypt_type = 1;
    rom_header_dump(h);
    // Comparing the whole list fixes the number and order of the lines too. The order is not that
    // of the record: mid_version and sw_protect are printed before rom_size.
    EXPECT_EQ(
        debug_messages(),
        (std::vector<std::string>{"\nmagic_num: 52524f4d\n", "rom_header_size: 80\n", "rom_header_checksum: deadbeef\n",
                                  "rom_type: 1\n", "process_type: 2\n", "partition_num: 3\n", "device_id: d5\n",
                                  "oem_id: 5\n", "rom_version: 10a0012\n", "mid_version: 77\n", "sw_protect: 88\n",
                                  "rom_size: abc\n", "rom_checksum: 1234\n\n", "encrypt_type: 0x1\n\n"}));
}

TEST_F(RomFormat, PartitionHeaderDumpLines) {
    // Initialized by position, so the values follow the record's field order from magic_num to
    // partition_offset.
    const PartitionHeader p{0x52504154, 0x20, 0xCAFE, 1, 1, 7, 0xFF, 0x01000002, 0x1000, 0x55AA, 0x110};
    partition_header_dump(p);
    EXPECT_EQ(debug_messages(),
              (std::vector<std::string>{"\nmagic_num: 52504154\n", "partition_header_size: 20\n",
                                        "partition_header_checksum: cafe\n", "partition_type: 1\n", "process_type: 1\n",
                                        "partition_data_type: 7\n", "partition_id: ff\n",
                                        "partition_version: 1000002\n", "partition_size: 1000\n",
                                        "partition_checksum: 55aa\n", "partition_offset: 110\n\n\n"}));
}

TEST_F(RomFormat, ImageDumpOfTheSample) {
    dump(imagebuilder::sample_image());
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines[0].message, "rom--------:0x52524f4d\n");
    EXPECT_EQ(g_lines[0].level, LOG_LEVEL_DEBUG);
    EXPECT_EQ(g_lines[1].message, "\nmagic_num: 52524f4d\n");
    EXPECT_TRUE(lines_up_to(LOG_LEVEL_INFO).empty());  // everything at debug level
    // One line from the ROM header and one from each of the three partition headers.
    EXPECT_EQ(count_containing("\nmagic_num: "), 4);
    EXPECT_EQ(count_containing("\nmagic_num: 52504154\n"), 3);
    EXPECT_EQ(count_containing("partition_offset: "), 3);
    EXPECT_EQ(count_containing("MISMATCH"), 0);
    // Counts the outcome lines only, one for the ROM header and three for the partitions; the
    // field lines spell it "header_checksum" with an underscore and do not match.
    EXPECT_EQ(count_containing("header checksum"), 4);
    EXPECT_EQ(count_containing("data checksum"), 4);
}

TEST_F(RomFormat, ImageDumpReportsEachFailedRuleAndWalksOn) {
    ImageBuilder builder = imagebuilder::sample_builder();
    // Values set here are stored as they are, in place of the computed checksums, so the partition
    // itself stays intact while its stored sum is wrong.
    builder.partitions[1].partition_checksum = 0x1234;
    builder.partitions[2].partition_header_checksum = 0x5678;
    Bytes image = builder.build();
    image[60] ^= 1;        // the ROM header checksum
    image.back() ^= 0x80;  // the ROM data checksum and partition 2's data
    dump(image);
    // A failed checksum is reported at debug level and does not end the walk; error lines are kept
    // for ranges outside the image and a wrong magic.
    EXPECT_TRUE(lines_up_to().empty());
    EXPECT_EQ(count_containing("rom header checksum over 0x8..0x8c: MISMATCH"), 1);
    EXPECT_EQ(count_containing("rom data checksum at 0x8c"), 1);
    EXPECT_EQ(count_containing("partition 0 header checksum: ok"), 1);
    EXPECT_EQ(count_containing("partition 0 data checksum"), 1);
    EXPECT_EQ(count_containing("partition 1 data checksum cal:"), 1);
    EXPECT_EQ(count_containing("stored:1234: MISMATCH"), 1);
    EXPECT_EQ(count_containing("partition 2 header checksum: MISMATCH"), 1);
    // The five are the ROM header, the ROM data, the data of partition 1, and both the header and
    // the data of partition 2.
    EXPECT_EQ(count_containing("MISMATCH"), 5);
}

TEST_F(RomFormat, ImageDumpShowsEncryptTypeOfAPlainFormHeader) {
    ImageBuilder builder;
    // The largest S of the plain form, one below ROM_HEADER_SCRAMBLED_SIZE: the header is 139
    // bytes, which still includes encrypt_type at 120.
    builder.header.rom_header_size = 127;
    builder.header.encrypt_type = 1;
    dump(builder.build());
    EXPECT_EQ(count_containing("rom_header_size: 7f\n"), 1);
    EXPECT_EQ(count_containing("encrypt_type: 0x1\n\n"), 1);
    EXPECT_TRUE(lines_up_to().empty());
}

// A plain-form header is S + 12 bytes: an image shorter than the 140-byte
// record is dumped, the record's words past the end showing as 0.
TEST_F(RomFormat, ImageDumpOfAPlainFormImageShorterThanTheRecord) {
    Bytes image(12, 0);
    put_word(image, 0, RROM_MAGIC);  // S = 0: a 12-byte header, checksum 0
    dump(image);
    EXPECT_TRUE(lines_up_to().empty());
    EXPECT_EQ(count_containing("rom_header_size: 0\n"), 1);
    EXPECT_EQ(count_containing("encrypt_type: 0x0\n\n"), 1);
    EXPECT_EQ(count_containing("rom header checksum over 0x8..0xc: ok"), 1);
    // The data region starts at 12, right at the end of the image. rom_size lies past the end and
    // reads as 0, and an empty range there still counts as inside, so 0 is compared with 0.
    EXPECT_EQ(count_containing("rom data checksum at 0xc len:0 cal:0 stored:0: ok"), 1);

    put_word(image, 4, 1);  // S = 1: the 13-byte header is cut
    g_lines.clear();
    dump(image);
    const auto errors = lines_up_to();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("rom dump stopped: rom header at offset 0x0 (0xd bytes)"), std::string::npos)
        << errors[0].message;
}

TEST_F(RomFormat, ImageDumpStopsAtAWrongMagic) {
    Bytes image = imagebuilder::sample_image();
    // The bytes of RROM_MAGIC in reverse order.
    put_word(image, 0, 0x4D4F5252);
    dump(image);
    // Only the first word and the error are logged; no header field is printed after a wrong
    // magic.
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].message, "rom--------:0x4d4f5252\n");
    EXPECT_EQ(g_lines[0].level, LOG_LEVEL_DEBUG);
    EXPECT_EQ(g_lines[1].message, "UPD_MSG_ARG_ADDR_ERR\n");
    EXPECT_EQ(g_lines[1].level, LOG_LEVEL_ERROR);
}

// Every truncation of an image: a ROM data region that runs past the end
// is reported with an error line naming its offset and left unchecked, and
// the walk still dumps every partition header inside the image, stopping
// with one error line at the first range that no longer fits. Nothing past
// the end is read.
class RomTruncation : public RomFormat, public ::testing::WithParamInterface<bool> {};

TEST_P(RomTruncation, EveryLengthWalksToTheFirstRangePastTheEnd) {
    ImageBuilder builder = imagebuilder::sample_builder();
    const bool headers_only = GetParam();
    if (headers_only) {
        // 132 bytes from 140 end at 272, exactly behind the third partition header. Cuts in the
        // partition data then give no error for the ROM data region, only the one that stops the
        // walk.
        builder.header.rom_size = 3 * 44;  // the ROM data region ends before the partition data
    }
    const Bytes image = builder.build();
    const auto layout = builder.layout();
    const uint64_t rom_data_end = 140 + (headers_only ? 3 * 44 : image.size() - 140);

    // The offsets the error lines name for a truncated length (the order of
    // the reads), and how many partition headers are dumped.
    struct Expected {
        std::vector<uint64_t> errors;
        size_t headers = 0;
    };
    // A model of the dump's checks, in the same order as rom_dump_image makes them; a change to
    // that order has to be made here too.
    auto expected = [&](uint64_t length) {
        Expected e;
        // Covers two different errors, the missing first word below 4 bytes and the missing ROM
        // header up to 139, which both name offset 0.
        if (length < ROM_HEADER_BYTES) {
            e.errors.push_back(0);
            return e;
        }
        // No return here: an incomplete data region is reported and the walk goes on.
        if (length < rom_data_end) {
            e.errors.push_back(140);
        }
        for (size_t i = 0; i < builder.partitions.size(); ++i) {
            if (layout.partition_headers[i] + 44 > length) {
                e.errors.push_back(layout.partition_headers[i]);
                return e;
            }
            // Counted before the data range is tested, because the dump prints a header before it
            // looks at the data the header points to.
            ++e.headers;
            if (layout.partition_data[i] + builder.partitions[i].data.size() > length) {
                e.errors.push_back(layout.partition_data[i]);
                return e;
            }
        }
        return e;
    };

    // Includes the full length, so the uncut image goes through the same comparison.
    for (size_t length = 0; length <= image.size(); ++length) {
        g_lines.clear();
        auto copy = exact_copy(image, length);
        rom_dump_image(copy.get(), length);
        const Expected e = expected(length);
        const auto errors = lines_up_to();
        ASSERT_EQ(errors.size(), e.errors.size()) << "length " << length;
        for (size_t k = 0; k < errors.size(); ++k) {
            ASSERT_NE(errors[k].message.find("offset " + hex(e.errors[k]) + " "), std::string::npos)
                << "length " << length << ": " << errors[k].message;
        }
        // Each dumped partition header prints this field once, which makes it a count of the
        // headers.
        ASSERT_EQ(count_containing("partition_offset: "), static_cast<int>(e.headers)) << "length " << length;
    }
    // Guards the model itself: for the whole image it must predict no errors.
    EXPECT_TRUE(expected(image.size()).errors.empty());
}

// A download cut inside the last partition's data: the two partitions
// before it are dumped and checked whole, the third one's header too.
TEST_F(RomFormat, ImageDumpOfACutDownloadShowsItsPartitions) {
    const ImageBuilder builder = imagebuilder::sample_builder();
    Bytes image = builder.build();
    const auto layout = builder.layout();
    // Keeps a single byte of the last partition's data, so its header is whole but its data range
    // does not fit.
    image.resize(layout.partition_data[2] + 1);
    dump(image);
    const auto errors = lines_up_to();
    ASSERT_EQ(errors.size(), 2u);
    // The first length is what the header promises, the second what is left after the cut.
    // substr(2) drops the "0x" that hex() adds, since the literal already has it.
    EXPECT_EQ(errors[0].message, "rom dump: rom data at offset 0x8c (0x" + hex(layout.image_size - 140).substr(2) +
                                     " bytes) reaches past the end of the image (0x" + hex(image.size()).substr(2) +
                                     " bytes), not checked\n");
    EXPECT_NE(errors[1].message.find("rom dump stopped: partition 2 data at offset " + hex(layout.partition_data[2])),
              std::string::npos)
        << errors[1].message;
    EXPECT_EQ(count_containing("partition 0 data checksum cal:"), 1);
    EXPECT_EQ(count_containing("partition 1 data checksum cal:"), 1);
    EXPECT_EQ(count_containing("partition 2 header checksum: ok"), 1);
    // Data that does not fit is not summed at all, so a cut image shows no false mismatch.
    EXPECT_EQ(count_containing("MISMATCH"), 0);
}

INSTANTIATE_TEST_SUITE_P(RomDataRegion, RomTruncation, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "HeadersOnly" : "WholeImage"; });

TEST_F(RomFormat, ImageDumpNamesTheOffsetOfFieldsPointingPastTheEnd) {
    const ImageBuilder sample = imagebuilder::sample_builder();
    const Bytes image = sample.build();
    const auto layout = sample.layout();
    const uint64_t size = image.size();
    // Each case overwrites one header word. S = 0xFFFFFFF0 passes the 140-byte header check, but
    // its checksum extent of 0xFFFFFFFC does not fit, so the dump stops at offset 0. With S = size
    // - 12 the data starts exactly at the end, and both the data region and the first partition
    // header are reported there. partition_offset 0xFFFFFFFC plus the data size would wrap in 32
    // bits to a small, valid-looking end.
    const struct {
        const char *name;
        uint64_t word_offset;
        uint32_t value;
        std::vector<uint64_t> errors;  // offsets named by the error lines
    } cases[] = {
        {"S beyond the image", 4, 0xFFFFFFF0, {0}},
        // The data region is left unchecked, then the first header is missing.
        {"S puts the data region past the end", 4, static_cast<uint32_t>(size - 12), {size, size}},
        // Left unchecked; the walk finds every partition whole.
        {"rom_size", 36, 0xFFFFFFFF, {140}},
        {"P of partition 0", 140 + 4, 0xFFFFFFF0, {140}},
        {"partition_offset of partition 1", 184 + 40, static_cast<uint32_t>(size), {size}},
        {"partition_offset wrapping", 184 + 40, 0xFFFFFFFC, {0xFFFFFFFC}},
        {"partition_size of partition 2", 228 + 32, static_cast<uint32_t>(size), {layout.partition_data[2]}},
        {"partition_size of 4 GiB - 1", 140 + 32, 0xFFFFFFFF, {layout.partition_data[0]}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes changed = image;
        // The changed word also breaks checksums, but those mismatches are debug lines and do not
        // count among the expected errors.
        put_word(changed, c.word_offset, c.value);
        expect_errors_at(changed, c.errors);
    }
}

TEST_F(RomFormat, ImageDumpStopsWhenPartitionNumNamesMissingHeaders) {
    ImageBuilder builder;
    for (uint32_t id = 0; id < 3; ++id) {
        // Partitions without data: the image is only headers, 140 + 3 * 44 = 272 bytes.
        builder.add_partition(id, {});
    }
    // 14 is the highest count that is walked in full, so the limit does not come into play and the
    // walk must stop at the missing fourth header, at 272 or 0x110.
    builder.header.partition_num = 14;
    const Bytes image = builder.build();
    ASSERT_EQ(image.size(), 272u);
    expect_stop_at(image, 272);
    EXPECT_EQ(count_containing("partition 3 header at offset 0x110 "), 1);
    EXPECT_EQ(count_containing("partition_offset: "), 3);
}

TEST_F(RomFormat, ImageDumpWalksAtMost14Headers) {
    ImageBuilder builder;
    // Two more than MAX_PARTITIONS, all of them really present, so only the limit can end the
    // walk.
    for (uint32_t id = 0; id < 16; ++id) {
        builder.add_partition(id, imagebuilder::pattern_bytes(8, id));
    }
    dump(builder.build());
    // Exceeding the limit is a debug note, not an error.
    EXPECT_TRUE(lines_up_to().empty());
    EXPECT_EQ(count_containing("partition_num 16 is above 14"), 1);
    EXPECT_EQ(count_containing("partition_offset: "), 14);
    EXPECT_EQ(count_containing("partition 13 data checksum"), 1);
    // The trailing space keeps the needle to partition index 14; the note about the limit is
    // spelled "partition_num" and does not match.
    EXPECT_EQ(count_containing("partition 14 "), 0);
}

TEST_F(RomFormat, ImageDumpOfTinyImages) {
    // All are too short for the first word, so the dump ends before reading anything, with the
    // error as its only line.
    for (size_t length : {0, 1, 3}) {
        g_lines.clear();
        auto copy = exact_copy(Bytes(4, 0x4D), length);
        rom_dump_image(copy.get(), length);
        const auto errors = lines_up_to();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].message.find("offset 0x0 "), std::string::npos);
        EXPECT_EQ(g_lines.size(), 1u);
    }
    g_lines.clear();
    // For a null image the given length is replaced by 0, so the claimed 1000 bytes are never read
    // and the first-word error appears.
    rom_dump_image(nullptr, 1000);
    EXPECT_EQ(lines_up_to().size(), 1u);
}

}  // namespace
