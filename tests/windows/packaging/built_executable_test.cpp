// probe_built_app.exe: the probe DLL and its files put into the prebuilt
// bootstrap by onefile-pack build, as a ".onefile" section the bootstrap
// finds in its own image. And the console adapter's program name.
#include <gtest/gtest.h>

#include "test_support.h"
#include "whole_run.h"

namespace onefile_test {
namespace {

class BuiltExecutableTest : public WholeRunTest {
protected:
    BuiltExecutableTest() { app = program_path(L"probe_built_app.exe"); }

    // A copy of the application with one byte of its attached data changed,
    // at offset from the start of the ".onefile" section's data.
    std::wstring damaged_copy(size_t offset) {
        std::string image = read_file(app);
        const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
        const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
        const IMAGE_SECTION_HEADER* const last = IMAGE_FIRST_SECTION(nt) + nt->FileHeader.NumberOfSections - 1;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->Name), 8), ".onefile");
        image[last->PointerToRawData + offset] ^= 0x55;
        const std::wstring copy = temp / (L"damaged_at_" + std::to_wstring(offset) + L".exe");
        write_file(copy, image);
        return copy;
    }
};

TEST_F(BuiltExecutableTest, RunsTheApplicationWithItsFilesArgumentsAndStatus) {
    // Statuses beyond the low byte, which only a Windows-side test sees whole.
    for (const DWORD status : {0u, 0x7FFFFFFFu, 0xC0000005u}) {
        wchar_t status_text[16];
        swprintf(status_text, 16, L"0x%08lX", status);
        const process_result result =
            run({L"one", L"two words", L"na\u00efve"}, options({{L"ONEFILE_PROBE_EXIT", status_text}}));
        EXPECT_EQ(result.exit_code, status) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        report seen = parse_report(result.out);
        EXPECT_EQ(seen["argc"], "4");
        EXPECT_EQ(seen["argv[2]"], hex(L"two words"));
        EXPECT_EQ(seen["argv[3]"], hex(L"na\u00efve"));
        EXPECT_EQ(seen["file[data.txt]"], "hello from a data file");
        EXPECT_EQ(seen["file[assets\\nested.txt]"], "nested asset");
        EXPECT_EQ(seen["module"], narrow(app));
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(BuiltExecutableTest, BootstrapWithoutTheSectionHasNoAttachedData) {
    app = program_path(L"onefile-bootstrap.exe");
    const process_result result = run({}, options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, couldn't find attached data header.\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(BuiltExecutableTest, DamageInTheSectionIsFoundLikeInALinkedBlock) {
    const std::wstring magic_damaged = damaged_copy(1);
    const std::wstring frame_damaged = damaged_copy(200);
    app = magic_damaged;
    const process_result magic = run({}, options());
    EXPECT_EQ(magic.exit_code, 2u);
    EXPECT_EQ(magic.out, "Error, couldn't find attached data header.\n");
    // A byte in the middle of the compressed entry list.
    app = frame_damaged;
    const process_result frame = run({}, options());
    EXPECT_EQ(frame.exit_code, 2u);
    EXPECT_EQ(frame.out, "Error, couldn't decode attached data.\n");
    EXPECT_EQ(frame.err, "");
}

// Started by another program with a name of its own as the first word of
// the command line (a shell gives the name the user typed), a packed main
// sees that name as argv[0], like its plain build, not the executable's
// full path.
TEST(ConsoleAdapterTest, MainSeesTheProgramNameItWasStartedBy) {
    scratch_directory temp;
    process_options o;
    o.set_env = {{L"TEMP", temp.path()}, {L"TMP", temp.path()}};
    o.unset_env = {L"PELORA_ONEFILE_PARENT", L"PELORA_ORIGINAL_ARGV0"};
    const std::wstring line = L"typed-name \"an argument\"";
    const process_result plain = run_process(program_path(L"argv_dump_plain.exe"), line, o);
    const process_result packed = run_process(program_path(L"argv_dump_console_main_app.exe"), line, o);
    EXPECT_EQ(plain.exit_code, 2u);
    EXPECT_EQ(packed.exit_code, 2u);
    EXPECT_EQ(packed.out, plain.out);
    EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')), "argv[0]=74797065642d6e616d65");  // "typed-name"
}

}    // namespace
}    // namespace onefile_test
