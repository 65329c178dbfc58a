// The payload code run as a real program on blocks made by the real packer
// (or, where the packer rightly refuses, by the block builder).
#include <gtest/gtest.h>

#include "block_builder.h"
#include "payload/block_format.h"
#include "test_support.h"

namespace onefile_test {
namespace {

constexpr char header_message[] = "Error, couldn't find attached data header.\n";
constexpr char decode_message[] = "Error, couldn't decode attached data.\n";

process_result run_harness(const std::vector<std::wstring>& arguments) {
    const std::wstring harness = program_path(L"payload_harness.exe");
    return run_process(harness, make_command_line(harness, arguments));
}

class PayloadTest : public ::testing::Test {
protected:
    scratch_directory scratch;
    std::wstring block_path = scratch / L"block.bin";
    std::wstring target = scratch / L"target";

    void write_block(const std::string& block) { write_file(block_path, block); }
    process_result unpack() { return run_harness({L"parent", block_path, target}); }
};

// The application tree used by the round-trip test: nested directories,
// names outside ASCII, and sizes at the boundaries the unpacking works in:
// a write command to a file writer (64 KiB), the decoder's output buffer
// (128 KiB), and the largest file the entry loop writes itself rather than
// a writer thread (256 KiB); each one exactly and one past it.
std::vector<entry> sample_tree() {
    return {
        {L"empty.txt", ""},
        {L"command.bin", pattern_bytes(65536, 1)},
        {L"command_plus_one.bin", pattern_bytes(65537, 2)},
        {L"buffer.bin", pattern_bytes(131072, 3)},
        {L"buffer_plus_one.bin", pattern_bytes(131073, 7)},
        {L"own_file.bin", pattern_bytes(262144, 8)},
        {L"own_file_plus_one.bin", pattern_bytes(262145, 9)},
        {L"large.bin", pattern_bytes(400000, 4)},
        {L"lib\\deep\\er\\nested.dat", pattern_bytes(1000, 5)},
        {L"lib\\deep\\sibling.dat", pattern_bytes(7, 6)},
        {L"donn\u00e9es\\\u540d\u524d-\u00fc.txt", "non-ASCII"},
    };
}

TEST_F(PayloadTest, PackedTreeUnpacksByteIdentical) {
    const scratch_directory app;
    for (const auto& [name, data] : sample_tree()) write_file(app / name, data);
    const std::wstring probe = program_path(L"probe.dll");
    pack_block({L"pack", L"--main", probe, L"--add", app.path() + L"=app", L"-o", block_path});

    const process_result result = unpack();
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(result.out, "main_dll=" + narrow(target) + "\\probe.dll\n");
    EXPECT_EQ(result.err, "");

    std::vector<entry> expected = {{L"probe.dll", read_file(probe)}};
    for (const auto& [name, data] : sample_tree()) expected.emplace_back(L"app\\" + name, data);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_tree(target), expected);
}

TEST_F(PayloadTest, DllModeReadsOnlyTheFirstNameAndWritesNothing) {
    // Everything after the first name is garbage: DLL mode must not read it.
    std::string content = make_entry_list({{L"main.dll", "MZ"}}, true);
    content.resize(entry_name_unit_size * 9);    // "main.dll" and its 0 unit
    content += std::string(64, '\xEE');
    write_block(make_block(content, false));

    const process_result result = run_harness({L"dll", block_path, target});
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(result.out, "main_dll=" + narrow(target) + "\\main.dll\n");
    EXPECT_FALSE(path_exists(target));
}

// The file path buffer holds 4095 units and the NUL; the name buffer 1023
// units and the NUL. DLL mode builds the path without touching the disk. A
// path past its buffer is a limit a sound run cannot reach (the target
// directory of a real run is far shorter): a silent stop. A name past its
// buffer only a damaged or crafted block holds: the decode error.
enum class limit_outcome { fits, stops_silently, decode_error };

struct limit_case {
    const char* name;
    size_t target_length;
    size_t name_length;
    limit_outcome outcome;
};

class BufferLimitTest : public PayloadTest, public ::testing::WithParamInterface<limit_case> {};

TEST_P(BufferLimitTest, FitsOrEnds) {
    const limit_case& c = GetParam();
    const std::wstring long_target = L"C:\\" + std::wstring(c.target_length - 3, L't');
    const std::wstring name(c.name_length, L'n');
    write_block(make_block(make_entry_list({{name, "x"}})));
    const process_result result = run_harness({L"dll", block_path, long_target});
    switch (c.outcome) {
    case limit_outcome::fits:
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.out, "main_dll=" + narrow(long_target) + "\\" + narrow(name) + "\n");
        break;
    case limit_outcome::stops_silently:
        EXPECT_NE(result.exit_code, 0u);
        EXPECT_NE(result.exit_code, 2u);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        break;
    case limit_outcome::decode_error:
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "Error, couldn't decode attached data.\n");
        EXPECT_EQ(result.err, "");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, BufferLimitTest,
                         ::testing::Values(limit_case{"PathOf4095Units", 4000, 94, limit_outcome::fits},
                                           limit_case{"PathOf4096Units", 4000, 95, limit_outcome::stops_silently},
                                           limit_case{"NameOf1023Units", 100, 1023, limit_outcome::fits},
                                           limit_case{"NameOf1024Units", 100, 1024, limit_outcome::decode_error},
                                           limit_case{"NameOf5000Units", 100, 5000, limit_outcome::decode_error}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PayloadTest, EndMarkerAloneUnpacksNothing) {
    write_block(make_block(make_entry_list({})));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(result.out, "main_dll=\n");
    EXPECT_FALSE(path_exists(target));
}

// Later entries of a name this run wrote replace it, in any letter case, as
// a run that opened the name anew would; a directory made for one entry
// serves the later ones, however the entries are ordered.
TEST_F(PayloadTest, NamesThisRunMadeAreUsedAgain) {
    write_block(make_block(make_entry_list({{L"a.dll", "first, longer"},
                                            {L"d\\x.txt", "x"},
                                            {L"e\\y.txt", "y"},
                                            {L"D\\sub\\z.txt", "z"},
                                            {L"A.DLL", "second"},
                                            {L"d\\x.txt", "third"}})));
    const process_result result = unpack();
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    // A replaced file is created anew, under the later entry's letter case.
    EXPECT_EQ(list_tree(target), (std::vector<entry>{{L"A.DLL", "second"},
                                                     {L"d\\sub\\z.txt", "z"},
                                                     {L"d\\x.txt", "third"},
                                                     {L"e\\y.txt", "y"}}));
}

// Files go to several writer threads; what the run writes and reports must
// be what writing them one after the other gives.
TEST_F(PayloadTest, ManyFilesInSeveralDirectoriesUnpackByteIdentical) {
    std::vector<entry> entries = {{L"main.dll", "MZ"}};
    for (int i = 0; i < 300; ++i) {
        const std::wstring directory = i % 7 == 0 ? L"" : L"d" + std::to_wstring(i % 5) + L"\\";
        entries.emplace_back(directory + L"f" + std::to_wstring(i) + L".bin", pattern_bytes((i * 7919) % 90000, i));
    }
    write_block(make_block(make_entry_list(entries)));
    const process_result result = unpack();
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(list_tree(target), entries);
}

TEST_F(PayloadTest, LaterEntryOfTheSameNameInAnotherCaseWinsAfterOtherFiles) {
    std::vector<entry> entries = {{L"main.dll", "MZ"}, {L"Data.BIN", "first, longer"}};
    for (int i = 0; i < 40; ++i) entries.emplace_back(L"other" + std::to_wstring(i), "x");
    entries.emplace_back(L"dATA.bin", "second");
    write_block(make_block(make_entry_list(entries)));
    ASSERT_EQ(unpack().exit_code, 0u);
    EXPECT_EQ(read_file(target + L"\\data.bin"), "second");
}

// Large files never go to the entry loop's own writer, small ones may: of
// two entries of a name, one large and one small, the later still wins.
TEST_F(PayloadTest, LaterEntryOfTheSameNameWinsWhateverTheSizes) {
    std::vector<entry> entries = {{L"main.dll", "MZ"}};
    for (int i = 0; i < 24; ++i) {
        const bool large_first = i % 2 == 0;
        entries.emplace_back(L"n" + std::to_wstring(i), large_first ? pattern_bytes(300000, i) : "small first");
    }
    for (int i = 0; i < 24; ++i) {
        const bool large_first = i % 2 == 0;
        entries.emplace_back(L"N" + std::to_wstring(i), large_first ? "small later" : pattern_bytes(300000, i + 50));
    }
    write_block(make_block(make_entry_list(entries)));
    ASSERT_EQ(unpack().exit_code, 0u);
    for (int i = 0; i < 24; ++i) {
        const std::string expected = i % 2 == 0 ? "small later" : pattern_bytes(300000, i + 50);
        EXPECT_EQ(read_file(target + L"\\n" + std::to_wstring(i)), expected) << i;
    }
}

TEST_F(PayloadTest, FileWhereADirectoryIsNeededWhileTheFileIsQueuedNamesTheLaterPath) {
    // With files enough before it, the file "sub" is still waiting for its
    // writer when "sub\b.txt" needs a directory of that name.
    std::vector<entry> entries = {{L"a.dll", "x"}};
    for (int i = 0; i < 200; ++i) entries.emplace_back(L"f" + std::to_wstring(i), "x");
    entries.emplace_back(L"sub", "file");
    entries.emplace_back(L"sub\\b.txt", "y");
    write_block(make_block(make_entry_list(entries)));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, "Error, failed to open '" + narrow(target) + "\\sub\\b.txt' for writing.\n");
}

