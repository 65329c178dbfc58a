// pack, through the real onefile-pack: what the blocks hold, their layout,
// their stability, and every input it refuses.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "block/block_writer.h"
#include "payload/block_format.h"
#include "pe_builder.h"
#include "test_support.h"

// POSIX leaves it to the program to declare this. run_on_terminal hands it to posix_spawn so that
// the tool runs in the test's own environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Each test starts with a fresh scratch directory that holds one default main DLL. A test that
// needs another image writes its own and reassigns main_dll, which pack() reads on each call.
class pack_cli : public testing::Test {
protected:
    void SetUp() override { main_dll = dir.write("app.dll", build_pe_image({})); }

    process_result pack(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"pack", "--main", main_dll.string()});
        return run_pack_tool(arguments);
    }

    scratch_directory dir;
    fs::path main_dll;
};

struct expected_entry {
    std::string name;
    bytes data;
};

void expect_entries(const decoded_block& block, const std::vector<expected_entry>& expected) {
    // Ends this function when the counts differ, because the loop indexes both lists by the
    // expected size. The calling test goes on.
    ASSERT_EQ(block.entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(block.entries[i].name, utf16(expected[i].name)) << "entry " << i << ": " << expected[i].name;
        // Not EXPECT_EQ: a mismatch would print every byte.
        EXPECT_TRUE(block.entries[i].data == expected[i].data)
            << "entry " << i << " (" << expected[i].name << "): " << block.entries[i].data.size() << " bytes, expected "
            << expected[i].data.size();
    }
}

TEST_F(pack_cli, PackThenListGivesBackTheInputs) {
    // Sizes around the decoder's 32 KiB and 128 KiB buffers and Zstandard's
    // 128 KiB blocks, directories several levels deep, non-ASCII names.
    const std::map<std::string, bytes> tree = {
        {"empty.txt", {}},
        {"sub/32768.bin", noise(32768, 1)},
        {"sub/32769.bin", noise(32769, 2)},
        {"sub/deep/er/65536.bin", noise(65536, 3)},
        {"large.bin", noise(300000, 4)},
        {"données/été.txt", bytes{'e', 't', 'e'}},
        {"日本/ファイル.txt", bytes(5000, 'x')},
    };
    for (const auto& [name, data] : tree) dir.write("tree/" + name, data);
    const bytes readme = {'h', 'i'};
    dir.write("readme.txt", readme);
    dir.write("rootdir/at_root.txt", std::string("root"));

    const fs::path block = dir / "app.zoq";
    const process_result result = pack({"--add", (dir / "tree").string() + "=assets/v1", "--add",
                                        (dir / "readme.txt").string() + "=docs/README", "--add",
                                        (dir / "rootdir").string(), "-o", block.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "") << "quiet when standard error is no terminal";

    // After the main DLL the entries are sorted by stored name: données before empty.txt, the
    // digits in sub before deep, and 日本, whose first unit is 65E5, behind the ASCII names of its
    // directory.
    const std::vector<expected_entry> expected = {
        {"app.dll", read_bytes(main_dll)},
        {R"(assets\v1\données\été.txt)", tree.at("données/été.txt")},
        {R"(assets\v1\empty.txt)", tree.at("empty.txt")},
        {R"(assets\v1\large.bin)", tree.at("large.bin")},
        {R"(assets\v1\sub\32768.bin)", tree.at("sub/32768.bin")},
        {R"(assets\v1\sub\32769.bin)", tree.at("sub/32769.bin")},
        {R"(assets\v1\sub\deep\er\65536.bin)", tree.at("sub/deep/er/65536.bin")},
        {R"(assets\v1\日本\ファイル.txt)", tree.at("日本/ファイル.txt")},
        {R"(docs\README)", readme},
        {R"(rootdir\at_root.txt)", bytes{'r', 'o', 'o', 't'}},
    };
    expect_entries(decode_block(read_bytes(block)), expected);

    const process_result listing = run_pack_tool({"list", block.string()});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    std::string expected_listing;
    uint64_t total = 0;
    for (const expected_entry& entry : expected) {
        char line[64];
        // Only the size goes through the fixed buffer, as 12 columns and two spaces. Names are
        // appended as strings, so a long one cannot be cut off.
        std::snprintf(line, sizeof line, "%12zu  ", entry.data.size());
        expected_listing += line + entry.name + "\n";
        total += entry.data.size();
    }
    expected_listing += "entries:    " + std::to_string(expected.size()) + "\n";
    expected_listing += "bytes:      " + std::to_string(total) + "\n";
    expected_listing += "compressed: " + std::to_string(fs::file_size(block)) + "\n";
    // Compares the listing up to the compressed line. The ratio, offset and window lines are left
    // open, and the checksum line is looked up on its own.
    EXPECT_EQ(listing.out.substr(0, expected_listing.size()), expected_listing);
    EXPECT_NE(listing.out.find("\nchecksum:   verified\n"), std::string::npos) << listing.out;
}

TEST_F(pack_cli, OrdersByUtf16CodeUnitsWhateverTheArgumentOrder) {
    // UTF-16 order differs from UTF-8 byte order for characters above the
    // surrogates: U+FF21 sorts after U+1F600 (0xD83D ...) in UTF-16.
    const std::vector<std::string> names = {"B.txt", "a.txt", "é.txt", "😀.txt", "Ａ.txt"};
    std::vector<std::string> adds;
    // Each file's content is its own name, so a block that paired names with the wrong data would
    // fail the comparison.
    for (const std::string& name : names) adds.push_back(dir.write("in/" + name, name).string());
    const fs::path forward = dir / "forward.zoq";
    const fs::path backward = dir / "backward.zoq";
    std::vector<std::string> forward_arguments = {"-o", forward.string()};
    std::vector<std::string> backward_arguments = {"-o", backward.string()};
    for (size_t i = 0; i < adds.size(); ++i) {
        forward_arguments.insert(forward_arguments.end(), {"--add", adds[i]});
        backward_arguments.insert(backward_arguments.end(), {"--add", adds[adds.size() - 1 - i]});
    }
    ASSERT_EQ(pack(forward_arguments).exit_code, 0);
    ASSERT_EQ(pack(backward_arguments).exit_code, 0);

    const bytes block = read_bytes(forward);
    EXPECT_EQ(block, read_bytes(backward));
    std::vector<expected_entry> expected = {{"app.dll", read_bytes(main_dll)}};
    // The first units are 0042, 0061, 00E9, D83D and FF21. In UTF-8 the last two would swap, since
    // U+FF21 starts with EF and U+1F600 with F0. app.dll stays in front although B.txt sorts
    // before it: the main DLL's place is fixed.
    for (const char* name : {"B.txt", "a.txt", "é.txt", "😀.txt", "Ａ.txt"}) {
        expected.push_back({name, bytes(name, name + std::strlen(name))});
    }
    expect_entries(decode_block(block), expected);
}

// Whether a decoder limited to the smallest window that holds the block's
// content, as the bootstrap's memory is, reads the whole frame and exactly
// the content size it declares.
testing::AssertionResult decodes_within_fitted_window(const bytes& block) {
    // The frame lies between 3 bytes of magic and 11 bytes of padding and trailer, which together
    // are the 14 taken off the size. The block must be at least that long, or the unsigned size
    // wraps around.
    const unsigned char* const frame = block.data() + 3;
    const size_t frame_size = block.size() - 14;
    const unsigned long long content_size = ZSTD_getFrameContentSize(frame, frame_size);
    // Both constants are huge values of the same unsigned type, so they must be sorted out before
    // the number is used as a size. A frame that declares no content size counts as a failure
    // here.
    if (content_size == ZSTD_CONTENTSIZE_ERROR || content_size == ZSTD_CONTENTSIZE_UNKNOWN) {
        return testing::AssertionFailure() << "no content size";
    }
    ZSTD_DCtx* const context = ZSTD_createDCtx();
    // The decoder refuses a frame that asks for a larger window than this, so a frame with a
    // needlessly large window fails even though its data is intact.
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, window_log_for_content(content_size));
    std::vector<unsigned char> output(1 << 17);
    ZSTD_inBuffer input = {frame, frame_size, 0};
    // Starts nonzero only to enter the loop. From then on it is what ZSTD_decompressStream
    // returns: 0 when the frame is complete, an error code, or a hint that more is to come.
    size_t remaining = 1;
    uint64_t produced = 0;
    while (remaining != 0 && !ZSTD_isError(remaining)) {
        ZSTD_outBuffer out = {output.data(), output.size(), 0};
        remaining = ZSTD_decompressStream(context, &out, &input);
        produced += out.pos;
        // Input used up, nothing produced and the frame still open means the frame is cut short.
        // Without this exit the loop would go on calling with nothing new to offer.
        if (out.pos == 0 && input.pos == input.size && remaining != 0) break;
    }
    ZSTD_freeDCtx(context);
    if (ZSTD_isError(remaining)) return testing::AssertionFailure() << ZSTD_getErrorName(remaining);
    if (remaining != 0) return testing::AssertionFailure() << "frame not finished";
    if (produced != content_size) return testing::AssertionFailure() << produced << " of " << content_size << " bytes";
    return testing::AssertionSuccess();
}

