// build, through the real onefile-pack, on bootstrap images made in memory:
// the sections it adds and the headers it updates, where it finds the
// bootstrap that ships with it, and every bootstrap and option it refuses.
// (The real bootstrap, run under Wine and read by an independent PE reader,
// is tested in tests/packaging.)

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "pe_builder.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the packer as a separate process and checks its exit code, its messages and the bytes of
// the executable it writes. The fixture keeps one good bootstrap in memory and one main DLL on
// disk; a test alters a copy of that bootstrap, or the options, and hands both to build(). Results
// are read back through the small little-endian helpers and the fixed header offsets below. Runs
// within a test share the output path app.exe, so their order matters: a check that a refusal
// wrote nothing holds only while no earlier success has left that file behind. Refused input exits
// with 1, a usage error with 2.
uint16_t le16(const bytes& image, size_t offset) { return static_cast<uint16_t>(image[offset] | (image[offset + 1] << 8)); }
// Built from two le16 reads, low half first: the bytes 40 00 00 40 give 0x40000040. The caller
// keeps offset + 3 inside the image.
uint32_t le32(const bytes& image, size_t offset) { return le16(image, offset) | (uint32_t(le16(image, offset + 2)) << 16); }
// Overwrites four bytes in place, lowest first, and never grows the image, so the field must lie
// inside it already. 0x800 is stored as 00 08 00 00.
void put32(bytes& image, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Offsets in the images pe_builder makes (PE32+).
constexpr size_t coff = pe_header_offset + 4;
// The COFF header between the two is 20 bytes long.
constexpr size_t optional = coff + 20;
// A PE32+ optional header with all 16 data directories: 112 bytes of fields and 16 * 8 bytes of
// directories make 240.
constexpr size_t section_table = optional + 240;

// The fields of a 40-byte section header that the tests compare. virtual_size is the exact length
// of the content, raw_size the length in the file with its padding.
struct section_header {
    std::string name;
    uint32_t virtual_size, rva, raw_size, raw_offset, characteristics;
};

// Does not look at the section count, so a test checks that first or knows the index to be good.
section_header section_at(const bytes& image, size_t index) {
    const size_t at = section_table + index * 40;
    // The name field is 8 bytes, padded with zeros but not terminated when full: ".onefile" fills
    // it. Copying all 8 into a string first gives strlen a terminator to stop at, so ".rsrc"
    // shrinks to 5 characters and ".onefile" keeps its 8.
    std::string name(reinterpret_cast<const char*>(&image[at]), 8);
    name.resize(std::strlen(name.c_str()));
    return {name, le32(image, at + 8), le32(image, at + 12), le32(image, at + 16), le32(image, at + 20), le32(image, at + 36)};
}

// The image checksum as the format defines it, written out here on its own.
uint32_t image_checksum(const bytes& image) {
    uint32_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 2) {
        // The checksum field itself, two 16-bit words, is left out of the sum; otherwise the
        // result would depend on the value stored there.
        if (i >= optional + 64 && i < optional + 68) continue;
        // Words are little-endian, and a last odd byte counts as a word with a high byte of 0.
        sum += image[i] | (i + 1 < image.size() ? image[i + 1] << 8 : 0);
        // The carry is folded back in after each word, so sum never exceeds 0xFFFF between rounds:
        // 0xFFFF + 0x0002 = 0x10001 becomes 0x0001 + 1 = 2.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    // The file's length is added after the folding and is not folded itself, so the result can be
    // wider than 16 bits.
    return sum + static_cast<uint32_t>(image.size());
}

// Gives each test a fresh pair of inputs that build accepts, so that whatever a test changes is
// the one reason for a refusal.
class build_cli : public testing::Test {
protected:
    void SetUp() override {
        pe_image_options program;
        // A bootstrap has to be a program: build refuses an image with the DLL flag, as the "Dll"
        // case below shows.
        program.dll = false;
        program.exports = {};
        bootstrap = build_pe_image(program);
        main_dll = dir.write("app.dll", build_pe_image({}));
    }

    // Writes the image as bootstrap.exe, replacing that of an earlier call, and puts "build
    // --bootstrap <path>" before the test's own arguments. The file stays in the scratch
    // directory, which is why the refusal test expects it in the listing.
    process_result build(const bytes& image, std::vector<std::string> arguments) const {
        const fs::path bootstrap_file = dir.write("bootstrap.exe", image);
        arguments.insert(arguments.begin(), {"build", "--bootstrap", bootstrap_file.string()});
        return run_pack_tool(arguments);
    }

    scratch_directory dir;
    bytes bootstrap;
    // Not constant for a test: one that needs other imports writes app.dll again before it builds.
    fs::path main_dll;
};

TEST_F(build_cli, AddsResourceAndAttachedDataSectionsBehindTheBootstrapsOwn) {
    dir.write("data.txt", std::string("some data"));
    const fs::path exe = dir / "app.exe";
    const process_result result =
        build(bootstrap, {"--main", main_dll.string(), "--add", (dir / "data.txt").string(), "-o", exe.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // A build without warnings is silent on both streams.
    EXPECT_EQ(result.out + result.err, "");
    const bytes image = read_bytes(exe);

    // The bootstrap's own bytes stay as they were, but for the header
    // fields below and the two new section headers.
    ASSERT_GE(image.size(), bootstrap.size());
    // Compared from the first section's data on; the headers before it are meant to change and are
    // checked field by field.
    EXPECT_TRUE(std::equal(bootstrap.begin() + pe_section_file_offset, bootstrap.end(),
                           image.begin() + pe_section_file_offset));
    // The number of sections, two bytes into the COFF header: the bootstrap's one and the two
    // added.
    ASSERT_EQ(le16(image, coff + 2), 3);
    const section_header own = section_at(image, 0);
    const section_header resources = section_at(image, 1);
    const section_header attached = section_at(image, 2);
    EXPECT_EQ(resources.name, ".rsrc");
    EXPECT_EQ(attached.name, ".onefile");
    for (const section_header& added : {resources, attached}) {
        // 0x40 marks initialized data and 0x40000000 makes it readable; neither the write nor the
        // execute bit is set.
        EXPECT_EQ(added.characteristics, 0x40000040u) << added.name << ": initialized data, read-only";
        // 0x200 is the file alignment: both the place and the length of a section's data in the
        // file must be multiples of it.
        EXPECT_EQ(added.raw_offset % 0x200, 0u) << added.name;
        EXPECT_EQ(added.raw_size % 0x200, 0u) << added.name;
        EXPECT_GE(added.raw_size, added.virtual_size) << added.name;
    }
    // In memory each section follows the one before, and the image ends
    // behind the last; in the file they follow the bootstrap's bytes.
    EXPECT_EQ(resources.rva, own.rva + 0x1000);
    // Addresses advance by whole pages of 0x1000, rounded up: a virtual size of 0x1234 takes
    // 0x2000, one of exactly 0x1000 takes 0x1000 and no more.
    EXPECT_EQ(attached.rva, resources.rva + (resources.virtual_size + 0xFFF) / 0x1000 * 0x1000);
    // The size of image, at offset 56 of the optional header, is rounded up to a page the same
    // way.
    EXPECT_EQ(le32(image, optional + 56), attached.rva + (attached.virtual_size + 0xFFF) / 0x1000 * 0x1000);
    // No gap is left here, since the bootstrap's own length is already a multiple of the file
    // alignment.
    EXPECT_EQ(resources.raw_offset, bootstrap.size());
    EXPECT_EQ(attached.raw_offset, resources.raw_offset + resources.raw_size);
    EXPECT_EQ(image.size(), attached.raw_offset + attached.raw_size);
    // This total counts the padded raw sizes, not the virtual ones.
    EXPECT_EQ(le32(image, optional + 8), le32(bootstrap, optional + 8) + resources.raw_size + attached.raw_size)
        << "size of initialized data";
    // The data directories start at offset 112, 8 bytes each: an address, then a size. Resources
    // are number 2, so the address is at 128 and the size at 132.
    EXPECT_EQ(le32(image, optional + 112 + 2 * 8), resources.rva) << "resource directory";
    EXPECT_EQ(le32(image, optional + 112 + 2 * 8 + 4), resources.virtual_size);
    // Computed over the finished file, so it also catches a header field changed after the
    // checksum was stored.
    EXPECT_EQ(le32(image, optional + 64), image_checksum(image));

    // The section holds exactly the block, and list finds it there.
    const bytes block(image.begin() + attached.raw_offset, image.begin() + attached.raw_offset + attached.virtual_size);
    // Cut to virtual_size, without the padding that raw_size includes. The main DLL comes first in
    // the block, as the bootstrap takes the first entry's path for it.
    const decoded_block decoded = decode_block(block);
    ASSERT_EQ(decoded.entries.size(), 2u);
    EXPECT_EQ(decoded.entries[0].name, u"app.dll");
    EXPECT_EQ(decoded.entries[1].name, u"data.txt");
    const process_result listed = run_pack_tool({"list", exe.string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("offset:     " + std::to_string(attached.raw_offset) + "\n"), std::string::npos)
        << listed.out;
}

TEST_F(build_cli, TakesABlockWrittenByPackAsItIsAndRebuildsTheSameBytes) {
    const fs::path block = dir / "app.block";
    ASSERT_EQ(run_pack_tool({"pack", "--main", main_dll.string(), "-o", block.string()}).exit_code, 0);
    const fs::path exe = dir / "app.exe";
    const process_result result = build(bootstrap, {"--block", block.string(), "-o", exe.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const bytes image = read_bytes(exe);
    const section_header attached = section_at(image, 2);
    const bytes expected = read_bytes(block);
    EXPECT_EQ(attached.virtual_size, expected.size());
    // The block file is carried over byte for byte, not decoded and packed again.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin() + attached.raw_offset));

    // No time stamps: the same inputs give the same executable.
    const fs::path again = dir / "again.exe";
    // This build packs app.dll itself instead of taking the block file, so equal images also show
    // that both ways produce the same block.
    ASSERT_EQ(build(bootstrap, {"--main", main_dll.string(), "-o", again.string()}).exit_code, 0);
    EXPECT_TRUE(read_bytes(again) == image);
}

// One way to spoil the good bootstrap, and the complaint it must cause. The name becomes part of
// the test's name, so it has to be unique and made of letters and digits.
struct refused_bootstrap {
    const char* name;
    // Changes a copy of the fixture's bootstrap in place, as little as one byte, so that the other
    // checks have nothing to object to.
    std::function<void(bytes&)> damage;
    const char* message;  // follows "<bootstrap path>: "
};

// Adds the parameter to the fixture, whose SetUp runs anew for every case: no damage carries over
// to the next.
class build_refusal : public build_cli, public testing::WithParamInterface<refused_bootstrap> {};

TEST_P(build_refusal, NamesTheProblemAndWritesNothing) {
    bytes image = bootstrap;
    GetParam().damage(image);
    const fs::path exe = dir / "app.exe";
    const process_result result = build(image, {"--main", main_dll.string(), "-o", exe.string()});
    EXPECT_EQ(result.exit_code, 1);
    // The whole of standard error is compared, so a second message or a warning would fail the
    // test too.
    EXPECT_EQ(result.err, "onefile-pack: error: " + (dir / "bootstrap.exe").string() + ": " + GetParam().message + "\n");
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"app.dll", "bootstrap.exe"})) << "no temporary file left";
}

// Each damage aims at one header field. Signed sets the size in data directory 4, the
// certificates. NoRoomForSectionHeaders sets the last of the 80 bytes that two new 40-byte headers
// would take behind the only existing one. Dll sets 0x2000 in the COFF characteristics through
// their high byte. OtherMachine turns 0x8664 into 0x0164. FileAlignmentWrong stores 0x300, which
// is not a power of two.
INSTANTIATE_TEST_SUITE_P(
    Bootstraps, build_refusal,
    testing::Values(
        refused_bootstrap{"Signed", [](bytes& image) { put32(image, optional + 112 + 4 * 8 + 4, 0x800); },
                          "is signed; sections added to it would break the signature (build from the unsigned "
                          "bootstrap and sign the finished executable)"},
        refused_bootstrap{"WithResources", [](bytes& image) { put32(image, optional + 112 + 2 * 8, 0x1000); },
                          "has resources of its own; build writes the executable's resources (manifest, icon, "
                          "version information) and takes a bootstrap without any"},
        // The space after the section table is the room for the new headers.
        refused_bootstrap{"NoRoomForSectionHeaders", [](bytes& image) { image[section_table + 40 + 79] = 1; },
                          "has no room in its headers for two more section headers"},
        refused_bootstrap{"AlreadyBuilt", [](bytes& image) { std::memcpy(&image[section_table], ".onefile", 8); },
                          "holds attached data already (a \".onefile\" section); build takes the bootstrap itself"},
        refused_bootstrap{"Dll", [](bytes& image) { image[coff + 19] |= 0x20; },
                          "is not a program (it is a DLL or an object)"},
        refused_bootstrap{"NativeProgram", [](bytes& image) { image[optional + 68] = 1; },
                          "is neither a console nor a windowed program"},
        refused_bootstrap{"OtherMachine", [](bytes& image) { image[coff + 1] = 0x01; }, "is not an x86-64 image"},
        refused_bootstrap{"SizeOfImageWrong", [](bytes& image) { put32(image, optional + 56, 0x3000); },
                          "is damaged (its size of image does not match its sections)"},
        refused_bootstrap{"FileAlignmentWrong", [](bytes& image) { put32(image, optional + 36, 0x300); },
                          "has an invalid file or section alignment"},
        refused_bootstrap{"NotAnImage", [](bytes& image) { image[0] = 'X'; }, "is not a PE image (no MZ header)"}),
    [](const testing::TestParamInfo<refused_bootstrap>& info) { return std::string(info.param.name); });

// build warns as pack does (pack_test.cpp), once per import.
TEST_F(build_cli, WarnsOfAnImportNeitherPackedNorOnEveryWindows) {
    pe_image_options options;
    // Only the second import may be reported: kernel32.dll is part of every Windows.
    options.imports = {"kernel32.dll", "libwinpthread-1.dll"};
    main_dll = dir.write("app.dll", build_pe_image(options));
    const process_result result =
        build(bootstrap, {"--main", main_dll.string(), "-o", (dir / "app.exe").string()});
    // A warning does not stop the build.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "onefile-pack: warning: 'app.dll' imports 'libwinpthread-1.dll', which is neither packed "
                          "nor part of every 64-bit Windows: link app.dll with -static, or pack the DLL with --add\n");
}

TEST_F(build_cli, FindsTheBootstrapThatShipsWithIt) {
    // An installation: bin/onefile-pack and lib/onefile/onefile-bootstrap.exe.
    fs::create_directories(dir / "prefix/bin");
    // The packer is run from a copy because it searches relative to its own place; the copy keeps
    // the file's permissions and so can be executed.
    fs::copy_file(ONEFILE_PACK_PATH, dir / "prefix/bin/onefile-pack");
    const fs::path exe = dir / "app.exe";
    const std::vector<std::string> command = {(dir / "prefix/bin/onefile-pack").string(), "build", "--main",
                                              main_dll.string(), "-o", exe.string()};
    // Nothing is installed beside the copy yet, so the message must name both places searched, in
    // this order.
    const process_result missing = run_program(command);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "onefile-pack: error: the bootstrap that ships with onefile-pack (onefile-bootstrap.exe) "
                           "is not in " + (dir / "prefix/bin/onefile-bootstrap.exe").string() + " or "
                               + (dir / "prefix/lib/onefile/onefile-bootstrap.exe").string()
                               + "; give its path with --bootstrap\n");
    // Only the second place is filled, so success shows that the search goes on past the first.
    dir.write("prefix/lib/onefile/onefile-bootstrap.exe", bootstrap);
    const process_result found = run_program(command);
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_TRUE(fs::exists(exe));
}

TEST_F(build_cli, WindowedTakesAWindowedBootstrapWhichListShows) {
    bytes windowed = bootstrap;
    // The subsystem, at offset 68 of the optional header: 2 is a windowed program, 3 a console
    // one. The field has two bytes, and the high one is 0 already.
    windowed[optional + 68] = 2;
    const fs::path exe = dir / "app.exe";
    const process_result built = build(windowed, {"--windowed", "--main", main_dll.string(), "-o", exe.string()});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    EXPECT_EQ(le16(read_bytes(exe), optional + 68), 2) << "the bootstrap's subsystem, kept";
    const process_result listed = run_pack_tool({"list", exe.string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("\nprogram:    windowed\n"), std::string::npos) << listed.out;

    // A console bootstrap for --windowed is the wrong one, not a windowed
    // program with a console.
    const process_result refused = build(bootstrap, {"--windowed", "--main", main_dll.string(), "-o", exe.string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "onefile-pack: error: " + (dir / "bootstrap.exe").string()
                               + ": is a console program; --windowed needs a windowed bootstrap such as "
                                 "onefile-bootstrap-windowed.exe\n");
    // Replaces the windowed app.exe left by the first build, so the listing below is of this new
    // console program.
    ASSERT_EQ(build(bootstrap, {"--main", main_dll.string(), "-o", exe.string()}).exit_code, 0);
    const process_result console = run_pack_tool({"list", exe.string()});
    EXPECT_NE(console.out.find("\nprogram:    console\n"), std::string::npos) << console.out;
    // A block file is no program.
    const fs::path block = dir / "app.block";
    ASSERT_EQ(run_pack_tool({"pack", "--main", main_dll.string(), "-o", block.string()}).exit_code, 0);
    EXPECT_EQ(run_pack_tool({"list", block.string()}).out.find("program:"), std::string::npos);
}

TEST_F(build_cli, WindowedFindsTheWindowedBootstrapThatShipsWithIt) {
    fs::create_directories(dir / "prefix/bin");
    fs::copy_file(ONEFILE_PACK_PATH, dir / "prefix/bin/onefile-pack");
    // Only the console bootstrap is installed at first: --windowed must report its own as missing
    // and not fall back to this one.
    dir.write("prefix/lib/onefile/onefile-bootstrap.exe", bootstrap);
    const fs::path exe = dir / "app.exe";
    const std::vector<std::string> command = {(dir / "prefix/bin/onefile-pack").string(), "build", "--windowed",
                                              "--main", main_dll.string(), "-o", exe.string()};
    const process_result missing = run_program(command);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "onefile-pack: error: the windowed bootstrap that ships with onefile-pack "
                           "(onefile-bootstrap-windowed.exe) is not in "
                               + (dir / "prefix/bin/onefile-bootstrap-windowed.exe").string() + " or "
                               + (dir / "prefix/lib/onefile/onefile-bootstrap-windowed.exe").string()
                               + "; give its path with --bootstrap\n");
    bytes windowed = bootstrap;
    windowed[optional + 68] = 2;
    dir.write("prefix/lib/onefile/onefile-bootstrap-windowed.exe", windowed);
    const process_result found = run_program(command);
    EXPECT_EQ(found.exit_code, 0) << found.err;
    // The subsystem in the result shows which of the two installed bootstraps was taken.
    EXPECT_EQ(le16(read_bytes(exe), optional + 68), 2);
}

TEST_F(build_cli, RefusesASplashImageThatIsNoBmp) {
    bytes windowed = bootstrap;
    windowed[optional + 68] = 2;
    // A BMP file header, then an info header of the given size.
    const auto bmp = [](uint32_t info_size, uint32_t pixels_offset) {
        std::string file = "BM";
        // Fills the file size and the reserved fields with zeros up to offset 10, where the
        // pixels' offset belongs; the info header's size follows at 14.
        file.append(8, '\0');
        for (uint32_t value : {pixels_offset, info_size}) {
            for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(value >> (8 * i)));
        }
        // 14 bytes of file header, 40 of info header and 16 of pixels: 70 in all, whatever sizes
        // the fields claim. The offset 200 below therefore points past the end.
        file.resize(14 + 40 + 16, '\0');
        return file;
    };
    const struct {
        std::string file;
        const char* problem;
    } cases[] = {
        {"not an image", "no BMP file header"},
        {bmp(12, 26), "an info header of 12 bytes"},
        {bmp(40, 200), "its pixels lie outside the file"},
    };
    for (const auto& c : cases) {
        dir.write("splash.bmp", c.file);
        const process_result result = build(windowed, {"--windowed", "--splash", (dir / "splash.bmp").string(), "--main",
                                                       main_dll.string(), "-o", (dir / "app.exe").string()});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "onefile-pack: error: " + (dir / "splash.bmp").string() + ": is not a BMP image ("
                                  + c.problem + ")\n");
        EXPECT_FALSE(fs::exists(dir / "app.exe"));
    }
    // The good image has its pixels right behind the headers, at 14 + 40 = 54. It comes last
    // because it leaves an app.exe, which the checks in the loop must not find.
    dir.write("splash.bmp", bmp(40, 54));
    const process_result good = build(windowed, {"--windowed", "--splash", (dir / "splash.bmp").string(), "--main",
                                                 main_dll.string(), "-o", (dir / "app.exe").string()});
    EXPECT_EQ(good.exit_code, 0) << good.err;
}

