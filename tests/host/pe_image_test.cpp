// The main DLL check on images that are damaged or unusual in ways a
// linker does not make, so the command line refusal table leaves them out.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pe_builder.h"
#include "pe/pe_image.h"
#include "test_support.h"

namespace {

// Writes little-endian, as PE fields are stored: 0x7000 becomes the bytes 00 70 00 00. All four
// bytes must already lie inside the image, because nothing here grows it.
void put32(bytes& image, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// The 4-byte PE signature and the 20-byte file header come first, so this is 0x80 + 24 = 0x98.
constexpr uint32_t optional_header = pe_header_offset + 24;
// The export directory is the first data directory. The directories start 112 bytes into a PE32+
// optional header, and their count is the field just before, at 108. Both offsets hold only while
// the cases keep the builder's PE32+ default.
constexpr uint32_t export_directory_entry = optional_header + 112;

struct image_case {
    const char* label;
    std::vector<std::string> exports;
    // Changes the finished image before it is written; null leaves it as built.
    std::function<void(bytes&)> damage;
    std::string problem;  // empty: accepted
};

class main_dll_check : public testing::TestWithParam<image_case> {};

TEST_P(main_dll_check, AcceptsOrSaysWhy) {
    const image_case& c = GetParam();
    pe_image_options options;
    options.exports = c.exports;
    bytes image = build_pe_image(options);
    if (c.damage) c.damage(image);
    const scratch_directory dir;
    const std::optional<std::string> problem = check_main_dll(dir.write("app.dll", image));
    if (c.problem.empty()) {
        // The message is evaluated only when the comparison fails, and then there is a problem to
        // dereference.
        EXPECT_EQ(problem, std::nullopt) << "problem: " << *problem;
    } else {
        // Has to stop the test here, since the next line dereferences the problem.
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(c.problem), std::string::npos) << "problem: " << *problem;
    }
}

// In the section, 24 and 32 are the export directory's name count and name table address. The
// directory takes 40 bytes, and 40 + 4 steps over the single function address of a one-export
// image to its name pointer.
INSTANTIATE_TEST_SUITE_P(
    Images, main_dll_check,
    testing::Values(
        image_case{"OnlyRunCode", {"run_code"}, nullptr, ""},
        image_case{"RunCodeAmongOthers", {"alpha", "beta", "run_code", "zeta"}, nullptr, ""},
        image_case{"LongerName", {"run_code2", "run_codex"}, nullptr, "does not export run_code"},
        image_case{"ShorterName", {"run_cod"}, nullptr, "does not export run_code"},
        image_case{"OtherCase", {"Run_Code"}, nullptr, "does not export run_code"},
        image_case{"NoNames", {}, nullptr, "does not export run_code"},
        image_case{"NoDataDirectories", {"run_code"}, [](bytes& b) { put32(b, optional_header + 108, 0); },
                   "exports nothing"},
        image_case{"ExportDirectoryOutsideSections", {"run_code"},
                   [](bytes& b) { put32(b, export_directory_entry, 0x7000); }, "damaged export directory"},
        image_case{"NameTableOutsideSections", {"run_code"},
                   [](bytes& b) { put32(b, pe_section_file_offset + 32, 0x9000); }, "damaged export directory"},
        image_case{"ImpossibleNameCount", {"run_code"},
                   [](bytes& b) { put32(b, pe_section_file_offset + 24, 0x40000000); }, "damaged export directory"},
        image_case{"NamePointerOutsideSections", {"run_code"},
                   [](bytes& b) { put32(b, pe_section_file_offset + 40 + 4, 0x9000); }, "does not export run_code"},
        image_case{"SectionCutOff", {"run_code"}, [](bytes& b) { b.resize(pe_section_file_offset + 8); },
                   "damaged export directory"},
        image_case{"PeHeaderBeyondTheFile", {"run_code"}, [](bytes& b) { put32(b, 0x3C, 0x100000); },
                   "no PE signature"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