TEST_F(PayloadTest, EarliestFileThatCannotBeCreatedIsTheOneNamed) {
    std::vector<entry> entries = {{L"main.dll", "MZ"}};
    for (int i = 0; i < 120; ++i) entries.emplace_back(L"e" + std::to_wstring(100 + i) + L".txt", "x");
    // Directories stand where every tenth file from e150 on would go.
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    for (int i = 150; i < 220; i += 10) {
        ASSERT_TRUE(CreateDirectoryW((target + L"\\e" + std::to_wstring(i) + L".txt").c_str(), nullptr));
    }
    write_block(make_block(make_entry_list(entries)));
    const process_result result = run_harness({L"into", block_path, target});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, "Error, failed to open '" + narrow(target) + "\\e150.txt' for writing.\n");
}

TEST_F(PayloadTest, FileThatCannotBeCreatedBeforeDamageIsTheFailureNamed) {
    write_file(target + L"\\blocked\\in the way", "");
    std::string noisy(300000, '\0');
    uint32_t x = 777;
    for (char& byte : noisy) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        byte = static_cast<char>(x);
    }
    // A first file large enough for the decoder and writer threads.
    std::string block = make_block(
        make_entry_list({{L"a.dll", pattern_bytes(4500000, 6)}, {L"blocked", "y"}, {L"last.bin", noisy}}), false);
    block.resize(block.size() - block_tail_size - 2000);
    write_block(block);
    const process_result result = run_harness({L"into", block_path, target});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, failed to open '" + narrow(target) + "\\blocked' for writing.\n");
}

