// embed, through the real onefile-pack and the host's compilers: the
// generated source compiles into a program whose onefile_attached_data is
// the block, byte for byte, 8-byte aligned.

#include <gtest/gtest.h>

#include <string>

#include "pe_builder.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Reads the block the program was built with from argv[1] and compares.
constexpr const char* checker_source = R"(
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif
extern const unsigned char onefile_attached_data[];
extern const unsigned long long onefile_attached_data_size;
#ifdef __cplusplus
}
#endif

int main(int argc, char** argv) {
    static unsigned char expected[1 << 20];
    FILE* file = fopen(argv[1], "rb");
    const size_t size = fread(expected, 1, sizeof expected, file);
    fclose(file);
    printf("size %llu\n", onefile_attached_data_size);
    if (onefile_attached_data_size != size) return 1;
    if (((uintptr_t)onefile_attached_data) % 8 != 0) return 2;
    if (memcmp(onefile_attached_data, expected, size) != 0) return 3;
    (void)argc;
    return 0;
}
)";

// One way to embed and compile. The label becomes part of the test's name, so it must be unique
// and hold only letters and digits, as GoogleTest requires.
struct embed_case {
    const char* label;
    const char* format;
    const char* compiler;
    const char* language;   // for -x
    const char* standard;
    const char* directory;  // where the block lies: its path goes into the source
};

class embed_cli : public testing::TestWithParam<embed_case> {
protected:
    scratch_directory dir;
};

// Packs a block, embeds it, compiles the result together with the checker and runs that program on
// the block file. Each step needs the output of the one before, so a failing one ends the test.
TEST_P(embed_cli, CompilesToTheBlock) {
    const embed_case& c = GetParam();
    dir.write("app.dll", build_pe_image({}));
    // Until the block's length is no multiple of 8, so the last word of the
    // array form is a partial one.
    const fs::path block = dir / c.directory / "app.zoq";
    // Made before packing, since the block goes into a directory that the scratch directory does
    // not have yet.
    fs::create_directories(block.parent_path());
    // Each round packs again with 1000 more bytes of noise and overwrites the block, until its
    // length modulo 8 is not zero.
    for (size_t extra = 1; extra < 64; ++extra) {
        dir.write("extra.bin", noise(extra * 1000, static_cast<uint32_t>(extra)));
        const process_result packed = run_pack_tool({"pack", "--main", (dir / "app.dll").string(), "--add",
                                                     (dir / "extra.bin").string(), "-o", block.string()});
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        if (fs::file_size(block) % 8 != 0) break;
    }
    // Fails the test if all 63 rounds gave a multiple of 8, instead of going on without the
    // partial word.
    ASSERT_NE(fs::file_size(block) % 8, 0u);

    const fs::path source = dir / "attached_data.c";
    const process_result embedded = run_pack_tool({"embed", block.string(), "-o", source.string(), "--format", c.format});
    ASSERT_EQ(embedded.exit_code, 0) << embedded.err;
    // A successful embed prints nothing, neither as output nor as a warning.
    EXPECT_EQ(embedded.out + embedded.err, "");
    dir.write("checker.c", std::string(checker_source));

    const fs::path program = dir / "checker";
    // The -x comes before both sources and applies to both, so files named .c are also compiled as
    // C++. With -Werror a mere warning in the generated source fails the test.
    const process_result compiled = run_program({c.compiler, "-x", c.language, c.standard, "-Wall", "-Wextra",
                                                 "-pedantic", "-Werror", source.string(), (dir / "checker.c").string(),
                                                 "-o", program.string()});
    ASSERT_EQ(compiled.exit_code, 0) << compiled.out << compiled.err;
    // The checker's exit code tells what was wrong: 1 the size, 2 the alignment, 3 the bytes. It
    // reads at most 1 MiB of the block, so larger blocks would fail as a wrong size; the noise
    // added above stays at or below 63000 bytes.
    const process_result run = run_program({program.string(), block.string()});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, "size " + std::to_string(fs::file_size(block)) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, embed_cli,
    testing::Values(
        embed_case{"IncbinC", "incbin", ONEFILE_HOST_CC, "c", "-std=c11", "blocks"},
        embed_case{"IncbinCxx", "incbin", ONEFILE_HOST_CXX, "c++", "-std=c++17", "blocks"},
        // Quotes, backslashes, "??" (a trigraph start), spaces and UTF-8 in
        // the path the assembler must open.
        embed_case{"IncbinAwkwardPath", "incbin", ONEFILE_HOST_CC, "c", "-std=c11", "we\"ird \\ ?\?= dir é"},
        embed_case{"ArrayC", "array", ONEFILE_HOST_CC, "c", "-std=c99", "blocks"},
        embed_case{"ArrayCxx", "array", ONEFILE_HOST_CXX, "c++", "-std=c++17", "blocks"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(embed_refusal, TakesOnlyAWholeBlock) {
    scratch_directory dir;
    dir.write("app.dll", build_pe_image({}));
    const fs::path block = dir / "app.zoq";
    ASSERT_EQ(run_pack_tool({"pack", "--main", (dir / "app.dll").string(), "-o", block.string()}).exit_code, 0);
    // The 100 bytes in front are what the expected message names as the block's offset.
    bytes inside = noise(100, 1);
    const bytes block_bytes = read_bytes(block);
    inside.insert(inside.end(), block_bytes.begin(), block_bytes.end());
    dir.write("app.exe", inside);
    bytes damaged = block_bytes;
    // Flips one bit in the block's last byte, which belongs to the trailer, so the block is
    // refused for having none.
    damaged.back() ^= 1;
    dir.write("damaged.zoq", damaged);

    // In order: a file with no block, a block behind other bytes, a block with a damaged end, and
    // a file that does not exist.
    const std::pair<const char*, const char*> cases[] = {
        {"app.dll", "not a valid block: no attached data block"},
        {"app.exe", "is not a block file (it holds a block at offset 100, as an executable does)"},
        {"damaged.zoq", "not a valid block: no trailer"},
        {"missing.zoq", "missing.zoq: cannot be read"},
    };
    for (const auto& [input, message] : cases) {
        const process_result result =
            run_pack_tool({"embed", (dir / input).string(), "-o", (dir / "out.c").string()});
        EXPECT_EQ(result.exit_code, 1) << input;
        EXPECT_NE(result.err.find(message), std::string::npos) << input << ": " << result.err;
        // A refusal must not leave a source file behind. The cases share the output name, so a
        // file left by one would also fail those after it.
        EXPECT_FALSE(fs::exists(dir / "out.c")) << input;
    }
}

}  // namespace
