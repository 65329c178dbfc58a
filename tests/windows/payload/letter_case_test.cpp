// The letter case table that the packer's duplicate check and the
// bootstrap's writer choice share (payload/entry_name_rules.h), against the
// system's own upper case for every unit of the Basic Multilingual Plane.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "payload/entry_name_rules.h"

namespace {

using upcase_function = WCHAR(WINAPI*)(WCHAR);

std::string hex(unsigned unit) {
    char text[8];
    std::snprintf(text, sizeof text, "U+%04X", unit);
    return text;
}

// Every unit the system upper-cases, the table does the same; the ordinal
// comparison that ignores case takes the two for one; and the table adds
// upper cases only where the system has none.
TEST(LetterCaseTest, TableHoldsTheSystemsUpperCaseOfEveryUnit) {
    const auto system_upper_case = reinterpret_cast<upcase_function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlUpcaseUnicodeChar")));
    ASSERT_NE(system_upper_case, nullptr);
    unsigned mapped = 0;
    unsigned added = 0;
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const wchar_t unit = static_cast<wchar_t>(u);
        const wchar_t system = system_upper_case(unit);
        const wchar_t table = entry_name_rules::upper_case(unit);
        ASSERT_EQ(entry_name_rules::measured_upper_case(unit), system) << hex(u);
        if (system != unit) {
            ++mapped;
            ASSERT_EQ(table, system) << hex(u);
            ASSERT_EQ(CompareStringOrdinal(&unit, 1, &system, 1, TRUE), CSTR_EQUAL) << hex(u);
        } else if (table != unit) {
            ++added;
            // An addition names an upper-case letter of the system's own.
            ASSERT_EQ(system_upper_case(table), table) << hex(u);
        }
        ASSERT_EQ(entry_name_rules::upper_case(table), table) << hex(u) << ": the upper case is its own upper case";
    }
    EXPECT_EQ(mapped, 1163u) << "Wine 8's table, as measured when the table was made";
    EXPECT_EQ(added, sizeof entry_name_rules::upper_case_additions / sizeof entry_name_rules::upper_case_additions[0]);
    EXPECT_EQ(entry_name_rules::upper_case(L'\x131'), L'I');
    EXPECT_EQ(entry_name_rules::upper_case(L'\x17F'), L'S');
}

// The packer folds char16_t names, the bootstrap hashes wchar_t ones: for
// every unit both agree, so two names the packer would refuse as one file
// always share a writer.
TEST(LetterCaseTest, PackerAndBootstrapAgreeOnEveryUnit) {
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const char16_t packer_unit = static_cast<char16_t>(u);
        const wchar_t bootstrap_unit = static_cast<wchar_t>(u);
        const char16_t packer_upper = entry_name_rules::upper_case(packer_unit);
        const wchar_t bootstrap_upper = entry_name_rules::upper_case(bootstrap_unit);
        ASSERT_EQ(static_cast<unsigned>(packer_upper), static_cast<unsigned>(bootstrap_upper)) << hex(u);
        const wchar_t name[] = {L'a', bootstrap_unit, L'.', L't'};
        const wchar_t upper_name[] = {L'A', bootstrap_upper, L'.', L'T'};
        ASSERT_EQ(entry_name_rules::folded_name_hash(name, 4), entry_name_rules::folded_name_hash(upper_name, 4))
            << hex(u);
    }
}

}  // namespace