TEST_F(PayloadTest, FileWhereADirectoryIsNeededNamesItsPath) {
    write_block(make_block(make_entry_list({{L"a.dll", "x"}, {L"sub", "a file"}, {L"sub\\b.txt", "y"}})));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, failed to open '" + narrow(target) + "\\sub\\b.txt' for writing.\n");
    EXPECT_EQ(read_file(target + L"\\a.dll"), "x");
}

TEST_F(PayloadTest, ExistingTargetDirectoryIsRefusedAndLeftAlone) {
    write_file(target + L"\\a.dll", "someone else's");
    write_block(make_block(make_entry_list({{L"a.dll", "ours"}})));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, couldn't create target directory '" + narrow(target) +
                              "' ([Error 183] " + system_message(ERROR_ALREADY_EXISTS) + ")\n");
    EXPECT_EQ(list_tree(target), (std::vector<entry>{{L"a.dll", "someone else's"}}));
}

// Something put below the target directory after the run made it: the run
// refuses the name and writes nothing through it, whatever it is.
struct planted_case {
    const char* name;
    const wchar_t* planted;    // the name below the target directory
    enum { file, directory, file_link, directory_link } kind;
};

class PlantedEntryTest : public PayloadTest, public ::testing::WithParamInterface<planted_case> {};

