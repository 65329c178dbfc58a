// probe_built_app.exe: the probe DLL and its files put into the prebuilt
// bootstrap by onefile-pack build, as a ".onefile" section the bootstrap
// finds in its own image. And the console adapter's program name.
#include <gtest/gtest.h>

#include <map>

#include "test_support.h"

namespace onefile_test {
namespace {

class BuiltExecutableTest : public ::testing::Test {
protected:
    scratch_directory temp;
    std::wstring app = program_path(L"probe_built_app.exe");

    process_result run(const std::wstring& program, const std::vector<std::wstring>& arguments,
                       const std::wstring& exit_status = L"0") {
        process_options o;
        o.set_env = {{L"TEMP", temp.path()}, {L"TMP", temp.path()}, {L"ONEFILE_PROBE_EXIT", exit_status}};
        o.unset_env = {L"PELORA_ONEFILE_PARENT", L"ONEFILE_PROBE_ACTION"};
        return run_process(program, make_command_line(program, arguments), o);
    }

    // A copy of the application with one byte of its attached data changed,
    // at offset from the start of the ".onefile" section's data.
    std::wstring damaged_copy(size_t offset) {
        std::string image = read_file(app);
        const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
        const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
        const IMAGE_SECTION_HEADER* const last = IMAGE_FIRST_SECTION(nt) + nt->FileHeader.NumberOfSections - 1;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->Name), 8), ".onefile");
        image[last->PointerToRawData + offset] ^= 0x55;
        const std::wstring copy = temp / L"damaged.exe";
        write_file(copy, image);
        return copy;
    }
};

std::map<std::string, std::string> parse_report(const std::string& out) {
    std::map<std::string, std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) lines.emplace(line.substr(0, eq), line.substr(eq + 1));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

TEST_F(BuiltExecutableTest, RunsTheApplicationWithItsFilesArgumentsAndStatus) {
    // Statuses beyond the low byte, which only a Windows-side test sees whole.
    for (const DWORD status : {0u, 0x7FFFFFFFu, 0xC0000005u}) {
        wchar_t status_text[16];
        swprintf(status_text, 16, L"0x%08lX", status);
        const process_result result = run(app, {L"one", L"two words", L"na\u00efve"}, status_text);
        EXPECT_EQ(result.exit_code, status) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        std::map<std::string, std::string> seen = parse_report(result.out);
        EXPECT_EQ(seen["argc"], "4");
        EXPECT_EQ(seen["argv[2]"], "74776f20776f726473");  // "two words"
        EXPECT_EQ(seen["argv[3]"], "6e61c3af7665");        // "naïve" in UTF-8
        EXPECT_EQ(seen["file[data.txt]"], "hello from a data file");
        EXPECT_EQ(seen["file[assets\\nested.txt]"], "nested asset");
        EXPECT_EQ(seen["module"], narrow(app));
    }
    EXPECT_TRUE(list_tree(temp.path()).empty());
}

TEST_F(BuiltExecutableTest, BootstrapWithoutTheSectionHasNoAttachedData) {
    const process_result result = run(program_path(L"onefile-bootstrap.exe"), {});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, couldn't find attached data header.\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(BuiltExecutableTest, DamageInTheSectionIsFoundLikeInALinkedBlock) {
    const process_result magic = run(damaged_copy(1), {});
    EXPECT_EQ(magic.exit_code, 2u);
    EXPECT_EQ(magic.out, "Error, couldn't find attached data header.\n");
    // A byte in the middle of the compressed entry list.
    const process_result frame = run(damaged_copy(200), {});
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
