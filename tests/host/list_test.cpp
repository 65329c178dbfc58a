// list, through the real onefile-pack: finding a block inside a larger
// file, and telling damaged or malformed blocks apart from good ones.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeaderSize
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <string>

#include "payload/block_format.h"
#include "pe_builder.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Appends eight bytes lowest first, whatever the host's byte order: byte i is the value shifted
// right by 8 * i and cut to its low eight bits, so 0x0102 gives 02 01 and six zeros. Entry sizes
// and the block's trailer both use it.
void put_le64(bytes& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// An entry list as the format defines it.
void put_entry(bytes& list, const std::u16string& name, const bytes& data) {
    // Units go out low byte first and unchecked, so the cases below can plant names that pack
    // would refuse.
    for (const char16_t unit : name) {
        list.push_back(static_cast<unsigned char>(unit & 0xFF));
        list.push_back(static_cast<unsigned char>(unit >> 8));
    }
    // A zero unit ends the name. The list's end marker is the same two zero bytes standing where
    // the next name would begin, so an entry with an empty name could not be told from it. An
    // entry app.dll with 3 bytes of data takes 14 + 2 + 8 + 3 = 27 bytes.
    list.insert(list.end(), {0, 0});
    put_le64(list, data.size());
    list.insert(list.end(), data.begin(), data.end());
}

// "ZOQ", the frame, padding and trailer around any content.
bytes make_block(const bytes& content, int window_log = 0, bool checksum = true) {
    ZSTD_CCtx* const context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    // The loop below ends only on a finished frame or an error, so the output has to hold the
    // whole frame: the worst case for one pass, plus some room.
    bytes frame(ZSTD_compressBound(content.size()) + 64);
    ZSTD_inBuffer input = {content.data(), content.size(), 0};
    ZSTD_outBuffer output = {frame.data(), frame.size(), 0};
    if (window_log != 0) {
        // Streamed with the size unknown, so the frame declares the window
        // itself instead of one fitted to the content.
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
        // Were ZSTD_e_end the first call, zstd would take the input's size as the known content
        // size and write it into the header. Starting with ZSTD_e_continue keeps the size unknown.
        EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue)));
    }
    size_t remaining = 0;
    do {
        // Returns the bytes still to be flushed, 0 once the frame is complete. An error code is
        // nonzero too, so the loop has to test for it separately or it would not end.
        remaining = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    } while (remaining != 0 && !ZSTD_isError(remaining));
    EXPECT_FALSE(ZSTD_isError(remaining));
    ZSTD_freeCCtx(context);
    // Padding zeros included.
    bytes block(block_magic_size + output.pos + block_padding_size, 0);
    std::copy(block_magic, block_magic + block_magic_size, block.begin());
    std::copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(output.pos), block.begin() + block_magic_size);
    // The size is read before put_le64 appends anything, so the trailer counts the magic, the
    // frame and the padding but not its own eight bytes.
    put_le64(block, block.size());
    return block;
}

// Packs a small tree into a good block before each test. The tests then hand list a damaged or
// surrounded copy of it, or a block from make_block.
class list_cli : public testing::Test {
protected:
    void SetUp() override {
        dir.write("app.dll", build_pe_image({}));
        dir.write("data/readme.txt", std::string("read me"));
        // Noise does not compress, so these 200000 bytes make up the bulk of the block. The
        // EntryData case relies on that: the block's middle has to fall inside them.
        dir.write("data/noise.bin", noise(200000, 9));
        const process_result result = run_pack_tool({"pack", "--main", (dir / "app.dll").string(), "--add",
                                                     (dir / "data").string(), "-o", (dir / "app.zoq").string()});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        block = read_bytes(dir / "app.zoq");
    }

    // Writes the bytes to the same scratch file on each call and runs the real tool on it, so a
    // reported offset counts from the start of the given bytes.
    process_result list(const bytes& file) const {
        const fs::path path = dir / "listed.bin";
        write_bytes(path, file);
        return run_pack_tool({"list", path.string()});
    }