TEST_P(PlantedEntryTest, IsRefusedAndNothingIsWrittenThroughIt) {
    const planted_case& c = GetParam();
    const std::wstring outside = scratch / L"outside";
    write_file(outside + L"\\file.dll", "outside file");
    write_file(outside + L"\\dir\\kept.txt", "outside directory");
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    const std::wstring planted = target + L"\\" + c.planted;
    switch (c.kind) {
    case planted_case::file: write_file(planted, "planted"); break;
    case planted_case::directory: ASSERT_TRUE(CreateDirectoryW(planted.c_str(), nullptr)); break;
    case planted_case::file_link: ASSERT_TRUE(make_symbolic_link(planted, outside + L"\\file.dll", false)); break;
    case planted_case::directory_link: ASSERT_TRUE(make_symbolic_link(planted, outside + L"\\dir", true)); break;
    }
    write_block(make_block(make_entry_list({{L"main.dll", "payload main"}, {L"lib\\x.dll", "payload lib"}})));

    const process_result result = run_harness({L"into", block_path, target});
    const std::wstring refused = std::wstring(c.planted) == L"main.dll" ? L"main.dll" : L"lib\\x.dll";
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, "Error, failed to open '" + narrow(target + L"\\" + refused) + "' for writing.\n");
    EXPECT_EQ(list_tree(outside),
              (std::vector<entry>{{L"dir\\kept.txt", "outside directory"}, {L"file.dll", "outside file"}}));
    if (c.kind == planted_case::file) EXPECT_EQ(read_file(planted), "planted");
    if (c.kind == planted_case::file_link || c.kind == planted_case::directory_link) {
        remove_symbolic_link(planted, c.kind == planted_case::directory_link);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PlantedEntryTest,
    ::testing::Values(planted_case{"FileUnderTheMainDllsName", L"main.dll", planted_case::file},
                      planted_case{"LinkUnderTheMainDllsName", L"main.dll", planted_case::file_link},
                      planted_case{"DirectoryUnderASubdirectorysName", L"lib", planted_case::directory},
                      planted_case{"LinkUnderASubdirectorysName", L"lib", planted_case::directory_link}),
    [](const auto& info) { return std::string(info.param.name); });

// Names no packer writes, in blocks made by hand: each is refused as damaged
// data before anything is created for it.
struct bad_name_case {
    const char* label;
    const wchar_t* name;
};

class BadNameTest : public PayloadTest, public ::testing::WithParamInterface<bad_name_case> {};

TEST_P(BadNameTest, AsTheFirstEntryCreatesNothing) {
    write_block(make_block(make_entry_list({{GetParam().name, "MZ"}})));
    for (const wchar_t* mode : {L"parent", L"dll"}) {
        const process_result result = run_harness({mode, block_path, target});
        EXPECT_EQ(result.exit_code, 2u) << narrow(mode);
        EXPECT_EQ(result.out, decode_message) << narrow(mode);
    }
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::wstring>{L"block.bin"});
}