// The text begins with "no" where an icon file has a 16-bit 0 and then the type 1, so it fails at
// the header before any image is looked at.
TEST_F(build_cli, RefusesAnIconFileThatIsNone) {
    dir.write("app.ico", std::string("not an icon"));
    const process_result result =
        build(bootstrap, {"--main", main_dll.string(), "--icon", (dir / "app.ico").string(), "-o", (dir / "app.exe").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "onefile-pack: error: " + (dir / "app.ico").string() + ": is not a valid icon file (no icon file header)\n");
    EXPECT_FALSE(fs::exists(dir / "app.exe"));
}

// Each text of the version information at its limit (all three at once,
// with the longest version number: the resource's root then just fits its
// 16-bit length), read back by an independent reader; one unit past it,
// for each text alone, refused with the limit.
TEST_F(build_cli, VersionTextsUpToTheirLimitAndNotOnePast) {
    // Three texts of 10839 units at two bytes each take 65034 bytes, which leaves 501 of the 65535
    // that a 16-bit length can express for everything else.
    constexpr size_t limit = 10839;
    const std::string at_limit(limit, 'c');
    // 23 characters, the longest a version of four 16-bit numbers can be; it is stored twice, as
    // the file's and as the product's version.
    const std::string version = "65535.65535.65535.65535";
    const fs::path exe = dir / "app.exe";
    const process_result built =
        build(bootstrap, {"--main", main_dll.string(), "--version", version, "--company", at_limit, "--product",
                          std::string(limit, 'p'), "--description", std::string(limit, 'd'), "-o", exe.string()});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    // The script prints each key with its value's length and first letter, sorted by key, so the
    // expected output does not depend on the order in the resource.
    const process_result read = run_program(
        {"/usr/bin/python3", "-c",  // Debian's, which has pefile
         "import sys, pefile\n"
         "pe = pefile.PE(sys.argv[1])\n"
         "for info in pe.FileInfo[0]:\n"
         "    for table in getattr(info, 'StringTable', []):\n"
         "        for key, value in sorted(table.entries.items()):\n"
         "            print(key.decode(), len(value), value[:1].decode())\n",
         exe.string()});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, "CompanyName 10839 c\nFileDescription 10839 d\nFileVersion 23 6\nProductName 10839 p\n"
                        "ProductVersion 23 6\n");
    // Without this, the checks below that a refused build wrote nothing would find the file of the
    // accepted one.
    fs::remove(exe);

    for (const char* option : {"--company", "--product", "--description"}) {
        const process_result refused = build(bootstrap, {"--main", main_dll.string(), "--version", "1.0.0.0", option,
                                                         std::string(limit + 1, 'x'), "-o", exe.string()});
        EXPECT_EQ(refused.exit_code, 1) << option;
        // The message names the text by its option without the leading "--".
        const std::string what = std::string(option).substr(2);
        EXPECT_EQ(refused.err, "onefile-pack: error: the " + what
                                   + " is 10840 UTF-16 units long; version information holds at most 10839 per text\n")
            << option;
        EXPECT_FALSE(fs::exists(exe)) << option;
    }
    // Units, not bytes: 10,839 letters of three UTF-8 bytes each fit.
    std::string wide_letters;
    // One UTF-16 unit in three UTF-8 bytes. The whole text is 32517 bytes long, so a limit counted
    // in bytes would refuse it.
    for (size_t i = 0; i < limit; ++i) wide_letters += "\xE2\x82\xAC";
    EXPECT_EQ(build(bootstrap, {"--main", main_dll.string(), "--version", "1.0.0.0", "--company", wide_letters, "-o",
                                exe.string()})
                  .exit_code,
              0);
}

