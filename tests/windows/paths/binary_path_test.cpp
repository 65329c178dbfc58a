// The own executable path in both forms, final paths and short directory
// forms, on real files, directories and links.
#include <gtest/gtest.h>

#include <string>

#include "paths/binary_path.h"
#include "paths_test_helpers.h"

namespace onefile_test {
namespace {

std::wstring module_file_name() {
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    return std::wstring(path, length);
}

std::wstring directory_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }
std::wstring name_of(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

// The final path the system gives for an existing file, with its prefix.
std::wstring system_final_path(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), 0, 7, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << narrow(path);
    wchar_t buffer[4096];
    const DWORD length = GetFinalPathNameByHandleW(file, buffer, 4096, 0);
    CloseHandle(file);
    return std::wstring(buffer, length < 4096 ? length : 0);
}

std::wstring in_place(std::wstring path, void (*change)(wchar_t*, size_t)) {
    path.resize(4096, L'\0');
    change(path.data(), path.size());
    return path.c_str();
}

std::wstring resolved(std::wstring path, bool resolve = true, uint32_t capacity = 4096) {
    path.resize(capacity, L'\0');
    resolve_final_path(path.data(), capacity, resolve);
    return path.c_str();
}

// ---- The running test program -------------------------------------------

TEST(BinaryFilenameTest, BothVariantsAreComputedOnceAndKept) {
    const wchar_t* const plain = get_binary_filename(false);
    const wchar_t* const resolved_path = get_binary_filename(true);
    EXPECT_EQ(get_binary_filename(false), plain);
    EXPECT_EQ(get_binary_filename(true), resolved_path);
    EXPECT_NE(plain, resolved_path);

    const std::wstring module = module_file_name();
    EXPECT_EQ(std::wstring(plain), module);
    EXPECT_EQ(std::wstring(resolved_path), system_short_path(directory_of(module)) + L"\\" + name_of(module));
}

// ---- remove_long_path_prefix ------------------------------------------

struct prefix_case {
    const wchar_t* path;
    const wchar_t* result;
};

class LongPathPrefixTest : public ::testing::TestWithParam<prefix_case> {};

TEST_P(LongPathPrefixTest, RemovesDriveAndUncPrefixesOnly) {
    EXPECT_EQ(in_place(GetParam().path, remove_long_path_prefix), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongPathPrefixTest, ::testing::Values(
    prefix_case{LR"(\\?\C:\dir\file.exe)", LR"(C:\dir\file.exe)"},
    prefix_case{LR"(\\?\c:)", L"c:"},
    prefix_case{LR"(\\?\UNC\server\share\dir\file.exe)", LR"(\\server\share\dir\file.exe)"},
    prefix_case{LR"(\\?\UNC\)", LR"(\\)"},
    // A volume path without a drive letter keeps its prefix.
    prefix_case{LR"(\\?\Volume{0b1c2d3e-0000-0000-0000-100000000000}\dir)",
                LR"(\\?\Volume{0b1c2d3e-0000-0000-0000-100000000000}\dir)"},
    prefix_case{LR"(\\?\)", LR"(\\?\)"},
    prefix_case{LR"(\\?\CC:\x)", LR"(\\?\CC:\x)"},
    // Compared case-sensitively.
    prefix_case{LR"(\\?\unc\server\share)", LR"(\\?\unc\server\share)"},
    prefix_case{LR"(\\.\C:\dir)", LR"(\\.\C:\dir)"},
    prefix_case{LR"(\\server\share\x)", LR"(\\server\share\x)"},
    prefix_case{LR"(C:\dir)", LR"(C:\dir)"},
    prefix_case{L"", L""}));

// ---- resolve_final_path on real files --------------------------------

class FinalPathTest : public ::testing::Test {
protected:
    scratch_directory scratch;
    std::wstring file = scratch / L"Mixed Case.txt";
    void SetUp() override { write_file(file, "x"); }
};

TEST_F(FinalPathTest, GivesTheFinalPathWithoutPrefix) {
    // The final path carries the names as stored, whatever case was asked.
    std::wstring lower = file;
    for (wchar_t& unit : lower) unit = static_cast<wchar_t>(towlower(unit));
    EXPECT_EQ(resolved(lower), file);
    EXPECT_EQ(resolved(LR"(\\?\)" + file), file);
}

TEST_F(FinalPathTest, LeavesWhatCannotBeOpenedOrIsNotAskedFor) {
    // Not opened: the path stays as given, prefix and all.
    EXPECT_EQ(resolved(scratch.path()), scratch.path());
    const std::wstring missing = LR"(\\?\)" + (scratch / L"missing.txt");
    EXPECT_EQ(resolved(missing), missing);
    // Not asked to resolve.
    EXPECT_EQ(resolved(LR"(\\?\)" + file, false), LR"(\\?\)" + file);
}

TEST(FinalPathCapacityTest, FinalPathOfCapacityMinusOneFitsOneMoreStops) {
    // The test program itself, so the dying death-test child leaves no
    // scratch directory behind. The final path with its prefix is what must
    // fit, before the prefix goes.
    const std::wstring program = module_file_name();
    const size_t final_length = system_final_path(program).size();
    ASSERT_GT(final_length, program.size());
    EXPECT_EQ(resolved(program, true, static_cast<uint32_t>(final_length + 1)), program);
    EXPECT_EXIT(resolved(program, true, static_cast<uint32_t>(final_length)), stopped, "");
}

// ---- make_short_directory_path ----------------------------------------

class ShortDirectoryTest : public ::testing::Test {
protected:
    scratch_directory scratch;
    std::wstring directory = scratch / L"Long Directory Name";
    void SetUp() override { ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr)); }
};