TEST_P(BadNameTest, AfterOtherEntriesCreatesNothingForIt) {
    write_block(make_block(make_entry_list({{L"main.dll", "MZ"}, {L"lib\\a.dll", "a"}, {GetParam().name, "bad"}})));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, decode_message);
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::wstring>{L"block.bin", L"target"}));
    EXPECT_EQ(list_tree(target), (std::vector<entry>{{L"lib\\a.dll", "a"}, {L"main.dll", "MZ"}}));
    EXPECT_EQ(names_in(target), (std::vector<std::wstring>{L"lib", L"main.dll"}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, BadNameTest,
    ::testing::Values(bad_name_case{"ParentFirst", LR"(..\x.dll)"},
                      bad_name_case{"ParentInside", LR"(lib\..\..\x.dll)"},
                      bad_name_case{"ParentWithSlashes", L"lib/../../x.dll"},
                      bad_name_case{"Dot", LR"(.\x.dll)"},
                      bad_name_case{"DotInside", LR"(lib\.\x.dll)"},
                      bad_name_case{"EmptyComponent", LR"(lib\\x.dll)"},
                      bad_name_case{"TrailingSeparator", LR"(lib\)"},
                      bad_name_case{"LeadingBackslash", LR"(\x.dll)"},
                      bad_name_case{"LeadingSlash", L"/x.dll"},
                      bad_name_case{"Unc", LR"(\\server\share\x.dll)"},
                      bad_name_case{"Drive", LR"(C:\x.dll)"},
                      bad_name_case{"DriveRelative", L"C:x.dll"},
                      bad_name_case{"Stream", L"x.dll:stream"},
                      bad_name_case{"ControlCharacter", L"a\x01b.dll"},
                      bad_name_case{"Tab", L"a\tb.dll"},
                      bad_name_case{"Wildcard", L"a*.dll"},
                      bad_name_case{"TrailingDot", L"x.dll."},
                      bad_name_case{"TrailingSpaceInDirectory", LR"(lib \x.dll)"},
                      bad_name_case{"Aux", L"aux.txt"},
                      bad_name_case{"Nul", L"NUL"},
                      bad_name_case{"ConInDirectory", LR"(lib\con)"},
                      bad_name_case{"Com1", L"com1.log"},
                      bad_name_case{"Lpt9", L"LPT9"},
                      bad_name_case{"ComSuperscript", L"COM\u00b9.txt"},
                      bad_name_case{"ConsoleBuffer", L"CONOUT$"},
                      bad_name_case{"UnpairedSurrogate", L"a\xD800.dll"}),
    [](const auto& info) { return std::string(info.param.label); });

class WrongMagicTest : public PayloadTest, public ::testing::WithParamInterface<int> {};

TEST_P(WrongMagicTest, IsRejectedWithTheHeaderMessage) {
    std::string block = make_block(make_entry_list({{L"a.dll", "x"}}));
    block[GetParam()] = 'X';
    write_block(block);
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, header_message);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(path_exists(target));
}

INSTANTIATE_TEST_SUITE_P(EachMagicByte, WrongMagicTest, ::testing::Values(0, 1, 2));

// The first bytes of a real block, too few to hold the magic: the harness
// ends the block at a page that cannot be read, so reading past it faults.
class ShortBlockTest : public PayloadTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ShortBlockTest, IsRejectedWithTheHeaderMessageReadingNothingPastItsEnd) {
    write_block(make_block(make_entry_list({{L"a.dll", "x"}})).substr(0, GetParam()));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, header_message);
    EXPECT_FALSE(path_exists(target));
}

INSTANTIATE_TEST_SUITE_P(EachLength, ShortBlockTest, ::testing::Values(0, 1, 2));

// A damaged block must fail with the decode message, status 2, and leave the
// files written before the damage on disk.
struct damage_case {
    const char* name;
    bool checksum;
    std::string (*damage)(std::string block);
};

std::string flip_frame_header(std::string block) {
    block[block_magic_size] ^= 0x40;    // first byte of the frame magic
    return block;
}
std::string truncate_in_last_file(std::string block) {
    // The trailer, the padding and the frame's last 2000 bytes go.
    block.resize(block.size() - block_tail_size - 2000);
    return block;
}
std::string break_checksum(std::string block) {
    // The checksum's first byte.
    block[block.size() - block_tail_size - frame_checksum_size] ^= 0x01;
    return block;
}

