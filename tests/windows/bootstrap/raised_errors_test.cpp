// Fatal errors provoked where the bootstrap raises them, in real runs:
// import_missing_app.exe packs a main DLL without the DLL it imports,
// import_chain_missing_app.exe that DLL without the one it imports in its
// turn, not_an_image_app.exe a text file as the main DLL, empty_app.exe a
// payload without entries, the injected_load apps fail the load with a
// policy's error, and a copy of probe_app.exe is kept from starting its
// child.
//
// Two messages cannot be provoked under Wine: "Error, couldn't allocate
// memory." and "Error, failed to register signal handler." (which fails
// only when memory runs out). Wine 8 enforces no job memory limit (a
// process in a job limited to 5 MB allocates 10 MB), and under a limit on
// the address space (RLIMIT_AS) Wine's own start needs about 1.7 GB and
// fails before the bootstrap runs, within a margin of a few hundred KiB
// that depends on the machine.
#include <gtest/gtest.h>

#include "whole_run.h"

namespace onefile_test {
namespace {

// A load failure names what is missing or wrong. "<dir>" stands for the
// run's target directory, which the test finds in the message.
struct load_failure_case {
    const wchar_t* app;
    const wchar_t* injected_error;    // ONEFILE_TEST_LOAD_ERROR, or null
    DWORD code;
    const char* detail;               // between "Error, load DLL." and the code
    bool cached;
};

#define NEED_IT_PACKED \
    "is neither beside it nor in the system directory: pack it with the application (--add), or link the DLL " \
    "without it (-static)"
#define POLICY_WAY_OUT \
    "A policy or an antivirus forbids running code from '<dir>': pack the application with a target directory " \
    "beside the program ({PROGRAM_DIR}) or in cached mode under {CACHE_DIR}"

// Whether text is pattern with one run of characters for every "<dir>".
bool matches_with_directory(const std::string& text, const std::string& pattern) {
    const std::string placeholder = "<dir>";
    size_t at = 0;
    size_t from = 0;
    for (bool first = true;; first = false) {
        const size_t next = pattern.find(placeholder, from);
        const std::string part = pattern.substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (next == std::string::npos) {
            return text.size() >= at + part.size() && text.compare(text.size() - part.size(), part.size(), part) == 0;
        }
        const size_t found = first ? (text.compare(0, part.size(), part) == 0 ? 0 : std::string::npos)
                                   : text.find(part, at);
        if (found == std::string::npos) return false;
        at = found + part.size() + 1;
        from = next + placeholder.size();
    }
}

class LoadFailureTest : public WholeRunTest, public ::testing::WithParamInterface<load_failure_case> {};

// The process that loads the main DLL reports the failure, in either mode;
// a fresh run deletes what it unpacked, a cached one keeps its cache.
TEST_P(LoadFailureTest, NamesWhatIsMissingAndTheRunLeavesNothing) {
    const load_failure_case& c = GetParam();
    app = program_path(c.app);
    const process_result result =
        run({}, c.injected_error != nullptr ? options({{L"ONEFILE_TEST_LOAD_ERROR", c.injected_error}}) : options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    const std::string detail = c.detail[0] != '\0' ? std::string(" ") + c.detail : "";
    const std::string expected = "Error, load DLL." + detail + " ([Error " + std::to_string(c.code) + "] " +
                                 system_message(c.code) + ")\n";
    EXPECT_TRUE(matches_with_directory(result.err, expected)) << result.err << "expected:\n" << expected;
    if (c.cached) {
        EXPECT_TRUE(path_exists(temp / L"cache"));
    } else {
        EXPECT_TRUE(leftovers().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Apps, LoadFailureTest,
    ::testing::Values(
        // The main DLL's import is found nowhere: ERROR_MOD_NOT_FOUND.
        load_failure_case{L"import_missing_app.exe", nullptr, 126,
                          "'import_helper.dll', imported by '<dir>\\import_user.dll', " NEED_IT_PACKED, false},
        // The import is packed, its own import is not.
        load_failure_case{L"import_chain_missing_app.exe", nullptr, 126,
                          "'deep_helper.dll', imported by '<dir>\\import_helper.dll', " NEED_IT_PACKED, false},
        // ERROR_BAD_EXE_FORMAT.
        load_failure_case{L"not_an_image_app.exe", nullptr, 193, "'<dir>\\not_an_image.dll' is not a 64-bit Windows DLL",
                          false},
        // Nothing to load: ERROR_FILE_NOT_FOUND.
        load_failure_case{L"empty_app.exe", nullptr, 2, "", false},
        // ERROR_ACCESS_DISABLED_BY_POLICY and ERROR_VIRUS_INFECTED, in both
        // modes.
        load_failure_case{L"injected_load_probe_app.exe", L"1260", 1260, POLICY_WAY_OUT, false},
        load_failure_case{L"injected_load_probe_app.exe", L"225", 225, POLICY_WAY_OUT, false},
        load_failure_case{L"injected_load_cached_probe_app.exe", L"1260", 1260, POLICY_WAY_OUT, true},
        load_failure_case{L"injected_load_cached_probe_app.exe", L"225", 225, POLICY_WAY_OUT, true}));

// Wine lets another process open a running program's file without sharing
// it (a scanner might); the system then cannot open the file to start the
// child (ERROR_SHARING_VIOLATION).
TEST_F(WholeRunTest, ChildThatCannotStartIsAFatalError) {
    const scratch_directory program_folder;
    const std::wstring copy = program_folder / L"probe_app.exe";
    ASSERT_TRUE(CopyFileW(app.c_str(), copy.c_str(), FALSE));
    app = copy;
    HANDLE exclusive = INVALID_HANDLE_VALUE;
    process_options o = options();
    o.while_suspended = [&](const PROCESS_INFORMATION&) {
        exclusive = CreateFileW(copy.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    const process_result result = run({}, o);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    CloseHandle(exclusive);
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, couldn't launch child ([Error 32] " + system_message(32) + ")\n");
    // The child starts before anything is unpacked: nothing was written.
    EXPECT_TRUE(names_in(temp.path()).empty());
}

}    // namespace
}    // namespace onefile_test
