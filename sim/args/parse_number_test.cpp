// The stand-ins' number rule: what it takes, what it refuses, and that a
// refusal leaves the value as it was.

#include <gtest/gtest.h>

#include <cstdint>

#include "sim/args/parse_number.h"

namespace {

// One row of the table below. `name` becomes the suffix of the generated test's name, so it has to
// be unique and free of spaces; a refused row carries 0 in `value`, which the test does not look
// at.
struct NumberCase {
    const char *name;
    const char *text;
    uint64_t max;
    bool accepted;
    uint64_t value;  // when accepted
};

class ParseNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumber, TakesOnlyAWholeNumberInRange) {
    const NumberCase &c = GetParam();
    // A marker no accepted row expects, so a missing store shows up as well as an unwanted one.
    uint64_t value = 0x5A5A;
    EXPECT_EQ(sim_args::parse_number(c.text, c.max, &value), c.accepted);
    EXPECT_EQ(value, c.accepted ? c.value : 0x5A5A);
}

// Two refusals need UINT64_MAX as `max` to prove anything: strtoull turns "-1" into UINT64_MAX,
// and also returns that for 2^64 while setting ERANGE. Both would pass the range check, so the
// sign check and the errno check must catch them.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNumber,
    ::testing::Values(NumberCase{"Decimal", "120", 1000, true, 120}, NumberCase{"Zero", "0", 1000, true, 0},
                      NumberCase{"LeadingZeroIsDecimal", "010", 1000, true, 10},
                      NumberCase{"Hex", "0xC002", 0xFFFFFFFF, true, 0xC002},
                      NumberCase{"HexUpperX", "0XA130", 0xFFFFFFFF, true, 0xA130},
                      NumberCase{"AtMax", "0xFFFFFFFF", 0xFFFFFFFF, true, 0xFFFFFFFF},
                      NumberCase{"AboveMax", "0x100000000", 0xFFFFFFFF, false, 0},
                      NumberCase{"DecimalAboveMax", "86401", 86400, false, 0},
                      NumberCase{"BeyondSixtyFourBits", "18446744073709551616", UINT64_MAX, false, 0},
                      NumberCase{"Null", nullptr, 1000, false, 0}, NumberCase{"Empty", "", 1000, false, 0},
                      NumberCase{"HexPrefixOnly", "0x", 1000, false, 0},
                      NumberCase{"Negative", "-1", UINT64_MAX, false, 0}, NumberCase{"Plus", "+1", 1000, false, 0},
                      NumberCase{"LeadingSpace", " 1", 1000, false, 0},
                      NumberCase{"TrailingText", "12s", 1000, false, 0},
                      NumberCase{"HexDigitsInDecimal", "1a", 1000, false, 0}),
    [](const ::testing::TestParamInfo<NumberCase> &info) { return std::string(info.param.name); });

}  // namespace
