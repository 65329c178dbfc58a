// The token generator: its worked examples from fixed seed inputs, and the
// form of tokens from the real inputs.
#include <gtest/gtest.h>

#include <string>

#include "paths/random_token.h"

namespace onefile_test {
namespace {

constexpr wchar_t token_alphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct seed_case {
    int64_t counter;
    uint32_t process_id;
    uint64_t counter_address;
    const wchar_t* token;
};

class TokenFromSeedTest : public ::testing::TestWithParam<seed_case> {};

TEST_P(TokenFromSeedTest, GivesTheToken) {
    wchar_t token[random_token_capacity + 1];
    token[random_token_capacity] = L'#';
    make_random_token_from(GetParam().counter, GetParam().process_id, GetParam().counter_address, token);
    EXPECT_STREQ(token, GetParam().token);
    EXPECT_EQ(token[random_token_capacity], L'#') << "written past the token";
    EXPECT_TRUE(is_random_token(token));
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenFromSeedTest, ::testing::Values(
    // Seed 0x8695BEFF; bytes 1A 8A CC 78 6A 28 FB FD.
    seed_case{0x0000001234567890, 4660, 0x000000A1B2C3D4E8, L"GorMeGoo-_0"},
    // Inputs that cancel out to a zero seed start from 1: bytes 21 01 C5 4F
    // D1 D0 1A B2.
    seed_case{0, 0, 0, L"IQHFT9HQGrI"},
    seed_case{0x0000000500000005, 0, 0, L"IQHFT9HQGrI"},
    seed_case{0, 0x1234, 0x0000123400000000, L"IQHFT9HQGrI"},
    seed_case{-1, 0, 0, L"IQHFT9HQGrI"},
    // Seed 1 itself gives what a zero seed gives.
    seed_case{1, 0, 0, L"IQHFT9HQGrI"}));

TEST(RandomTokenTest, RealTokenHasElevenUrlSafeCharacters) {
    wchar_t token[random_token_capacity + 1];
    token[random_token_capacity] = L'#';
    make_random_token(token);
    const std::wstring text = token;
    EXPECT_EQ(text.size(), 11u);
    EXPECT_EQ(text.find_first_not_of(token_alphabet), std::wstring::npos);
    // The last character carries two zero bits.
    EXPECT_EQ(std::wstring(token_alphabet).find(text.back()) % 4, 0u);
    EXPECT_EQ(token[random_token_capacity], L'#');
    EXPECT_TRUE(is_random_token(token));
}

}    // namespace
}    // namespace onefile_test