TEST_F(pack_cli, SameInputsGiveIdenticalBlocksForAnyThreadCount) {
    // About 14 MiB of content, a 16 MiB window, so the workers really split
    // the frame at both levels: quarter-window jobs at level 3, 4 MiB jobs
    // with long-distance matching at level 16. The two copies of the noise
    // lie 10 MiB apart, farther back than any job's own history reaches.
    const bytes repeated = noise(2 << 20, 7);
    dir.write("data/a.bin", repeated);
    std::string text;
    while (text.size() < (10u << 20)) text += "a line of text that repeats, " + std::to_string(text.size() % 977) + "\n";
    dir.write("data/b.txt", text);
    dir.write("data/c.bin", repeated);
    const struct {
        const char* level;
        bool finds_distant_repeats;
    } cases[] = {{"3", false}, {"16", true}};
    for (const auto& c : cases) {
        std::vector<bytes> blocks;
        // Two runs with one thread check plain repeatability; the runs with 3 and 8 threads check
        // that the split of the work does not show in the output.
        for (const char* threads : {"1", "1", "3", "8"}) {
            const fs::path block = dir / ("level" + std::string(c.level) + "-" + std::to_string(blocks.size()) + ".zoq");
            const process_result result =
                pack({"--add", (dir / "data").string(), "--level", c.level, "--threads", threads, "-o", block.string()});
            ASSERT_EQ(result.exit_code, 0) << result.err;
            blocks.push_back(read_bytes(block));
        }
        for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], blocks[0]) << "level " << c.level << ", run " << i;
        const decoded_block decoded = decode_block(blocks[0]);
        // The entries are app.dll, data\a.bin, data\b.txt and data\c.bin, so index 3 is the second
        // copy of the noise. The count is asserted first because of that index.
        ASSERT_EQ(decoded.entries.size(), 4u) << "level " << c.level;
        EXPECT_TRUE(decoded.entries[3].data == repeated) << "level " << c.level;
        EXPECT_TRUE(decodes_within_fitted_window(blocks[0])) << "level " << c.level;
        if (c.finds_distant_repeats) {
            // The limit is 2 MiB + 512 KiB. Both copies stored in full would take about 4 MiB, so
            // staying below it shows that c.bin was coded as a reference back to a.bin. Level 3 is
            // not held to this.
            EXPECT_LT(blocks[0].size(), repeated.size() + (512u << 10)) << "the second copy costs next to nothing";
        }
    }
}

