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

// The ".onefile" section's header edited after the packer wrote it, in ways
// the loader takes: the bootstrap must not read the section as its block.
// (A section past the end of the image or over the headers the loader
// refuses itself, with ERROR_BAD_EXE_FORMAT; the bootstrap checks for them
// all the same.)
struct section_case {
    const char* label;
    void (*edit)(IMAGE_SECTION_HEADER* attached, const IMAGE_SECTION_HEADER* sections, size_t count);
};

const IMAGE_SECTION_HEADER* section_named(const IMAGE_SECTION_HEADER* sections, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i) {
        if (strncmp(reinterpret_cast<const char*>(sections[i].Name), name, 8) == 0) return &sections[i];
    }
    ADD_FAILURE() << "no section " << name;
    return sections;
}

TEST_F(BuiltExecutableTest, AttachedSectionThatCannotBeTheBlockIsRefused) {
    const section_case cases[] = {
        // Mapped without read access: reading the block faulted.
        {"not readable", [](IMAGE_SECTION_HEADER* attached, const IMAGE_SECTION_HEADER*, size_t) {
             attached->Characteristics &= ~static_cast<DWORD>(IMAGE_SCN_MEM_READ);
         }},
        // Laid over another section, whose bytes the loader maps there.
        {"over .rsrc", [](IMAGE_SECTION_HEADER* attached, const IMAGE_SECTION_HEADER* sections, size_t count) {
             attached->VirtualAddress = section_named(sections, count, ".rsrc")->VirtualAddress;
         }},
        {"over .reloc", [](IMAGE_SECTION_HEADER* attached, const IMAGE_SECTION_HEADER* sections, size_t count) {
             attached->VirtualAddress = section_named(sections, count, ".reloc")->VirtualAddress;
         }},
        // Beyond its raw data the loader gives zeros, not the block.
        {"larger than its data", [](IMAGE_SECTION_HEADER* attached, const IMAGE_SECTION_HEADER*, size_t) {
             attached->SizeOfRawData = (attached->Misc.VirtualSize & ~0xFFFu);
         }},
    };
    const std::string built = read_file(app);
    for (const section_case& c : cases) {
        std::string image = built;
        auto* const dos = reinterpret_cast<IMAGE_DOS_HEADER*>(image.data());
        auto* const nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
        IMAGE_SECTION_HEADER* const sections = IMAGE_FIRST_SECTION(nt);
        const size_t count = nt->FileHeader.NumberOfSections;
        IMAGE_SECTION_HEADER* const attached = sections + count - 1;
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(attached->Name), 8), ".onefile");
        c.edit(attached, sections, count);
        const std::wstring copy = temp / (widen(c.label) + L".exe");
        write_file(copy, image);
        app = copy;
        const process_result result = run({}, options());
        EXPECT_EQ(result.exit_code, 2u) << c.label << ": " << result.out << result.err;
        EXPECT_EQ(result.out, "Error, couldn't decode attached data.\n") << c.label;
        EXPECT_EQ(result.err, "") << c.label;
        DeleteFileW(copy.c_str());
        EXPECT_TRUE(leftovers().empty()) << c.label;
    }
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