// An icon file of images of the given sizes, each a bitmap header and
// filler, laid out one after the other behind the image list.
bytes icon_file(const std::vector<uint32_t>& sizes) {
    // The 6-byte header: a reserved 0, the type 1 for an icon, and the number of images, each in
    // two bytes.
    bytes file = {0, 0, 1, 0, static_cast<unsigned char>(sizes.size()), static_cast<unsigned char>(sizes.size() >> 8)};
    // The first image starts behind the header and 16 bytes per list entry. For sizes 1128 and
    // 4264 that is 6 + 32 = 38, and the second image starts at 38 + 1128 = 1166.
    uint32_t offset = static_cast<uint32_t>(6 + 16 * sizes.size());
    for (const uint32_t size : sizes) {
        // The first half of a list entry: 16 by 16 pixels, no palette count, a reserved 0, one
        // plane, 32 bits per pixel. The image's size and offset follow, at 8 and 12 within the
        // entry.
        const unsigned char entry[8] = {16, 16, 0, 0, 1, 0, 32, 0};
        file.insert(file.end(), entry, entry + 8);
        for (const uint32_t field : {size, offset}) {
            for (int i = 0; i < 4; ++i) file.push_back(static_cast<unsigned char>(field >> (8 * i)));
        }
        offset += size;
    }
    for (const uint32_t size : sizes) {
        bytes image(size, 0x55);
        // The first four bytes read as 40, the size of a bitmap info header, which is how an image
        // counts as a bitmap. A size must be at least 4 for this to stay inside the image.
        image[0] = 40, image[1] = image[2] = image[3] = 0;
        file.insert(file.end(), image.begin(), image.end());
    }
    return file;
}