TEST_F(pack_cli, ReplacesAnExistingOutput) {
    const fs::path block = dir / "app.zoq";
    write_bytes(block, bytes(100000, 0xAA));
    ASSERT_EQ(pack({"-o", block.string()}).exit_code, 0);
    expect_entries(decode_block(read_bytes(block)), {{"app.dll", read_bytes(main_dll)}});
    // Comparing the full list of names catches a leftover under any temporary name, without
    // knowing how pack would choose it.
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"app.dll", "app.zoq"})) << "no temporary file left";
}

// A directory is stored under its own name, as tar and zip store it, with
// a trailing separator too; "=." puts its contents at the top.
TEST_F(pack_cli, DirectoryIsStoredUnderItsOwnNameUnlessRenamed) {
    dir.write("data/sub/x.txt", std::string("x"));
    const struct {
        std::string add;
        const char* stored;
    } cases[] = {
        {(dir / "data").string(), R"(data\sub\x.txt)"},
        {(dir / "data").string() + "/", R"(data\sub\x.txt)"},
        {(dir / "data").string() + "=assets/v1", R"(assets\v1\sub\x.txt)"},
        {(dir / "data").string() + "=.", R"(sub\x.txt)"},
        {(dir / "data" / "sub").string() + "/..", ""},
    };
    for (const auto& c : cases) {
        const fs::path block = dir / "app.zoq";
        const process_result result = pack({"--add", c.add, "-o", block.string()});
        // An empty stored name marks the row that must be refused. A path ending in ".." is a
        // valid directory, but its last component would have to serve as the stored prefix.
        if (*c.stored == 0) {
            // ".." names no directory of its own.
            EXPECT_EQ(result.exit_code, 1) << c.add;
            EXPECT_NE(result.err.find(c.add + ": the directory has no name of its own"), std::string::npos) << result.err;
            continue;
        }
        ASSERT_EQ(result.exit_code, 0) << c.add << ": " << result.err;
        expect_entries(decode_block(read_bytes(block)), {{"app.dll", read_bytes(main_dll)}, {c.stored, {'x'}}});
    }
}

TEST_F(pack_cli, PathWithEqualsSignTakesATrailingEquals) {
    dir.write("a=b.txt", std::string("ab"));
    const fs::path block = dir / "app.zoq";
    // The argument ends in a=b.txt= here: the closing '=' makes the inner one part of the path,
    // and the file keeps its own name. Where the path holds no '=' of its own, the same ending is
    // refused, as the EmptyAfterEquals case checks.
    ASSERT_EQ(pack({"--add", (dir / "a=b.txt").string() + "=", "-o", block.string()}).exit_code, 0);
    expect_entries(decode_block(read_bytes(block)), {{"app.dll", read_bytes(main_dll)}, {"a=b.txt", {'a', 'b'}}});
}