    scratch_directory dir;
    bytes block;
};

TEST_F(list_cli, FindsTheBlockInsideAnExecutable) {
    // What a linker makes of it: code and data around the block, a stray
    // magic, and a "ZOQ" + frame magic that starts no valid frame.
    bytes executable = build_pe_image({});
    const bytes filler = noise(70000, 3);
    executable.insert(executable.end(), filler.begin(), filler.end());
    // Neither decoy may stop the search. The second has FF behind the frame magic, as the
    // FrameHeader case below does; there no good block follows and the damage is reported, here
    // one does. Neither decoy holds a NUL byte, so strlen gives the full length.
    for (const char* decoy : {"ZOQ", "ZOQ\x28\xB5\x2F\xFD\xFF\xFF\xFF"}) {
        executable.insert(executable.end(), decoy, decoy + std::strlen(decoy));
    }
    const size_t offset = executable.size();
    executable.insert(executable.end(), block.begin(), block.end());
    // With zeros and noise behind the block, its end cannot be taken from the end of the file; the
    // compressed size checked below must be the block's alone.
    executable.insert(executable.end(), 24, 0);
    executable.insert(executable.end(), filler.begin(), filler.end());

    const process_result result = list(executable);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Sizes are right-aligned in 12 columns, so 200000 has six spaces in front. The leading
    // newline in the patterns below ties them to the start of a line.
    EXPECT_NE(result.out.find("      200000  data\\noise.bin\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\noffset:     " + std::to_string(offset) + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\ncompressed: " + std::to_string(block.size()) + "\n"), std::string::npos);
    EXPECT_NE(result.out.find("\nchecksum:   verified\n"), std::string::npos);
}

// A change to a good block, and the problem list must name.
struct damage_case {
    const char* label;
    std::function<void(bytes&)> damage;
    std::string problem;
    bool lists_entries;  // a checksum failure still shows what was decoded
};

class list_damage : public list_cli, public testing::WithParamInterface<damage_case> {};

// The checksum can be compared only once the content is decoded, so that failure comes with a
// listing, marked MISMATCH. For the other kinds of damage standard output must stay empty.
TEST_P(list_damage, FailsAndSaysWhy) {
    bytes damaged = block;
    GetParam().damage(damaged);
    const process_result result = list(damaged);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.err.find(GetParam().problem), std::string::npos) << result.err;
    if (GetParam().lists_entries) {
        EXPECT_NE(result.out.find("checksum:   MISMATCH"), std::string::npos) << result.out;
    } else {
        EXPECT_EQ(result.out, "");
    }
}

// The frame ends block_tail_size bytes before the block does, with its
// 4-byte checksum.
INSTANTIATE_TEST_SUITE_P(
    Damage, list_damage,
    testing::Values(
        damage_case{"Checksum", [](bytes& b) { b[b.size() - block_tail_size - 1] ^= 0x01; }, "checksum does not match", true},
        // The middle of the block is the incompressible file, stored as is:
        // only the checksum sees a change there.
        damage_case{"EntryData", [](bytes& b) { b[b.size() / 2] ^= 0x55; }, "checksum does not match", true},
        damage_case{"BlockHeader",
                    [](bytes& b) {
                        // The frame header's length varies, so ZSTD_frameHeaderSize finds the
                        // first block header behind it. Bits 1 and 2 of that header are the block
                        // type; setting both gives type 3, which the format reserves, and a
                        // decoder has to reject it.
                        b[block_magic_size + ZSTD_frameHeaderSize(b.data() + block_magic_size, b.size() - block_magic_size)] |= 0x06;
                    },
                    "damaged block at offset 0: the frame is damaged", false},
        // The frame header's descriptor byte, behind the frame magic.
        damage_case{"FrameHeader", [](bytes& b) { b[block_magic_size + 4] = 0xFF; }, "frame header is damaged", false},
        damage_case{"Truncated", [](bytes& b) { b.resize(b.size() / 2); }, "ends inside the frame", false},
        damage_case{"NoTrailer", [](bytes& b) { b.resize(b.size() - block_trailer_size); }, "no trailer", false},
        damage_case{"WrongTrailer", [](bytes& b) { b[b.size() - block_trailer_size] ^= 0x01; }, "no trailer", false},
        damage_case{"NonzeroPadding", [](bytes& b) { b[b.size() - block_trailer_size - 2] = 1; }, "no trailer", false},
        damage_case{"NoMagic", [](bytes& b) { b[0] = 'X'; }, "no attached data block", false},
        damage_case{"NotABlock", [](bytes& b) { b = noise(5000, 1); }, "no attached data block", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Entry lists that pack never writes, in well-formed frames.
struct content_case {
    const char* label;
    std::function<bytes()> content;
    std::string problem;
};

class list_content : public list_cli, public testing::WithParamInterface<content_case> {};

// make_block wraps the content in an intact frame with a matching checksum, so the refusal has to
// come from reading the entry list.
TEST_P(list_content, IsRefused) {
    const process_result result = list(make_block(GetParam().content()));
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.err.find(GetParam().problem), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Content, list_content,
    testing::Values(
        content_case{"Empty", [] { return bytes{0, 0}; }, "no main DLL"},
        content_case{"NoEndMarker",
                     [] {
                         bytes list;
                         // The list stops exactly where the next name or the end marker should
                         // start, and running out there counts as ending inside an entry.
                         put_entry(list, u"app.dll", {1, 2, 3});
                         return list;
                     },
                     "ends inside an entry"},
        content_case{"DataCutShort",
                     [] {
                         bytes list;
                         put_entry(list, u"app.dll", bytes(100, 1));
                         // The entry still declares 100 bytes, but only 90 are left.
                         list.resize(list.size() - 10);
                         return list;
                     },
                     "ends inside an entry"},
        content_case{"BytesAfterEndMarker",
                     [] {
                         bytes list;
                         put_entry(list, u"app.dll", {1});
                         list.insert(list.end(), {0, 0, 'x'});
                         return list;
                     },
                     "bytes follow the entry list's end marker"},
        content_case{"EscapingName",
                     [] {
                         bytes list;
                         put_entry(list, u"app.dll", {1});
                         // Entries count from 1 with the main DLL first, so this one is entry 2 in
                         // the message.
                         put_entry(list, u"..\\evil.dll", {2});
                         list.insert(list.end(), {0, 0});
                         return list;
                     },
                     "entry 2: name '..\\evil.dll' has a '..' component"},
        // Windows separates at "/" too, so a stored "/" must not hide a "..".
        content_case{"EscapingNameWithSlashes",
                     [] {
                         bytes list;
                         put_entry(list, u"app.dll", {1});
                         put_entry(list, u"lib/../../evil.dll", {2});
                         list.insert(list.end(), {0, 0});
                         return list;
                     },
                     "entry 2: name 'lib/../../evil.dll' has a '..' component"},
        content_case{"NameTooLong",
                     [] {
                         bytes list;
                         // One unit more than the longest name that list accepts, which
                         // AcceptsLongestNameAndBlocksWithoutChecksum covers.
                         put_entry(list, std::u16string(1024, u'n'), {1});
                         list.insert(list.end(), {0, 0});
                         return list;
                     },
                     "longer than 1023 UTF-16 units"},
        content_case{"UnpairedSurrogate",
                     [] {
                         bytes list;
                         put_entry(list, u"app\xD800.dll", {1});
                         list.insert(list.end(), {0, 0});
                         return list;
                     },
                     "unpaired surrogate"}),
    [](const auto& info) { return std::string(info.param.label); });

// The content is just 14 + 2 + 8 + 1000 + 2 = 1026 bytes, so what counts is the window the frame
// declares, not the one it needs. The limit lies between 2^27 = 134217728, which is listed, and
// 2^28 = 268435456, which is refused.
TEST_F(list_cli, RefusesAWindowTheBootstrapCannotDecode) {
    bytes content;
    put_entry(content, u"app.dll", noise(1000, 5));
    content.insert(content.end(), {0, 0});
    const process_result fits = list(make_block(content, 27));
    EXPECT_EQ(fits.exit_code, 0) << fits.err;
    EXPECT_NE(fits.out.find("\nwindow:     134217728\n"), std::string::npos) << fits.out;

    const process_result too_large = list(make_block(content, 28));
    EXPECT_EQ(too_large.exit_code, 1);
    EXPECT_NE(too_large.err.find("window is 268435456 bytes"), std::string::npos) << too_large.err;
}

TEST_F(list_cli, AcceptsLongestNameAndBlocksWithoutChecksum) {
    bytes content;
    put_entry(content, std::u16string(1023, u'n'), {7});
    content.insert(content.end(), {0, 0});
    const process_result result = list(make_block(content, 0, false));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("           1  " + std::string(1023, 'n') + "\n"), std::string::npos);
    EXPECT_NE(result.out.find("\nchecksum:   none\n"), std::string::npos) << result.out;
}

// Blocks kept as files (tests/golden, where README.md says how each was
// made), two of them written by the zstd command-line tool rather than by
// pack: list must read them as it always has.
struct golden_case {
    const char* label;
    const char* file;
    // The whole of standard output, not a fragment, so a change to a column width or to a line of
    // the summary fails these tests.
    std::string listing;
};

class golden_blocks : public testing::TestWithParam<golden_case> {};

TEST_P(golden_blocks, ListAsRecorded) {
    const process_result result = run_pack_tool({"list", std::string(ONEFILE_GOLDEN_DIRECTORY "/") + GetParam().file});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, GetParam().listing);
    EXPECT_EQ(result.err, "");
}

// The numbers can be worked out by hand. In packed.zoq the data is 4096 + 0 + 27 + 6 = 4129 bytes
// and 4129 / 488 = 8.46. Its window is the whole content: names, sizes and end marker add 148
// bytes, which gives 4277. The stream frame has no content size, so its window is the one its
// header declares, 2^21. A block may also be larger than its data: 94 / 23 is 408.7%.
INSTANTIATE_TEST_SUITE_P(
    Files, golden_blocks,
    testing::Values(
        golden_case{"Packed", "packed.zoq",
                    "        4096  app.dll\n"
                    "           0  data\\empty.txt\n"
                    "          27  data\\greeting.txt\n"
                    "           6  données\\été.txt\n"
                    "entries:    4\n"
                    "bytes:      4129\n"
                    "compressed: 488\n"
                    "ratio:      8.46 (11.8% of the bytes)\n"
                    "offset:     0\n"
                    "window:     4277\n"
                    "checksum:   verified\n"},
        golden_case{"ZstdCli", "zstd-cli.zoq",
                    "          59  main.dll\n"
                    "          16  lib\\nested\\deep.txt\n"
                    "      216000  lib\\long.txt\n"
                    "          29  😀.txt\n"
                    "entries:    4\n"
                    "bytes:      216104\n"
                    "compressed: 2510\n"
                    "ratio:      86.10 (1.2% of the bytes)\n"
                    "offset:     0\n"
                    "window:     216236\n"
                    "checksum:   verified\n"},
        golden_case{"ZstdStreamWithoutSizeOrChecksum", "zstd-stream.zoq",
                    "          12  first.dll\n"
                    "           0  empty.bin\n"
                    "          11  sub\\last.txt\n"
                    "entries:    3\n"
                    "bytes:      23\n"
                    "compressed: 94\n"
                    "ratio:      0.24 (408.7% of the bytes)\n"
                    "offset:     0\n"
                    "window:     2097152\n"
                    "checksum:   none\n"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
