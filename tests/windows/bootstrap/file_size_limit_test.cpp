// A write that fails while the parent unpacks. Run through
// with_file_size_limit.sh, which caps the size of every file this program
// and its children write; the probe DLL is larger than that cap.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "whole_run.h"

namespace onefile_test {
namespace {

TEST_F(WholeRunTest, FailedWriteWhileUnpackingIsAFatalError) {
    const char* const limit = getenv("ONEFILE_FILE_SIZE_LIMIT_KIB");
    ASSERT_NE(limit, nullptr) << "run through with_file_size_limit.sh, which sets the file size limit";
    ASSERT_GT(read_file(program_path(L"probe.dll")).size(), strtoull(limit, nullptr, 10) * 1024)
        << "the probe DLL fits within the limit";

    const process_result result = run({}, options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");    // the application never ran
    // Wine reports the write beyond the limit (EFBIG) as error 31.
    EXPECT_EQ(result.err, "Error, couldn't unpack file to target path. ([Error 31] " + system_message(31) + ")\n");
    // The file it was writing (still open then) and the directory are gone.
    EXPECT_TRUE(names_in(temp.path()).empty());
}

}    // namespace
}    // namespace onefile_test