// The imports of the main DLL and of the DLLs stored beside it that the
// loader would find neither beside the main DLL nor on every 64-bit
// Windows: one warning line each, and the block is written all the same.
TEST_F(pack_cli, WarnsOfEachImportNeitherPackedNorOnEveryWindows) {
    pe_image_options main_options;
    // Mixes imports that must stay silent (KERNEL32.dll, USER32.dll, the api-ms and ext-ms names),
    // one met by a packed file (helper.dll) and two that must bring a warning.
    main_options.imports = {"KERNEL32.dll", "libstdc++-6.dll", "helper.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
                            "USER32.dll", "Qt6Core.dll", "ext-ms-win-ntuser-window-l1-1-0.dll"};
    main_dll = dir.write("app.dll", build_pe_image(main_options));
    pe_image_options helper_options;
    // HELPER.DLL is the helper's own name in other letter case and must count as packed.
    // WinSpool.drv shows that a system module need not end in .dll.
    helper_options.imports = {"msvcrt.dll", "libgcc_s_seh-1.dll", "HELPER.DLL", "WinSpool.drv"};
    const fs::path helper = dir.write("helper.dll", build_pe_image(helper_options));
    // Qt6Core.dll is packed, but below a directory: the loader does not
    // look there. A DLL in a directory is not loaded beside the main DLL,
    // so its own imports are not checked.
    pe_image_options nested_options;
    nested_options.imports = {"nowhere.dll"};
    const fs::path nested = dir.write("plugins/Qt6Core.dll", build_pe_image(nested_options));
    // Not a DLL by its name: never loaded as an import.
    const fs::path data = dir.write("data.bin", build_pe_image(nested_options));

    const process_result result = pack({"--add", helper.string(), "--add", (dir / "plugins").string() + "=plugins", "--add",
                                        data.string(), "-o", (dir / "app.block").string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string tail = "', which is neither packed nor part of every 64-bit Windows: link ";
    // Compares all of standard error, so it also proves the silence about the other imports. The
    // order is fixed as well: the main DLL first, then the helper, with imports in the order the
    // image lists them.
    EXPECT_EQ(result.err,
              "onefile-pack: warning: 'app.dll' imports 'libstdc++-6.dll" + tail +
                  "app.dll with -static, or pack the DLL with --add\n"
                  "onefile-pack: warning: 'app.dll' imports 'Qt6Core.dll" + tail +
                  "app.dll with -static, or pack the DLL with --add\n"
                  "onefile-pack: warning: 'helper.dll' imports 'libgcc_s_seh-1.dll" + tail +
                  "helper.dll with -static, or pack the DLL with --add\n");
    EXPECT_TRUE(fs::exists(dir / "app.block"));

    // Everything it needs packed or on every Windows: not a word.
    const fs::path runtime = dir.write("runtime.dll", build_pe_image({}));
    // One plain image is added under three names to meet the three missing imports. Qt6Core.dll
    // now lies at the top, where the loader looks, and LIBGCC_S_SEH-1.DLL has to match an import
    // written in lower case.
    const process_result resolved =
        pack({"--add", helper.string(), "--add", runtime.string() + "=Qt6Core.dll", "--add",
              runtime.string() + "=libstdc++-6.dll", "--add", runtime.string() + "=LIBGCC_S_SEH-1.DLL", "-o",
              (dir / "other.block").string()});
    EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
    EXPECT_EQ(resolved.err, "");
}

// The result is the least log with 2^log no smaller than the content, held between 10 and 27. So
// 1024 gives 10 and 1025 gives 11, while 2^27 + 1 stays at 27 although it no longer fits. The
// largest 64-bit value checks that nothing overflows on the way to that ceiling.
TEST(window_log, IsTheSmallestThatHoldsTheContentUpTo27) {
    const std::pair<uint64_t, int> cases[] = {
        {0, 10}, {1, 10}, {1024, 10}, {1025, 11}, {1 << 20, 20}, {(1 << 20) + 1, 21},
        {uint64_t(1) << 27, 27}, {(uint64_t(1) << 27) + 1, 27}, {~uint64_t(0), 27},
    };
    for (const auto& [content_size, log] : cases) {
        EXPECT_EQ(window_log_for_content(content_size), log) << content_size;
    }
}

// The frame as pack writes it, for the layout checks.
struct layout_case {
    const char* label;
    uint64_t extra_size;  // a sparse file of zeros added to the main DLL
    bool checksum;
};

class block_layout : public pack_cli, public testing::WithParamInterface<layout_case> {};

TEST_P(block_layout, HasMagicFrameZerosTrailerAndAFittingWindow) {
    const layout_case& c = GetParam();
    std::vector<std::string> arguments = {"--level", "1", "-o", (dir / "app.zoq").string()};
    if (c.extra_size > 0) {
        const fs::path extra = dir / "zeros.bin";
        write_bytes(extra, {});
        fs::resize_file(extra, c.extra_size);  // sparse: costs no disk
        arguments.insert(arguments.end(), {"--add", extra.string()});
    }
    if (!c.checksum) arguments.push_back("--no-checksum");
    const process_result result = pack(arguments);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const bytes block = read_bytes(dir / "app.zoq");
    constexpr size_t frame_start = block_magic_size;
    // Guards the subtraction below: for a shorter block the unsigned frame size would wrap around.
    ASSERT_GT(block.size(), frame_start + block_tail_size);
    EXPECT_EQ(std::string(block.begin(), block.begin() + frame_start), "ZOQ");
    EXPECT_EQ(bytes(block.begin() + frame_start, block.begin() + frame_start + 4), (bytes{0x28, 0xB5, 0x2F, 0xFD}));
    const unsigned char* const frame = block.data() + frame_start;
    const size_t frame_size = block.size() - frame_start - block_tail_size;
    // Given all the bytes behind the magic, zstd measures the first frame alone. Equality with the
    // size worked out from both ends of the block shows one frame, with nothing between it and the
    // padding.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame, block.size() - frame_start), frame_size)
        << "one frame fills the block";
    const auto trailer_start = block.end() - block_trailer_size;
    EXPECT_EQ(bytes(trailer_start - block_padding_size, trailer_start), bytes(block_padding_size, 0));
    uint64_t trailer = 0;
    // Rebuilds the little-endian number from its highest byte down. k runs from the size to 1 and
    // indexes with k - 1, because an unsigned counter cannot go below 0 to end the loop.
    for (size_t k = block_trailer_size; k > 0; --k) trailer = (trailer << 8) | trailer_start[k - 1];
    // The trailer counts everything in front of it, magic included, but not itself. Going back
    // from the trailer by that many bytes leads to the magic.
    EXPECT_EQ(trailer, block.size() - block_trailer_size);

    // 7 and 9 are the lengths of app.dll and zeros.bin in UTF-16 units. A header is the name, its
    // zero unit and an 8-byte size, 14 + 2 + 8 = 24 bytes for app.dll. For a 4096-byte DLL alone
    // the content would be 24 + 4096 + 2 = 4122 bytes.
    const uint64_t content_size = entry_header_size(7) + fs::file_size(main_dll)
                                  + (c.extra_size > 0 ? entry_header_size(9) + c.extra_size : 0) + end_marker_size;
    ZSTD_frameHeader header;
    // 0 means the header was complete and has been filled in. A positive result would ask for more
    // bytes and leave the fields below without meaning.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame, frame_size), 0u);
    EXPECT_EQ(header.frameContentSize, content_size);
    EXPECT_EQ(header.checksumFlag, c.checksum ? 1u : 0u);
    EXPECT_EQ(header.dictID, 0u);
    EXPECT_LE(header.windowSize, uint64_t(1) << block_max_window_log);
    // A second, tighter limit beside the fixed 2^27 bytes: content between 1 and 2 MiB must make
    // do with a 2 MiB window. In the last row both limits are 128 MiB, although the content is
    // larger.
    const int log = window_log_for_content(content_size);
    EXPECT_LE(header.windowSize, uint64_t(1) << log) << "no larger than the content needs";

    // A decoder limited to that window, as the bootstrap's memory is, reads
    // the whole frame.
    EXPECT_TRUE(decodes_within_fitted_window(block));

    const process_result listing = run_pack_tool({"list", (dir / "app.zoq").string()});
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_NE(listing.out.find(c.checksum ? "checksum:   verified" : "checksum:   none"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, block_layout,
    testing::Values(layout_case{"SmallWithChecksum", 0, true}, layout_case{"SmallWithoutChecksum", 0, false},
                    layout_case{"OverOneMebibyte", (1 << 20) + 1, true},
                    // Beyond 128 MiB the window stops growing.
                    layout_case{"OverTheWindowLimit", (uint64_t(1) << 27) + (1 << 20), false}),
    [](const auto& info) { return std::string(info.param.label); });

// Runs pack with standard error on a pseudo terminal.
process_result run_on_terminal(const std::vector<std::string>& arguments) {
    // Only err and exit_code of the result are filled in; the tool's standard output is inherited
    // from the test. A function that returns a value cannot use the ASSERT macros, so failures are
    // recorded with ADD_FAILURE and the result goes back early.
    int master = -1;
    int slave = -1;
    process_result result;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no pseudo terminal";
        return result;
    }
    // The actions run in the child in the order they are added: standard input from /dev/null,
    // standard error onto the terminal's slave end, then the child's copy of the master closed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    std::vector<std::string> command = {ONEFILE_PACK_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of command, which therefore must not change or go away
    // before the spawn. A null pointer has to end the list.
    for (std::string& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy has to go before the read loop: while a slave end is open, reading the
    // master waits for more and would not see the end of the output.
    close(slave);
    if (spawned != 0) {
        close(master);
        ADD_FAILURE() << "cannot run onefile-pack";
        return result;
    }
    char buffer[4096];
    // When the last slave end closes, Linux fails the read with EIO instead of returning 0;
    // stopping at anything not above 0 covers both. By default the terminal turns a newline into
    // carriage return and newline, so callers should search within a line.
    ssize_t got = 0;
    while ((got = read(master, buffer, sizeof buffer)) > 0) result.err.append(buffer, static_cast<size_t>(got));
    close(master);
    int status = 0;
    // Waits only after reading to the end. The other way round, a tool that filled the terminal's
    // buffer would block on writing while the test waited for it to exit.
    waitpid(pid, &status, 0);
    // A tool killed by a signal has no exit status; -1 keeps that apart from a normal exit.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST_F(pack_cli, ReportsOnATerminal) {
    const fs::path block = dir / "app.zoq";
    const process_result result =
        run_on_terminal({"pack", "--main", main_dll.string(), "-o", block.string(), "--level", "1"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find(block.string() + ": 1 entries"), std::string::npos) << result.err;
    expect_entries(decode_block(read_bytes(block)), {{"app.dll", read_bytes(main_dll)}});
}

// Inputs pack refuses. Each case gets the same scratch tree; "{d}" in an
// argument stands for its path. Nothing may be written for any of them.
struct refusal_case {
    const char* label;
    std::vector<std::string> arguments;  // after "pack"; "-o {d}/out.zoq" is added
    std::vector<std::string> messages;   // each must appear on standard error
};

class pack_refusal : public testing::TestWithParam<refusal_case> {
protected:
    // Builds one tree of good and bad inputs, from which the rows pick by path. Names such as
    // aux.log, ab:c and a*b are legal on Linux and refused for what Windows makes of them.
    void SetUp() override {
        dir.write("app.dll", build_pe_image({}));
        // Shares its file name with the main DLL, so adding this directory with "=." makes the two
        // collide at the top of the block.
        dir.write("other/app.dll", build_pe_image({}));
        pe_image_options options;
        options.exports = {"main", "run"};
        dir.write("no_run_code.dll", build_pe_image(options));
        // Resetting before each image keeps earlier settings out, so a file is wrong in just the
        // fields set after the reset.
        options = {};
        options.export_directory = false;
        dir.write("no_exports.dll", build_pe_image(options));
        options = {};
        // This image differs twice, in its machine and its optional header, and the machine is
        // what must be reported. pe32.dll keeps the default machine, so there the header check is
        // reached.
        options.machine = 0x14C;
        options.pe32_plus = false;
        dir.write("x86.dll", build_pe_image(options));
        options = {};
        options.pe32_plus = false;
        dir.write("pe32.dll", build_pe_image(options));
        options = {};
        options.dll = false;
        dir.write("app.exe", build_pe_image(options));
        options = {};
        options.machine = 0xAA64;
        dir.write("arm64.dll", build_pe_image(options));
        dir.write("garbage.dll", std::string("just some text, not an image"));
        dir.write("empty.dll", std::string());
        const bytes valid = build_pe_image({});
        // 100 bytes keep the 64-byte MZ header and lose what comes later, so this image fails at
        // the PE signature and not, like garbage.dll, at MZ.
        dir.write("truncated.dll", bytes(valid.begin(), valid.begin() + 100));
        dir.write("data/a.txt", std::string("a"));
        dir.write("data/b.txt", std::string("b"));
        dir.write("device/aux.log", std::string("x"));
        dir.write("trailing_dot/name.", std::string("x"));
        dir.write("trailing_space/name ", std::string("x"));
        dir.write("colon/ab:c", std::string("x"));
        dir.write("star/a*b", std::string("x"));
        // One file whose name contains a backslash. Stored as it is, the name would read as file b
        // in directory a.
        dir.write("backslash/a\\b", std::string("x"));
        dir.write("latin1/caf\xe9.txt", std::string("x"));
        // Needs a file system that tells letter case apart. On another one the second write would
        // hit the first file and leave nothing to collide.
        dir.write("case/README.txt", std::string("x"));
        dir.write("case/ReadMe.txt", std::string("x"));
        fs::create_directories(dir / "links");
        // Points back at the scratch directory, so a walk that followed it would come to links
        // again without end.
        fs::create_directory_symlink("..", dir / "links" / "up");
        dir.write("locked.txt", std::string("x"));
        // Takes the right to read from the owner too. Root passes over permissions, which is why
        // the UnreadableFile row is skipped for it.
        fs::permissions(dir / "locked.txt", fs::perms::none);
    }

    std::string expand(const std::string& argument) const {
        std::string result = argument;
        // Searches from the start each time until no {d} is left, which ends as long as the
        // scratch path itself contains none. Expected messages go through the same replacement as
        // arguments.
        for (size_t at = result.find("{d}"); at != std::string::npos; at = result.find("{d}")) {
            result.replace(at, 3, dir.path().string());
        }
        return result;
    }

    // Every file below the scratch directory, to see that nothing was added.
    std::vector<std::string> tree() const {
        std::vector<std::string> paths;
        // The iterator does not follow links to directories by default, so links/up is listed but
        // not entered. Its order is unspecified, hence the sort: the walks before and after the
        // run must be comparable.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) paths.push_back(entry.path().string());
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    scratch_directory dir;
};

TEST_P(pack_refusal, NamesTheInputAndWritesNothing) {
    const refusal_case& c = GetParam();
    if (geteuid() == 0 && std::string(c.label) == "UnreadableFile") GTEST_SKIP() << "root reads any file";
    std::vector<std::string> arguments = {"pack"};
    for (const std::string& argument : c.arguments) arguments.push_back(expand(argument));
    // Rows about the output bring their own -o. The others get {d}/out.zoq, which the tree does
    // not hold, so a written block would show up in the comparison.
    const bool has_output = std::find(arguments.begin(), arguments.end(), "-o") != arguments.end();
    if (!has_output) arguments.insert(arguments.end(), {"-o", expand("{d}/out.zoq")});
    const std::vector<std::string> before = tree();

    const process_result result = run_pack_tool(arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    for (const std::string& message : c.messages) {
        EXPECT_NE(result.err.find(expand(message)), std::string::npos) << "expected: " << expand(message)
                                                                       << "\nstandard error:\n" << result.err;
    }
    EXPECT_EQ(tree(), before) << "no output and no temporary file";
}

// The rows go through the checks from the outside in: the path, the MZ and PE signatures, the
// machine, the header, the DLL flag, the exports, and run_code itself. In the last row aux.log is
// no image either, but the row asks only for the complaint about its name.
INSTANTIATE_TEST_SUITE_P(
    MainDll, pack_refusal,
    testing::Values(
        refusal_case{"Missing", {"--main", "{d}/missing.dll"}, {"{d}/missing.dll: does not exist"}},
        refusal_case{"Directory", {"--main", "{d}/data"}, {"{d}/data: is not a regular file"}},
        refusal_case{"Garbage", {"--main", "{d}/garbage.dll"}, {"{d}/garbage.dll: is not a PE image (no MZ header)"}},
        refusal_case{"Empty", {"--main", "{d}/empty.dll"}, {"{d}/empty.dll: is not a PE image"}},
        refusal_case{"Truncated", {"--main", "{d}/truncated.dll"}, {"{d}/truncated.dll: is not a PE image (no PE signature)"}},
        refusal_case{"X86", {"--main", "{d}/x86.dll"}, {"{d}/x86.dll: is built for machine 0x014c"}},
        refusal_case{"Arm64", {"--main", "{d}/arm64.dll"}, {"{d}/arm64.dll: is built for machine 0xaa64"}},
        refusal_case{"Pe32Header", {"--main", "{d}/pe32.dll"}, {"{d}/pe32.dll: does not have a PE32+ optional header"}},
        refusal_case{"Executable", {"--main", "{d}/app.exe"}, {"{d}/app.exe: is not a DLL"}},
        refusal_case{"NoExports", {"--main", "{d}/no_exports.dll"}, {"{d}/no_exports.dll: exports nothing"}},
        refusal_case{"NoRunCode", {"--main", "{d}/no_run_code.dll"}, {"{d}/no_run_code.dll: does not export run_code"}},
        refusal_case{"BadFileName", {"--main", "{d}/device/aux.log"}, {"{d}/device/aux.log: name 'aux.log'"}}),
    [](const auto& info) { return std::string(info.param.label); });

// OutputIsAnInput names a file that arrives through a directory, so the output has to be compared
// with the files found, not just with the arguments. AllProblemsAtOnce expects three messages from
// a single run: one refused input must not end the check of the others.
INSTANTIATE_TEST_SUITE_P(
    AddedInputs, pack_refusal,
    testing::Values(
        refusal_case{"Missing", {"--main", "{d}/app.dll", "--add", "{d}/nothing"}, {"{d}/nothing: does not exist"}},
        refusal_case{"UnreadableFile", {"--main", "{d}/app.dll", "--add", "{d}/locked.txt"}, {"{d}/locked.txt: cannot be read"}},
        refusal_case{"DirectoryLink", {"--main", "{d}/app.dll", "--add", "{d}/links"}, {"{d}/links/up: is a link to a directory"}},
        refusal_case{"OutputIsAnInput",
                     {"--main", "{d}/app.dll", "--add", "{d}/data", "-o", "{d}/data/a.txt"},
                     {"{d}/data/a.txt: is also the output"}},
        refusal_case{"OutputDirectoryMissing",
                     {"--main", "{d}/app.dll", "-o", "{d}/missing/out.zoq"},
                     {"{d}/missing/out.zoq: cannot be written"}},
        refusal_case{"AllProblemsAtOnce",
                     {"--main", "{d}/no_run_code.dll", "--add", "{d}/nothing", "--add", "{d}/data/a.txt=a/../b"},
                     {"{d}/no_run_code.dll: does not export run_code", "{d}/nothing: does not exist", "'a\\..\\b'"}}),
    [](const auto& info) { return std::string(info.param.label); });

// A file's given name is quoted in stored form, so /abs appears as \abs; a name that is not UTF-8
// is quoted byte for byte. A directory's prefix is quoted as given, as ../up shows.
INSTANTIATE_TEST_SUITE_P(
    GivenNames, pack_refusal,
    testing::Values(
        refusal_case{"Absolute", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=/abs"}, {"{d}/data/a.txt: name '\\abs' is absolute"}},
        refusal_case{"Drive", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=C:/x"}, {"name 'C:\\x' starts with a drive"}},
        refusal_case{"Colon", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=ab:c"}, {"name 'ab:c' contains ':'"}},
        refusal_case{"DotDot", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=x/../y"}, {"'..' component"}},
        refusal_case{"Dot", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=./y"}, {"'.' component"}},
        refusal_case{"EmptyComponent", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=a//b"}, {"empty component"}},
        refusal_case{"TrailingSeparator", {"--main", "{d}/app.dll", "--add", R"({d}/data/a.txt=a\)"}, {"empty component"}},
        refusal_case{"Device", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=bin/Lpt1.txt"}, {"names the device 'LPT1'"}},
        refusal_case{"TrailingDot", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=dir./x"}, {"ends in a dot or space"}},
        refusal_case{"TooLong", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=" + std::string(1024, 'n')}, {"1024 UTF-16 units"}},
        refusal_case{"InvalidUtf8", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=\xff"}, {"{d}/data/a.txt: name '\xff' is not valid UTF-8"}},
        refusal_case{"DirectoryPrefix", {"--main", "{d}/app.dll", "--add", "{d}/data=../up"}, {"{d}/data: name '../up' has a '..' component"}},
        // An empty name after "=" is a name that went missing, not the default.
        refusal_case{"EmptyAfterEquals", {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt="}, {"{d}/data/a.txt: the name after '=' is empty"}},
        refusal_case{"EmptyAfterEqualsForADirectory", {"--main", "{d}/app.dll", "--add", "{d}/data="}, {"{d}/data: the name after '=' is empty"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The same rules, applied to names found on disk. The message gives the path on disk first and
// then the stored name, which includes the added directory's own: {d}/device/aux.log becomes
// device\aux.log. The device rule works on components, so the complaint quotes aux.log alone.
INSTANTIATE_TEST_SUITE_P(
    NamesFromFiles, pack_refusal,
    testing::Values(
        refusal_case{"Device", {"--main", "{d}/app.dll", "--add", "{d}/device"}, {"{d}/device/aux.log: name 'device\\aux.log' has a component ('aux.log') that names the device 'AUX'"}},
        refusal_case{"TrailingDot", {"--main", "{d}/app.dll", "--add", "{d}/trailing_dot"}, {"{d}/trailing_dot/name.: name 'trailing_dot\\name.'"}},
        refusal_case{"TrailingSpace", {"--main", "{d}/app.dll", "--add", "{d}/trailing_space"}, {"{d}/trailing_space/name : name 'trailing_space\\name '"}},
        refusal_case{"Colon", {"--main", "{d}/app.dll", "--add", "{d}/colon"}, {"{d}/colon/ab:c: name 'colon\\ab:c' contains ':'"}},
        refusal_case{"Star", {"--main", "{d}/app.dll", "--add", "{d}/star"}, {"{d}/star/a*b: name 'star\\a*b' contains a character"}},
        refusal_case{"Backslash", {"--main", "{d}/app.dll", "--add", "{d}/backslash"}, {"{d}/backslash/a\\b: the file name contains '\\'"}},
        refusal_case{"NotUtf8", {"--main", "{d}/app.dll", "--add", "{d}/latin1"}, {"not valid UTF-8"}},
        refusal_case{"SingleFile", {"--main", "{d}/app.dll", "--add", "{d}/device/aux.log"}, {"{d}/device/aux.log: name 'aux.log'"}}),
    [](const auto& info) { return std::string(info.param.label); });

// The main DLL and names from directories take part in these checks, and two equal names are
// refused even when they come from the same file. A file also clashes when its name, compared
// without letter case, is the leading components of another: x/y against x/y/z.txt.
INSTANTIATE_TEST_SUITE_P(
    Collisions, pack_refusal,
    testing::Values(
        refusal_case{"SameFileTwice",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt", "--add", "{d}/data/a.txt"},
                     {"name 'a.txt' is given twice: by {d}/data/a.txt and by {d}/data/a.txt"}},
        refusal_case{"MainDllName",
                     {"--main", "{d}/app.dll", "--add", "{d}/other=."},
                     {"name 'app.dll' is given twice: by {d}/app.dll and by {d}/other/app.dll"}},
        refusal_case{"DirectoryAndFile",
                     {"--main", "{d}/app.dll", "--add", "{d}/data=d", "--add", "{d}/data/b.txt=d/a.txt"},
                     {"name 'd\\a.txt' is given twice: by {d}/data/a.txt and by {d}/data/b.txt"}},
        refusal_case{"LetterCase",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=Dir/X.txt", "--add", "{d}/data/b.txt=dir/x.txt"},
                     {"names 'Dir\\X.txt' ({d}/data/a.txt) and 'dir\\x.txt' ({d}/data/b.txt) differ only in letter case"}},
        refusal_case{"LetterCaseAccented",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=Été.txt", "--add", "{d}/data/b.txt=été.txt"},
                     {"differ only in letter case"}},
        refusal_case{"LetterCaseCyrillic",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=Жук", "--add", "{d}/data/b.txt=жук"},
                     {"differ only in letter case"}},
        // Windows' upper case, not only the letters that map back: dotless
        // i is I, long s is S, final sigma is sigma (payload/entry_name_rules.h).
        refusal_case{"LetterCaseDotlessI",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=ı.txt", "--add", "{d}/data/b.txt=I.txt"},
                     {"names 'ı.txt' ({d}/data/a.txt) and 'I.txt' ({d}/data/b.txt) differ only in letter case"}},
        refusal_case{"LetterCaseLongSInADirectoryName",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=ſub/x.txt", "--add", "{d}/data/b.txt=sub/x.txt"},
                     {"names 'ſub\\x.txt' ({d}/data/a.txt) and 'sub\\x.txt' ({d}/data/b.txt) differ only in letter case"}},
        refusal_case{"LetterCaseFinalSigma",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=ς", "--add", "{d}/data/b.txt=σ"},
                     {"differ only in letter case"}},
        refusal_case{"LetterCaseInDirectory", {"--main", "{d}/app.dll", "--add", "{d}/case"}, {"'case\\README.txt'", "'case\\ReadMe.txt'"}},
        // Every run of such a block would fail: the file and the directory
        // cannot both be created.
        refusal_case{"FileWhereADirectoryIsNeeded",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=data", "--add", "{d}/data=data"},
                     {"name 'data' ({d}/data/a.txt) is a file, but 'data\\a.txt' ({d}/data/a.txt) needs a directory of that name"}},
        refusal_case{"FileWhereADirectoryIsNeededInOtherCase",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=Data", "--add", "{d}/data/b.txt=data/x/y.txt"},
                     {"name 'Data' ({d}/data/a.txt) is a file, but 'data\\x\\y.txt' ({d}/data/b.txt) needs a directory"}},
        refusal_case{"FileWhereADirectoryOfAnotherUpperCaseIsNeeded",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=ſ", "--add", "{d}/data/b.txt=S/x.txt"},
                     {"name 'ſ' ({d}/data/a.txt) is a file, but 'S\\x.txt' ({d}/data/b.txt) needs a directory"}},
        refusal_case{"FileWhereADeeperDirectoryIsNeeded",
                     {"--main", "{d}/app.dll", "--add", "{d}/data/a.txt=x/y", "--add", "{d}/data/b.txt=x/y/z.txt"},
                     {"name 'x\\y' ({d}/data/a.txt) is a file, but 'x\\y\\z.txt'"}}),
    [](const auto& info) { return std::string(info.param.label); });

struct usage_case {
    const char* label;
    // The full command line behind the tool's name; unlike with refusal_case, nothing is added to
    // it.
    std::vector<std::string> arguments;
};

class pack_usage : public testing::TestWithParam<usage_case> {};

// Status 2 is for the command line, 1 for refused inputs. These rows create no x.dll, yet the
// status must not be that of a missing input, so the command line has to be judged first.
TEST_P(pack_usage, IsRefusedWithStatusTwo) {
    const process_result result = run_pack_tool(GetParam().arguments);
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    EXPECT_NE(result.err, "");
}

// Levels 0 and 23 lie outside the range; the other tests run levels 1, 3 and 16.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, pack_usage,
    testing::Values(usage_case{"NoCommand", {}}, usage_case{"UnknownCommand", {"unpack", "x"}},
                    usage_case{"NoMain", {"pack", "-o", "x.zoq"}}, usage_case{"NoOutput", {"pack", "--main", "x.dll"}},
                    usage_case{"LevelTooLow", {"pack", "--main", "x.dll", "-o", "x", "--level", "0"}},
                    usage_case{"LevelTooHigh", {"pack", "--main", "x.dll", "-o", "x", "--level", "23"}},
                    usage_case{"NoThreads", {"pack", "--main", "x.dll", "-o", "x", "--threads", "0"}},
                    usage_case{"UnknownFormat", {"embed", "x.zoq", "-o", "x.c", "--format", "hex"}},
                    usage_case{"ListWithoutFile", {"list"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(pack_help, DescribesEachCommandAndTheVersion) {
    const process_result version = run_pack_tool({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "onefile-pack " ONEFILE_VERSION "\n");
    // Each text is searched for as one unbroken run, so help that wrapped a line inside it would
    // fail.
    const std::pair<const char*, const char*> commands[] = {
        {"pack", "--no-checksum"}, {"embed", "--format"}, {"list", "checksum (verified, none, or MISMATCH)"}};
    for (const auto& [command, text] : commands) {
        const process_result help = run_pack_tool({command, "--help"});
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_NE(help.out.find(text), std::string::npos) << help.out;
    }
}

}  // namespace
