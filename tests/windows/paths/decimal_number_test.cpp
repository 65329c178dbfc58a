// The reader of the numbers this program writes into names and variables:
// exactly the form "%lu" gives, up to a maximum, and nothing that a loose
// reader (wcstoul) would take as a number.
#include <gtest/gtest.h>

#include <stdint.h>

#include "paths/decimal_number.h"

namespace onefile_test {
namespace {

struct decimal_case {
    const wchar_t* text;
    uint64_t max;
    bool number;        // the whole text is one
    uint64_t value;
    size_t prefix;      // units of digits read_decimal_prefix takes; 0: refused
};

class DecimalNumberTest : public ::testing::TestWithParam<decimal_case> {};

TEST_P(DecimalNumberTest, ReadsOnlyTheWrittenForm) {
    const decimal_case& c = GetParam();
    uint64_t value = 12345;
    EXPECT_EQ(read_decimal(c.text, c.max, &value), c.number);
    EXPECT_EQ(value, c.number ? c.value : 12345u) << "set only when read";
    value = 12345;
    const wchar_t* const end = read_decimal_prefix(c.text, c.max, &value);
    EXPECT_EQ(end == nullptr ? 0 : static_cast<size_t>(end - c.text), c.prefix);
    if (end != nullptr) EXPECT_EQ(value, c.value);
}

constexpr uint64_t dword = max_process_id;

INSTANTIATE_TEST_SUITE_P(Table, DecimalNumberTest, ::testing::Values(
    decimal_case{LR"(0)", dword, true, 0, 1},
    decimal_case{LR"(7)", dword, true, 7, 1},
    decimal_case{LR"(4294967295)", dword, true, 4294967295u, 10},
    decimal_case{LR"(4294967296)", dword, false, 0, 0},              // one past the maximum
    decimal_case{LR"(99999999999999999999)", UINT64_MAX, false, 0, 0},  // past 64 bits
    decimal_case{LR"(18446744073709551615)", UINT64_MAX, true, UINT64_MAX, 20},
    decimal_case{LR"(5)", 4, false, 0, 0},                            // a digit past a small maximum
    decimal_case{LR"()", dword, false, 0, 0},
    decimal_case{LR"(012)", dword, false, 0, 0},                      // leading zero
    decimal_case{LR"(00)", dword, false, 0, 0},
    decimal_case{LR"(+12)", dword, false, 0, 0},                      // sign
    decimal_case{LR"(-1)", dword, false, 0, 0},
    decimal_case{LR"( 12)", dword, false, 0, 0},                      // blank before
    decimal_case{LR"(12 )", dword, false, 12, 2},                     // blank behind: a prefix only
    decimal_case{LR"(12_345)", dword, false, 12, 2},
    decimal_case{LR"(0x1F)", dword, false, 0, 1},                     // "0", then no digit
    decimal_case{L"\x0661\x0662", dword, false, 0, 0}));              // Arabic-Indic digits

}    // namespace
}    // namespace onefile_test