class DamagedBlockTest : public PayloadTest, public ::testing::WithParamInterface<damage_case> {};

TEST_P(DamagedBlockTest, FailsWithTheDecodeMessageAndKeepsEarlierFiles) {
    const damage_case& c = GetParam();
    // Incompressible data, so the damage lands in the last file's data.
    std::string noisy(300000, '\0');
    uint32_t x = 12345;
    for (char& byte : noisy) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        byte = static_cast<char>(x);
    }
    // A first file large enough for the decoder thread, which then runs
    // ahead of the files into the damage.
    const std::string first = pattern_bytes(4500000, 5);
    write_block(c.damage(make_block(make_entry_list({{L"first.dll", first}, {L"last.bin", noisy}}), c.checksum)));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, decode_message);
    EXPECT_EQ(result.err, "");
    if (c.damage != flip_frame_header) EXPECT_EQ(read_file(target + L"\\first.dll"), first);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, DamagedBlockTest,
    ::testing::Values(damage_case{"FrameHeader", true, flip_frame_header},
                      damage_case{"TruncatedInsideTheFrame", false, truncate_in_last_file},
                      damage_case{"WrongChecksum", true, break_checksum}),
    [](const auto& info) { return std::string(info.param.name); });

// Entry lists that stop early: the decoder is pushed past the frame into the
// zero bytes, which begin no frame.
class ShortContentTest : public PayloadTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ShortContentTest, FailsWithTheDecodeMessage) {
    const std::string full = make_entry_list({{L"a.dll", "abc"}, {L"bb.txt", "hello"}}, false);
    write_block(make_block(full.substr(0, full.size() - GetParam())));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, decode_message);
}

// 0: just before the end marker; 3: inside the data; 7: inside the size;
// 16: inside the name.
INSTANTIATE_TEST_SUITE_P(CutPoints, ShortContentTest, ::testing::Values(0, 3, 7, 16));

TEST_F(PayloadTest, WindowUpToTheDecoderLimitDecodes) {
    // 0x88 declares 2^27 bytes, the largest window of the default limits.
    write_block(make_raw_frame_block(make_entry_list({{L"a.dll", "x"}}), 0x88));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 0u) << result.out;
    EXPECT_EQ(read_file(target + L"\\a.dll"), "x");
}

TEST_F(PayloadTest, WindowAboveTheDecoderLimitIsRejected) {
    // 0x90 declares 2^28 bytes.
    write_block(make_raw_frame_block(make_entry_list({{L"a.dll", "x"}}), 0x90));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, decode_message);
    EXPECT_FALSE(path_exists(target));
}

TEST_F(PayloadTest, ContentAfterTheEndMarkerIsIgnored) {
    const std::string content = make_entry_list({{L"a.dll", "x"}}) + std::string(5000, '\x7F');
    write_block(make_block(content, true));
    const process_result result = unpack();
    EXPECT_EQ(result.exit_code, 0u) << result.out;
    EXPECT_EQ(read_file(target + L"\\a.dll"), "x");
}

// The reader hands out exactly the bytes asked for, across buffer refills.
struct read_case {
    const char* name;
    std::vector<uint64_t> counts;
};

class ReaderTest : public PayloadTest, public ::testing::WithParamInterface<read_case> {};

uint64_t fnv1a(const std::string& bytes) {
    uint64_t digest = 14695981039346656037ull;
    for (const unsigned char b : bytes) digest = (digest ^ b) * 1099511628211ull;
    return digest;
}