TEST_F(ShortDirectoryTest, ShortensTheDirectoryAndKeepsTheLastComponent) {
    const std::wstring short_directory = system_short_path(directory);
    // The last component is kept as it is, whether it exists or not, and
    // even when it is empty.
    EXPECT_EQ(in_place(directory + LR"(\Some Long File.txt)", make_short_directory_path),
              short_directory + LR"(\Some Long File.txt)");
    EXPECT_EQ(in_place(directory + L"\\", make_short_directory_path), short_directory + L"\\");
    EXPECT_EQ(in_place(directory, make_short_directory_path),
              system_short_path(scratch.path()) + LR"(\Long Directory Name)");
}

TEST_F(ShortDirectoryTest, PathWithoutBackslashIsConvertedWhole) {
    ASSERT_TRUE(SetCurrentDirectoryW(scratch.path().c_str()));
    EXPECT_EQ(in_place(L"Long Directory Name", make_short_directory_path),
              system_short_path(L"Long Directory Name"));
    // The scratch directory cannot be removed while it is the current one.
    SetCurrentDirectoryW(program_directory().c_str());
}

TEST_F(ShortDirectoryTest, MissingDirectoryStaysLong) {
    const std::wstring path = scratch / LR"(No Such Directory\file name.txt)";
    EXPECT_EQ(in_place(path, make_short_directory_path), path);
}

// ---- The harness started through a directory link -----------------------

// The build puts a copy of the harness in "Real Program Directory" beside the
// tests and a directory link "linked" to it (Wine makes no links of its own,
// but follows the host's). Elsewhere the test makes the link itself.
class LinkedProgramTest : public ::testing::TestWithParam<const wchar_t*> {
protected:
    std::wstring fixture = program_directory() + L"\\paths_link_fixture";
    std::wstring target = fixture + L"\\Real Program Directory";
    std::wstring link = fixture + L"\\linked";

    void SetUp() override {
        if (!path_exists(link + L"\\paths_harness.exe")) {
            CreateDirectoryW(fixture.c_str(), nullptr);
            CreateDirectoryW(target.c_str(), nullptr);
            CopyFileW(harness_path().c_str(), (target + L"\\paths_harness.exe").c_str(), FALSE);
            CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        }
        if (!path_exists(link + L"\\paths_harness.exe")) GTEST_SKIP() << "no directory link could be made";
    }
};

TEST_P(LinkedProgramTest, ResolvedNamesTheTargetPlainTheLink) {
    const std::wstring program = link + L"\\paths_harness.exe";
    const process_result result = run_process(program, make_command_line(program, {L"binary", GetParam()}));
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out, "plain=" + narrow(program) + "\n" +
                          "resolved=" + narrow(system_short_path(target)) + "\\paths_harness.exe\n");
}

INSTANTIATE_TEST_SUITE_P(Orders, LinkedProgramTest, ::testing::Values(L"plain-first", L"resolved-first"));

TEST(BinaryFilenameCacheTest, ResolvedVariantIsNotComputedAgain) {
    // Between the two requests the program's directory is moved away: a
    // fresh computation can then neither open the file nor shorten its
    // directory, the kept variant stays as first computed.
    const scratch_directory scratch;
    const std::wstring directory = scratch / L"Some Long Directory";
    const std::wstring program = directory + L"\\paths_harness.exe";
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(harness_path().c_str(), program.c_str(), FALSE));
    const std::string first = narrow(system_short_path(directory)) + "\\paths_harness.exe";

    const process_result result =
        run_process(program, make_command_line(program, {L"binary-cached", directory, scratch / L"Moved"}));
    if (result.exit_code == 93) GTEST_SKIP() << "the system does not move the directory of a running program";
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out,
              "first=" + first + "\nsecond=" + first + "\nsame_buffer=yes\nfresh=" + narrow(program) + "\n");
}

}    // namespace
}    // namespace onefile_test
