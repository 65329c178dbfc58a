// Where the main DLL's imports come from. import_app.exe packs a main DLL
// that imports import_helper.dll together with that DLL;
// import_missing_app.exe packs the main DLL alone. A planted
// import_helper.dll, which leaves a marker file when any process loads it,
// sits in the run's current directory.
#include <gtest/gtest.h>

#include "whole_run.h"

namespace onefile_test {
namespace {

struct search_case {
    const wchar_t* app;
    const char* out;
    DWORD load_error;    // 0: the run succeeds
};

class DllSearchTest : public WholeRunTest, public ::testing::WithParamInterface<search_case> {};

TEST_P(DllSearchTest, ImportsComeFromBesideTheMainDllNeverFromTheCurrentDirectory) {
    const scratch_directory current;
    ASSERT_TRUE(CopyFileW(program_path(L"planted_helper\\import_helper.dll").c_str(),
                          (current / L"import_helper.dll").c_str(), FALSE));
    const scratch_directory markers;
    const std::wstring marker = markers / L"planted.loaded";
    app = program_path(GetParam().app);
    process_options o = options({{L"ONEFILE_PLANTED_MARKER", marker}});
    o.current_directory = current.path();

    const process_result result = run({}, o);
    const DWORD code = GetParam().load_error;
    EXPECT_EQ(result.exit_code, code == 0 ? 0u : 2u);
    EXPECT_EQ(result.out, GetParam().out);
    // The message itself: raised_errors_test.cpp.
    EXPECT_EQ(result.err.rfind(code == 0 ? "" : "Error, load DLL. 'import_helper.dll'", 0), 0u) << result.err;
    if (code != 0) EXPECT_NE(result.err.find("[Error " + std::to_string(code) + "]"), std::string::npos);
    EXPECT_FALSE(path_exists(marker)) << "the DLL in the current directory was loaded";
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Apps, DllSearchTest,
    ::testing::Values(search_case{L"import_app.exe", "helper=packed\n", 0},
                      // ERROR_MOD_NOT_FOUND: the planted DLL is no stand-in.
                      search_case{L"import_missing_app.exe", "", 126}));

}    // namespace
}    // namespace onefile_test