TEST_P(ReaderTest, HandsOutExactlyTheRequestedBytes) {
    // Large enough for the decoder thread, and more than its ring of buffers
    // holds, so the ring is reused.
    const std::string content = pattern_bytes(4500000, 42);
    write_block(make_block(content));
    std::vector<std::wstring> arguments = {L"read", block_path};
    std::string expected;
    uint64_t offset = 0;
    for (const uint64_t count : GetParam().counts) {
        arguments.push_back(std::to_wstring(count));
        char line[64];
        snprintf(line, sizeof line, "%llu %016llx\n", static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(fnv1a(content.substr(offset, count))));
        expected += line;
        offset += count;
    }
    // Decoding on the reading thread, and ahead on a thread of its own.
    for (const wchar_t* mode : {L"read", L"read-ahead"}) {
        arguments[0] = mode;
        const process_result result = run_harness(arguments);
        EXPECT_EQ(result.exit_code, 0u) << narrow(mode) << result.out;
        EXPECT_EQ(result.out, expected) << narrow(mode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ReaderTest,
    ::testing::Values(read_case{"ZeroFirst", {0, 2, 0, 8}},
                      read_case{"UpToTheBufferEndThenAcross", {131071, 1, 1, 131070, 3}},
                      read_case{"LargerThanTheBuffer", {1, 400000, 8}},
                      read_case{"WholeContentInOneRead", {4500000}},
                      read_case{"TwoByteUnits", {2, 2, 2, 2, 131064, 2, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Blocks kept as files (tests/golden, where README.md says how each was
// made), two of them written by the zstd command-line tool: whatever
// changes, blocks made before must still unpack to the same files.
struct golden_file {
    const wchar_t* name;
    uint64_t size;
    uint64_t digest;    // FNV-1a of the contents
};

struct golden_case {
    const char* label;
    const wchar_t* block;
    std::vector<golden_file> files;    // by name; the first is the main DLL
};

class GoldenBlockTest : public PayloadTest, public ::testing::WithParamInterface<golden_case> {};

TEST_P(GoldenBlockTest, UnpacksToTheRecordedFiles) {
    const golden_case& c = GetParam();
    write_block(read_file(program_path(std::wstring(L"golden\\") + c.block)));
    const process_result result = unpack();
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(result.out, "main_dll=" + narrow(target) + "\\" + narrow(c.files.front().name) + "\n");
    EXPECT_EQ(result.err, "");

    std::vector<golden_file> expected = c.files;
    std::sort(expected.begin(), expected.end(),
              [](const golden_file& a, const golden_file& b) { return std::wstring(a.name) < b.name; });
    const std::vector<entry> unpacked = list_tree(target);
    ASSERT_EQ(unpacked.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(unpacked[i].first, expected[i].name);
        EXPECT_EQ(unpacked[i].second.size(), expected[i].size) << narrow(expected[i].name);
        EXPECT_EQ(fnv1a(unpacked[i].second), expected[i].digest) << narrow(expected[i].name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, GoldenBlockTest,
    ::testing::Values(
        golden_case{"Packed", L"packed.zoq",
                    {{L"app.dll", 4096, 0x346f3b95377ff45aull},
                     {L"data\\empty.txt", 0, 0xcbf29ce484222325ull},
                     {L"data\\greeting.txt", 27, 0xcd44c1b22bb15486ull},
                     {L"donn\u00e9es\\\u00e9t\u00e9.txt", 6, 0xbbb972b24bb86607ull}}},
        golden_case{"ZstdCli", L"zstd-cli.zoq",
                    {{L"main.dll", 59, 0xfa401484a3805805ull},
                     {L"lib\\nested\\deep.txt", 16, 0xd10cdc35449b5acaull},
                     {L"lib\\long.txt", 216000, 0x87b8b82b69fd5495ull},
                     {L"\U0001F600.txt", 29, 0xe29748f662089226ull}}},
        golden_case{"ZstdStreamWithoutSizeOrChecksum", L"zstd-stream.zoq",
                    {{L"first.dll", 12, 0x87962e1f6e5e46a5ull},
                     {L"empty.bin", 0, 0xcbf29ce484222325ull},
                     {L"sub\\last.txt", 11, 0x41d8e6c20493d35dull}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PayloadTest, ZeroByteReadNeverCallsTheDecoder) {
    // The frame is garbage: any decode would fail.
    std::string block = make_block(make_entry_list({{L"a.dll", "x"}}));
    for (size_t i = block_magic_size; i < block.size() - block_tail_size; ++i) block[i] = '\x55';
    write_block(block);
    const process_result result = run_harness({L"read", block_path, L"0", L"0"});
    EXPECT_EQ(result.exit_code, 0u) << result.out;
}

TEST_F(PayloadTest, ReadPastTheFrameFails) {
    // Large enough for the decoder thread.
    const std::string content = pattern_bytes(4300000, 3);
    write_block(make_block(content));
    for (const wchar_t* mode : {L"read", L"read-ahead"}) {
        const process_result exact = run_harness({mode, block_path, L"4300000"});
        EXPECT_EQ(exact.exit_code, 0u) << narrow(mode);
        const process_result beyond = run_harness({mode, block_path, L"4300000", L"1"});
        EXPECT_EQ(beyond.exit_code, 2u) << narrow(mode);
        EXPECT_NE(beyond.out.find(decode_message), std::string::npos) << narrow(mode);
    }
}

// The run settings of a cached block, read in place; settings that claim
// more than there is, or that this bootstrap cannot honour, are refused
// before anything is decoded.
TEST_F(PayloadTest, RunSettingsAreReadInPlaceAndCheckedAgainstTheBlock) {
    const std::wstring probe = program_path(L"probe.dll");
    pack_block({L"pack", L"--main", probe, L"--cached", L"--target-directory", L"{TEMP}/x", L"-o", block_path});
    const std::string good = read_file(block_path);
    const process_result read = run_harness({L"settings", block_path});
    ASSERT_EQ(read.exit_code, 0u) << read.err;
    const uint32_t content_size = static_cast<unsigned char>(good[7]) | (static_cast<unsigned char>(good[8]) << 8);
    EXPECT_EQ(read.out.rfind("cached=1 size=" + std::to_string(settings_frame_header_size + content_size) +
                                 " template={TEMP}\\x hash=",
                             0),
              0u)
        << read.out;

    constexpr size_t content = block_magic_size + settings_frame_header_size;
    const auto at = [](size_t offset) { return content + offset; };
    struct damage {
        const char* label;
        size_t offset;
        std::string bytes;
    };
    const damage cases[] = {
        {"content past the block", block_magic_size + 4, std::string("\xff\xff\xff\x7f", 4)},
        {"content shorter than the fixed fields", block_magic_size + 4, std::string("\x10\0\0\0", 4)},
        {"tag", at(0), "ZOQX"},
        {"version 1 (its mode where the version is)", at(settings_version_offset), std::string("\x01\0\0\0", 4)},
        {"unknown version", at(settings_version_offset), std::string("\x03\0\0\0", 4)},
        {"unknown mode", at(settings_mode_offset), std::string("\x02\0\0\0", 4)},
        {"all-zero hash", at(settings_hash_offset), std::string(content_hash_size, '\0')},
        {"empty template", at(settings_template_length_offset), std::string("\0\0\0\0", 4)},
        {"template past the content", at(settings_template_length_offset), std::string("\xff\x03\0\0", 4)},
        {"NUL in the template", at(settings_template_offset), std::string("\0\0", 2)},
    };
    for (const damage& c : cases) {
        std::string damaged = good;
        damaged.replace(c.offset, c.bytes.size(), c.bytes);
        write_block(damaged);
        const process_result result = run_harness({L"settings", block_path});
        EXPECT_EQ(result.exit_code, 2u) << c.label << ": " << result.out;
        EXPECT_EQ(result.out, decode_message) << c.label;
    }

    // A fresh block, and one that starts with another skippable frame, have
    // no settings: they are handed to the decoder as they are.
    pack_block({L"pack", L"--main", probe, L"-o", block_path});
    EXPECT_EQ(run_harness({L"settings", block_path}).out, "cached=0 size=0\n");
    std::string other = good;
    other[block_magic_size] = '\x50';
    write_block(other);
    EXPECT_EQ(run_harness({L"settings", block_path}).out, "cached=0 size=0\n");
}

}    // namespace
}    // namespace onefile_test
