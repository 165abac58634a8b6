// The key-value reader's grammar, its cut-off points and its defaults.
#include "env/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/harness/harness.h"

namespace {

using namespace std::string_literals;

// The tests write small key-value files to one path and read them back through ini_get_value, with
// most of the grammar held in a table of texts and expected results. The later tests also call
// ini_load_text, ini_find_key and the string helpers directly to check the size limit, the
// reported indexes and the handling of null arguments. Output buffers are often filled with 'Z'
// beforehand, so that bytes the reader wrote can be told from bytes it left alone. The fixture
// removes the file around each test, so a test that writes none sees a missing file.
constexpr const char *kPath = "/tmp/ini_test.conf";

struct GrammarCase {
    const char *label;
    std::string text;
    const char *section;
    const char *key;
    int found;
    std::string value;  // expected when found
};

// 150 characters: a blank at index 0, the a's at 1 to 97, a blank at 98 and the b's from 99.
// Cutting to 99 characters therefore ends exactly on the second blank. Trimming first would let
// one b through, which is how the test tells the two orders apart.
const std::string kLong150 = " " + std::string(97, 'a') + " " + std::string(51, 'b');

// Some cases put "A=0" in front because the blanks before the first line of a section are skipped:
// " ;RomVersion=1" is a comment there, but on a later line the ';' is no longer the first
// character and becomes part of the key. The cases with an embedded NUL need the s suffix, since a
// string built from a plain literal would stop at the NUL.
const GrammarCase kGrammarCases[] = {
    {"trailing_space", "[Version]\nRomVersion = 1.0.0.5 \n", "Version", "RomVersion", 1, "1.0.0.5"},
    {"trailing_tab", "[Version]\nRomVersion=\t1.2\t\t\n", "Version", "RomVersion", 1, "1.2"},
    {"further_equals", "[Version]\nRomVersion=a=b\n", "Version", "RomVersion", 1, "a=b"},
    {"empty_value", "[Version]\nRomVersion=\n", "Version", "RomVersion", 1, ""},
    {"value_taken_literally", "[Version]\nK= a ;b \"c\" [d] \n", "Version", "K", 1, "a ;b \"c\" [d]"},
    {"key_is_case_sensitive", "[Version]\nromversion=1\n", "Version", "RomVersion", 0, ""},
    {"section_is_case_sensitive", "[version]\nRomVersion=1\n", "Version", "RomVersion", 0, ""},
    {"blanks_inside_brackets", "[ \tVersion  ]\nRomVersion=1\n", "Version", "RomVersion", 1, "1"},
    {"newline_inside_brackets", "[Version\n]\nRomVersion=1\n", "Version", "RomVersion", 0, ""},
    {"indented_header", "  [Version]\nRomVersion=1\n", "Version", "RomVersion", 0, ""},
    {"header_mid_line", "x [Version]\nRomVersion=1\n", "Version", "RomVersion", 0, ""},
    {"comment", "[Version]\n;RomVersion=1\nRomVersion=2\n", "Version", "RomVersion", 1, "2"},
    {"comment_only_at_first_char", "[Version]\nA=0\n ;RomVersion=1\n", "Version", ";RomVersion", 1, "1"},
    {"line_starting_with_equals", "[Version]\n=1\n", "Version", "", 0, ""},
    {"blank_key", "[Version]\nA=0\n =1\n", "Version", "", 1, "1"},
    {"first_equals_splits", "[Version]\nRom=Version=1\n", "Version", "Rom=Version", 0, ""},
    {"first_equals_value", "[Version]\nRom=Version=1\n", "Version", "Rom", 1, "Version=1"},
    {"other_section_only", "[Other]\nRomVersion=1\n", "Version", "RomVersion", 0, ""},
    {"key_before_any_header", "RomVersion=1\n[Version]\nA=2\n", "Version", "RomVersion", 0, ""},
    {"section_ends_at_next_header", "[Version]\nA=1\n[Other]\nB=2\n", "Version", "B", 0, ""},
    {"later_same_named_section", "[Version]\nA=1\n[Other]\nB=2\n[Version]\nB=3\n", "Version", "B", 1, "3"},
    {"first_match_wins", "[Version]\nB=1\nB=2\n[Version]\nB=3\n", "Version", "B", 1, "1"},
    {"crlf_line_ends", "[Version]\r\nA=1\r\nRomVersion=7\r\n", "Version", "RomVersion", 1, "7"},
    {"cr_line_ends", "[Version]\rRomVersion=7\rB=8\r", "Version", "B", 1, "8"},
    {"key_on_header_line", "[Version]RomVersion=7\n", "Version", "RomVersion", 1, "7"},
    {"first_line_blanks_skipped", "[Version]\n ;RomVersion=1\n", "Version", ";RomVersion", 0, ""},
    {"whitespace_after_header", "[Version]  \n\n \t\n RomVersion=7", "Version", "RomVersion", 1, "7"},
    {"header_without_bracket", "[Version\nRomVersion=1\n", "Version", "RomVersion", 0, ""},
    // The first name runs to the only ']', swallowing the second '['.
    {"name_across_lines", "[Other\n[Version]\nRomVersion=1\n", "Version", "RomVersion", 0, ""},
    {"nul_ends_text", "[Version]\nA=1\0\nRomVersion=2\n"s, "Version", "RomVersion", 0, ""},
    {"nul_ends_value", "[Version]\nA=1\0\nRomVersion=2\n"s, "Version", "A", 1, "1"},
    {"empty_file", "", "Version", "RomVersion", 0, ""},
    {"debug_file", "[LOGSERVER]\nenable=1\nmac=00:11:22:33:44:55\nprocess=upgrader,ui\n", "LOGSERVER", "process", 1,
     "upgrader,ui"},
};

class IniTest : public ::testing::Test {
protected:
    void SetUp() override { ::unlink(kPath); }
    void TearDown() override { ::unlink(kPath); }
};

TEST_F(IniTest, Grammar) {
    for (const GrammarCase &c : kGrammarCases) {
        SCOPED_TRACE(c.label);
        // Each case replaces the file's text, and the reader opens the file anew on every call, so
        // no case sees the one before it.
        harness::write_file(kPath, c.text);
        char out[100];
        // The fill lets a miss be recognised: with a null default the buffer must come back
        // unchanged.
        std::memset(out, 'Z', sizeof out);
        const int found = ini_get_value(c.section, c.key, out, sizeof out, nullptr, kPath);
        EXPECT_EQ(found, c.found);
        if (c.found == 1) {
            EXPECT_EQ(std::string(out), c.value);
        } else {
            EXPECT_EQ(out[0], 'Z') << "a miss without default leaves the buffer";
        }
    }
}

TEST_F(IniTest, ValueIsCutBeforeItIsTrimmed) {
    harness::write_file(
        kPath, "[Version]\nA=" + kLong150 + "\nB=" + std::string(150, 'v') + "\nC=" + std::string(100, 'c') + "\n");
    char out[100];
    ASSERT_EQ(ini_get_value("Version", "A", out, sizeof out, nullptr, kPath), 1);
    // The first 99 characters end in the blank that separates a and b.
    EXPECT_EQ(std::string(out), std::string(97, 'a'));
    ASSERT_EQ(ini_get_value("Version", "B", out, sizeof out, nullptr, kPath), 1);
    EXPECT_EQ(std::string(out), std::string(99, 'v'));
    // 100 characters equal the buffer size, which leaves no room for the terminator, so the last c
    // is lost.
    ASSERT_EQ(ini_get_value("Version", "C", out, sizeof out, nullptr, kPath), 1);
    EXPECT_EQ(std::string(out), std::string(99, 'c'));

    char one[1] = {'Z'};
    // A one-byte buffer has room for the terminator only. The key still counts as found, so the
    // result is 1 and not 0.
    EXPECT_EQ(ini_get_value("Version", "B", one, 1, nullptr, kPath), 1);
    EXPECT_EQ(one[0], '\0');
}

TEST_F(IniTest, WholeOutputBufferIsClearedOnHit) {
    harness::write_file(kPath, "[Version]\nA=xy\n");
    char out[8];
    std::memset(out, 'Z', sizeof out);
    ASSERT_EQ(ini_get_value("Version", "A", out, sizeof out, nullptr, kPath), 1);
    // The explicit length 8 is needed on both sides, because a string built without it would stop
    // at the first NUL and not see the bytes behind the value.
    EXPECT_EQ(std::string(out, sizeof out), std::string("xy\0\0\0\0\0\0", 8));
}

TEST_F(IniTest, TextEndsAfterItsFirst0x28000Bytes) {
    // Padding as one long comment line so that K's value straddles the cut.
    std::string text = "[Version]\nA=1\n;";
    const std::string tail = "\nK=abcdef\nLATE=1\n";
    // The text so far has 15 characters, so 163820 p's bring it to 5 short of the limit of 163840.
    // The first five characters of the tail, "\nK=ab", then fill the text exactly, and "cdef" and
    // the LATE line fall behind the cut.
    text += std::string(INI_TEXT_MAX - text.size() - 5, 'p');
    text += tail;
    ASSERT_EQ(text.substr(0, INI_TEXT_MAX).substr(INI_TEXT_MAX - 5), "\nK=ab");
    harness::write_file(kPath, text);

    char out[100];
    // The cut is no error: a value that runs into the end of the text is returned as far as it
    // goes.
    ASSERT_EQ(ini_get_value("Version", "K", out, sizeof out, nullptr, kPath), 1);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(ini_get_value("Version", "LATE", out, sizeof out, nullptr, kPath), 0);
    EXPECT_EQ(ini_get_value("Version", "A", out, sizeof out, nullptr, kPath), 1);

    // Static storage keeps the 160 KiB buffer off the stack. The extra byte takes the terminator,
    // which a full read puts at index INI_TEXT_MAX.
    static char buffer[INI_TEXT_MAX + 1];
    int length = -1;
    ASSERT_EQ(ini_load_text(kPath, buffer, &length), 1);
    EXPECT_EQ(length, INI_TEXT_MAX);
    EXPECT_EQ(buffer[INI_TEXT_MAX], '\0');
}

TEST_F(IniTest, DefaultsOnMiss) {
    char out[8];

    // Missing file: the default, zero-filled behind it.
    std::memset(out, 'Z', sizeof out);
    // SetUp removed the file and nothing has written it yet.
    EXPECT_EQ(ini_get_value("Version", "A", out, sizeof out, "0", kPath), 0);
    EXPECT_EQ(std::string(out, sizeof out), std::string("0\0\0\0\0\0\0\0", 8));

    // Missing file, no default: untouched.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(ini_get_value("Version", "A", out, sizeof out, nullptr, kPath), 0);
    EXPECT_EQ(std::string(out, sizeof out), std::string(8, 'Z'));

    // Missing key: a default longer than the buffer is cut.
    harness::write_file(kPath, "[Version]\nB=1\n");
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(ini_get_value("Version", "A", out, sizeof out, "FF:FF:FF:FF:FF:FF", kPath), 0);
    // Eight bytes hold seven characters of the default and the terminator.
    EXPECT_STREQ(out, "FF:FF:F");

    // An empty default clears the buffer.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(ini_get_value("Version", "A", out, sizeof out, "", kPath), 0);
    EXPECT_EQ(std::string(out, sizeof out), std::string(8, '\0'));

    // A found value, even empty, wins over the default.
    harness::write_file(kPath, "[Version]\nA=\n");
    // The key exists, so the result is 1 and the "0" is not used; the default stands in for a
    // missing key, not for an empty value.
    EXPECT_EQ(ini_get_value("Version", "A", out, sizeof out, "0", kPath), 1);
    EXPECT_STREQ(out, "");
}

TEST_F(IniTest, NullArgumentsTouchNothing) {
    harness::write_file(kPath, "[Version]\nA=1\n");
    // The calls below all pass a default of "0". The bytes must still be 'Z' afterwards, which
    // shows that the arguments are checked before any default is copied.
    char out[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(ini_get_value(nullptr, "A", out, sizeof out, "0", kPath), 0);
    EXPECT_EQ(ini_get_value("Version", nullptr, out, sizeof out, "0", kPath), 0);
    EXPECT_EQ(ini_get_value("Version", "A", out, sizeof out, "0", nullptr), 0);
    EXPECT_EQ(ini_get_value("Version", "A", nullptr, sizeof out, "0", kPath), 0);
    EXPECT_EQ(ini_get_value("Version", "A", out, 0, "0", kPath), 0);
    EXPECT_EQ(std::string(out, sizeof out), "ZZZZ");

    // Unlike ini_get_value, the loader does write on failure: it sets the length to 0 before it
    // looks at the other arguments.
    int length = 7;
    // Four bytes are enough only because the calls below fail before reading; a successful load
    // needs INI_TEXT_MAX + 1.
    char buffer[4];
    EXPECT_EQ(ini_load_text(nullptr, buffer, &length), 0);
    EXPECT_EQ(length, 0);
    length = 7;
    EXPECT_EQ(ini_load_text(kPath, nullptr, &length), 0);
    EXPECT_EQ(length, 0);
    length = 7;
    EXPECT_EQ(ini_load_text("/tmp/no_such_file", buffer, &length), 0);
    EXPECT_EQ(length, 0);
}

TEST_F(IniTest, FindKeyPositions) {
    const char *text = "[ Version ]\n\nA=1\n  Key\t= val \nB=2";
    int p[6] = {7, 7, 7, 7, 7, 7};
    ASSERT_EQ(ini_find_key("Version", "Key", text, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]), 1);
    const std::string t = text;
    // The positions are raw, with blanks included: the section name starts at the blank behind
    // '[', the key at its indentation, and its end is the tab before '='. For this text the six
    // values are 1, 13, 17, 22, 24 and 29, the last being the line end just behind the value.
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], static_cast<int>(t.find("A=1")));
    EXPECT_EQ(p[2], static_cast<int>(t.find("  Key")));
    EXPECT_EQ(p[3], static_cast<int>(t.find('\t')));
    EXPECT_EQ(p[4], static_cast<int>(t.find(" val")));
    EXPECT_EQ(p[5], static_cast<int>(t.find("\nB=2")));

    for (int &position : p) {
        position = 7;
    }
    // A search that ran and failed overwrites the 7s with -1, so no old position can be mistaken
    // for a hit.
    EXPECT_EQ(ini_find_key("Version", "Missing", text, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]), 0);
    for (int position : p) {
        EXPECT_EQ(position, -1);
    }

    for (int &position : p) {
        position = 7;
    }
    // A null argument returns before the outputs are reset, so here the 7s stay.
    EXPECT_EQ(ini_find_key("Version", nullptr, text, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]), 0);
    for (int position : p) {
        EXPECT_EQ(position, 7);
    }
}

TEST(StrHelpers, TrimAndCopy) {
    // Only spaces and tabs are trimmed. In " x\n " the newline stops the trimming from the right,
    // which leaves "x\n".
    const struct {
        const char *in;
        const char *out;
    } trims[] = {{"", ""}, {" \t ", ""}, {"\t a b \t", "a b"}, {"abc", "abc"}, {" x\n ", "x\n"}};
    for (const auto &t : trims) {
        char buffer[16];
        std::strcpy(buffer, t.in);
        // The result is the same pointer, since the text is moved to the front of its own buffer.
        EXPECT_EQ(str_trim(buffer), buffer);
        EXPECT_STREQ(buffer, t.out) << "in: '" << t.in << "'";
    }
    EXPECT_EQ(str_trim(nullptr), nullptr);

    char destination[8];
    // With no zeros in the buffer beforehand, the first copy reads as "abc" only if str_copy_n
    // writes the terminator itself.
    std::memset(destination, 'Z', sizeof destination);
    EXPECT_STREQ(str_copy_n(destination, "abcdef", 3), "abc");
    EXPECT_STREQ(str_copy_n(destination, "ab", 5), "ab");
    EXPECT_STREQ(str_copy_n(destination, "ab", 0), "");
}

}  // namespace