// An icon file to build with and the fault expected in the message. The file is made only when its
// turn comes.
struct icon_case {
    const char* label;
    std::function<bytes()> make;
    const char* problem;  // null: taken
};

TEST_F(build_cli, IconFilesTakenOrRefusedNamingTheFileAndTheFault) {
    const size_t first_entry = 6;
    const icon_case cases[] = {
        {"two bitmaps", [] { return icon_file({1128, 4264}); }, nullptr},
        {"a PNG image",
         [] {
             bytes file = icon_file({64});
             const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
             // The signature replaces the start of the only image, at 6 + 16 = 22.
             std::memcpy(&file[6 + 16], png, 8);
             return file;
         },
         nullptr},
        {"the most images", [] { return icon_file(std::vector<uint32_t>(256, 40)); }, nullptr},
        {"one image too many", [] { return icon_file(std::vector<uint32_t>(257, 40)); },
         "it lists 257 images; an icon holds at most 256"},
        {"30,000 images", [] { return icon_file(std::vector<uint32_t>(30000, 40)); },
         "it lists 30000 images; an icon holds at most 256"},
        {"an image at offset 0",
         [&] {
             bytes file = icon_file({1128, 4264});
             // The offset field of the second entry: 16 bytes on for the first entry, then 12
             // within its own.
             put32(file, first_entry + 16 + 12, 0);
             return file;
         },
         "image 2 lies inside the header and the image list (at offset 0)"},
        {"an image over the image list",
         [&] {
             bytes file = icon_file({1128});
             // With one image the list ends at 6 + 16 = 22, so offset 20 reaches into its last two
             // bytes.
             put32(file, first_entry + 12, 20);
             return file;
         },
         "image 1 lies inside the header and the image list (at offset 20)"},
        {"two images in one place",
         [&] {
             bytes file = icon_file({1128, 1128});
             // The first image covers 38 up to 1166; the second moves to 1038, inside it. It still
             // ends within the file, so only the overlap is wrong.
             put32(file, first_entry + 16 + 12, le32(file, first_entry + 12) + 1000);
             return file;
         },
         "image 2 overlaps image 1"},
        {"an image of neither kind",
         [] {
             bytes file = icon_file({1128});
             // Spoils the 40 that marks a bitmap without making a PNG signature.
             file[6 + 16] = 'X';
             return file;
         },
         "image 1 is neither a PNG image nor a bitmap"},
        {"an image past the end",
         [&] {
             bytes file = icon_file({1128});
             // The file is 22 + 1128 = 1150 bytes long, and a size of 1129 ends one byte past
             // that.
             put32(file, first_entry + 8, 1129);
             return file;
         },
         "image 1 lies outside the file"},
    };
    const fs::path exe = dir / "app.exe";
    for (const icon_case& c : cases) {
        const fs::path icon = dir.write("app.ico", c.make());
        const process_result result =
            build(bootstrap, {"--main", main_dll.string(), "--icon", icon.string(), "-o", exe.string()});
        if (c.problem == nullptr) {
            EXPECT_EQ(result.exit_code, 0) << c.label << ": " << result.err;
        } else {
            EXPECT_EQ(result.exit_code, 1) << c.label;
            EXPECT_EQ(result.err, "onefile-pack: error: " + icon.string() + ": is not a valid icon file (" + c.problem
                                      + ")\n")
                << c.label;
            EXPECT_FALSE(fs::exists(exe)) << c.label;
        }
        // An accepted icon leaves an executable, which would make the next refused case look as if
        // it had written one. Removing a file that is not there is no error.
        fs::remove(exe);
    }
}

