// Fatal errors provoked where the bootstrap raises them, in real runs:
// import_missing_app.exe packs a main DLL without the DLL it imports,
// empty_app.exe a payload without entries, and a copy of probe_app.exe is
// kept from starting its child.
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

struct load_failure_case {
    const wchar_t* app;
    DWORD code;
};

class LoadFailureTest : public WholeRunTest, public ::testing::WithParamInterface<load_failure_case> {};

// The child reports the failure; the parent passes its status on and
// deletes what it unpacked.
TEST_P(LoadFailureTest, ChildReportsLoadDllAndTheRunLeavesNothing) {
    app = program_path(GetParam().app);
    const process_result result = run({}, options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, load DLL. ([Error " + std::to_string(GetParam().code) + "] " +
                              system_message(GetParam().code) + ")\n");
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Apps, LoadFailureTest,
                         ::testing::Values(
                             // The import is found nowhere: ERROR_MOD_NOT_FOUND.
                             load_failure_case{L"import_missing_app.exe", 126},
                             // Nothing to load: ERROR_FILE_NOT_FOUND.
                             load_failure_case{L"empty_app.exe", 2}));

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