TEST_F(build_cli, OptionsThatDoNotGoTogetherAreUsageErrors) {
    const std::string exe = (dir / "app.exe").string();
    const std::string dll = main_dll.string();
    // The bad versions have three numbers, a number over 65535, and five numbers; each must get
    // the same message.
    const struct {
        std::vector<std::string> arguments;
        const char* message;  // part of standard error
    } cases[] = {
        {{"-o", exe}, "give --main (with any --add) or --block"},
        {{"--main", dll, "--block", dll, "-o", exe}, "excludes"},
        {{"--main", dll, "--company", "Example", "-o", exe}, "need --version"},
        {{"--main", dll, "--version", "1.2.3", "-o", exe}, "must be four numbers"},
        {{"--main", dll, "--version", "1.2.3.65536", "-o", exe}, "must be four numbers"},
        {{"--main", dll, "--version", "1.2.3.4.5", "-o", exe}, "must be four numbers"},
        {{"--main", dll, "--splash", dll, "-o", exe}, "--splash is the progress window's image and needs --windowed"},
    };
    for (const auto& c : cases) {
        // The bootstrap is the good one, so the options alone cause the failure.
        const process_result result = build(bootstrap, c.arguments);
        EXPECT_EQ(result.exit_code, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // Checked once at the end: none of the cases may have written the file.
    EXPECT_FALSE(fs::exists(exe));
}

}  // namespace
