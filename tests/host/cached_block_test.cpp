// Cached mode on the packer's side: the run settings pack and build write
// (mode, content hash, cache directory template), what list shows of them,
// the templates and names it refuses, and damaged settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "payload/block_format.h"
#include "pe_builder.h"
#include "block/sha256.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Gives two lower-case digits per byte, leading zero included, so 0x0a becomes "0a" and the text
// can be compared directly with what sha256sum prints. The third char of the buffer is for the
// terminating null that snprintf writes.
std::string hex(const unsigned char* data, size_t size) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        text += digits;
    }
    return text;
}

// The hash by the system's own tool, not the packer's code.
std::string sha256sum_of(const scratch_directory& dir, const bytes& content) {
    // Each call overwrites the same hashed.bin, which is fine because the tool has finished with
    // it before the next call. The name must not be used for a test's own input.
    const fs::path file = dir.write("hashed.bin", content);
    const process_result result = run_program({"sha256sum", file.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // sha256sum prints 64 hex digits, then the file's name; only the digits are kept. The check
    // above does not end the function, so after a failed run the result may be shorter than 64
    // characters.
    return result.out.substr(0, 64);
}

// The content hash as the format defines it, from sha256sum alone: the
// digests of the frame's pieces, one after the other, hashed again.
std::string content_hash_by_sha256sum(const scratch_directory& dir, const bytes& frame) {
    // Holds raw digest bytes, 32 per piece, not their hex text. A frame of two full pieces and a
    // rest gives 96 bytes to hash again. A frame of a single piece is still hashed twice.
    bytes digests;
    for (size_t start = 0; start < frame.size(); start += content_hash_piece_size) {
        // The last piece ends where the frame does; without the minimum, the iterators would run
        // past it.
        const size_t end = std::min(frame.size(), start + content_hash_piece_size);
        const std::string digest = sha256sum_of(dir, bytes(frame.begin() + start, frame.begin() + end));
        for (size_t i = 0; i < digest.size(); i += 2) {
            // Turns two hex digits back into one byte: "ba" becomes 186.
            digests.push_back(static_cast<unsigned char>(std::stoi(digest.substr(i, 2), nullptr, 16)));
        }
    }
    return sha256sum_of(dir, digests);
}

// The frame of a block that decode_block has found well formed: behind the
// magic and the settings, up to the padding and the trailer.
bytes frame_of(const bytes& block, const decoded_block& decoded) {
    // A block without settings has no settings frame at all, so its header must not be counted
    // either: the frame then starts right behind the magic.
    const size_t start = block_magic_size + (decoded.settings.empty() ? 0 : settings_frame_header_size + decoded.settings.size());
    return bytes(block.begin() + start, block.end() - block_tail_size);
}

// Reads four bytes, lowest first: 01 02 00 00 gives 513. The casts come before the shifts because
// a byte would otherwise become a signed int, which a shift by 24 can overflow. There is no bounds
// check; the caller must know that four bytes are there.
uint32_t le32_at(const bytes& data, size_t offset) {
    return uint32_t(data[offset]) | (uint32_t(data[offset + 1]) << 8) | (uint32_t(data[offset + 2]) << 16)
           | (uint32_t(data[offset + 3]) << 24);
}

// Reads the template back from the settings' content. The stored length counts UTF-16 units, not
// bytes, and is trusted here, so this is for settings that decode_block has accepted.
std::u16string template_of(const bytes& settings) {
    std::u16string text;
    const uint32_t units = le32_at(settings, settings_template_length_offset);
    for (uint32_t i = 0; i < units; ++i) {
        // Two bytes per unit, low byte first: unit 3 starts 6 bytes into the template.
        const size_t at = settings_template_offset + 2 * i;
        text.push_back(static_cast<char16_t>(settings[at] | (settings[at + 1] << 8)));
    }
    return text;
}

// One message with its expected digest. The chunk must not be zero, since the loop over the
// message advances by it.
struct digest_case {
    const char* label;
    std::string message;
    size_t chunk;  // fed in pieces of this size
    const char* digest;
};

// The digest must depend on the bytes alone, not on how they are split over update calls. The
// 56-byte message leaves no room for SHA-256's padding in its first 64-byte block, so a second
// block is needed. The million is fed in 245 pieces of up to 4093 bytes, which do not line up with
// the 64-byte blocks.
TEST(Sha256, KnownDigestsWhateverThePieces) {
    const digest_case cases[] = {
        {"empty", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million", std::string(1000000, 'a'), 4093,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const digest_case& c : cases) {
        sha256 hash;
        // The empty message never enters this loop, so finish is also tested on a hash that was
        // given nothing.
        for (size_t at = 0; at < c.message.size(); at += c.chunk) {
            // The last piece may be shorter: of the million, 1308 bytes are left after 244 full
            // pieces.
            hash.update(c.message.data() + at, std::min(c.chunk, c.message.size() - at));
        }
        const sha256::digest digest = hash.finish();
        EXPECT_EQ(hex(digest.data(), digest.size()), c.digest) << c.label;
    }
}

// Each test gets a fixture of its own and with it a new scratch directory, so files written or
// changed by one test are not seen by another.
class cached_pack : public testing::Test {
protected:
    void SetUp() override {
        main_dll = dir.write("myapp.dll", build_pe_image({}));
        dir.write("tree/a.txt", std::string("first"));
        dir.write("tree/sub/b.bin", noise(70000, 1));
    }

    // Puts the common inputs before the test's own arguments and the output after them. The result
    // is returned unchecked, because many callers expect a refusal. A caller may add further --add
    // options; they come on top of the tree.
    process_result pack(const std::string& output, std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"pack", "--main", main_dll.string(), "--add", (dir / "tree").string()});
        arguments.insert(arguments.end(), {"-o", (dir / output).string()});
        return run_pack_tool(arguments);
    }

    scratch_directory dir;
    fs::path main_dll;
};

TEST_F(cached_pack, SettingsHoldModeHashAndTemplateAndTheFrameIsFreshModes) {
    // The fresh block is the baseline: it is packed from the same files, so whatever differs in
    // the cached one comes from --cached.
    ASSERT_EQ(pack("fresh.zoq", {}).exit_code, 0);
    const process_result cached = pack("cached.zoq", {"--cached"});
    ASSERT_EQ(cached.exit_code, 0) << cached.err;

    const bytes fresh_block = read_bytes(dir / "fresh.zoq");
    const bytes cached_block = read_bytes(dir / "cached.zoq");
    const decoded_block fresh = decode_block(fresh_block);
    const decoded_block decoded = decode_block(cached_block);
    EXPECT_TRUE(fresh.settings.empty()) << "a fresh block is what it always was";
    // Must stop the test on failure, since the lines below read at fixed offsets in the settings.
    ASSERT_GE(decoded.settings.size(), settings_fixed_size);
    EXPECT_EQ(std::string(decoded.settings.begin(), decoded.settings.begin() + 4), "ZOQS");
    EXPECT_EQ(le32_at(decoded.settings, settings_version_offset), settings_version);
    EXPECT_EQ(le32_at(decoded.settings, settings_mode_offset), run_mode_cached);
    const std::string stored_hash = hex(&decoded.settings[settings_hash_offset], content_hash_size);
    // Compares the stored hash with one computed by the system's tool, so an error in the packer's
    // own SHA-256 cannot hide by being made on both sides.
    EXPECT_EQ(stored_hash, content_hash_by_sha256sum(dir, frame_of(cached_block, decoded)));
    // Without --target-directory the last name is the main file's stem: myapp.dll gives myapp.
    EXPECT_EQ(template_of(decoded.settings), u"{CACHE_DIR}\\onefile\\myapp");

    // The same entry list in the same frame: only the settings differ.
    EXPECT_TRUE(decoded.content == fresh.content);
    const size_t settings_frame = 8 + decoded.settings.size();
    // Has to hold before the comparison below, which takes its length from the fresh block alone
    // and could otherwise read past the end of the cached one.
    ASSERT_EQ(cached_block.size(), fresh_block.size() + settings_frame);
    // The fresh block's bytes from offset 3 up to its last 8 must appear in the cached block,
    // moved back by exactly the settings frame. The first 3 and the last 8 bytes are not compared.
    EXPECT_TRUE(std::equal(fresh_block.begin() + 3, fresh_block.end() - 8, cached_block.begin() + 3 + settings_frame));

    const process_result listing = run_pack_tool({"list", (dir / "cached.zoq").string()});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    // One search covers the consecutive lines, so their order and spacing count too. The
    // directory's last name is the start of the content hash, with two hex digits for each of the
    // cache_name_hash_bytes.
    EXPECT_NE(listing.out.find("\nchecksum:   verified\nmode:       cached\ndirectory:  {CACHE_DIR}\\onefile\\myapp\\"
                               + stored_hash.substr(0, 2 * cache_name_hash_bytes) + "\nhash:       " + stored_hash
                               + " (verified)\n"),
              std::string::npos)
        << listing.out;
    const process_result fresh_listing = run_pack_tool({"list", (dir / "fresh.zoq").string()});
    EXPECT_EQ(fresh_listing.out.find("mode:"), std::string::npos) << fresh_listing.out;
}

// The hash names the frame: the same files packed the same way are the
// same build wherever their cache goes; another level or one byte changed
// is another build.
TEST_F(cached_pack, HashNamesTheFrame) {
    std::string text;
    // Text with a pattern, so that the compression levels have something to differ on. The numbers
    // run 0, 919, 838 and so on, and repeat after 1000 lines.
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    dir.write("tree/c.txt", text);
    ASSERT_EQ(pack("one.zoq", {"--cached", "--level", "3"}).exit_code, 0);
    ASSERT_EQ(pack("two.zoq", {"--cached", "--target-directory", "C:/Caches/x", "--level", "3"}).exit_code, 0);
    ASSERT_EQ(pack("other_level.zoq", {"--cached", "--level", "19"}).exit_code, 0);
    // Must come after the first three packs, which share the old content. "First" is as long as
    // "first", so no size changes and only the content can tell the builds apart.
    dir.write("tree/a.txt", std::string("First"));
    ASSERT_EQ(pack("three.zoq", {"--cached", "--level", "3"}).exit_code, 0);
    const auto hash_of = [&](const char* name) {
        // The at below throws if the settings end before the hash, as they do for a fresh block,
        // and so fails the test instead of reading outside them.
        const decoded_block block = decode_block(read_bytes(dir / name));
        return hex(&block.settings.at(settings_hash_offset), content_hash_size);
    };
    EXPECT_EQ(hash_of("one.zoq"), hash_of("two.zoq")) << "same files and level, other place: same build";
    EXPECT_NE(hash_of("one.zoq"), hash_of("other_level.zoq")) << "another frame";
    EXPECT_NE(hash_of("one.zoq"), hash_of("three.zoq")) << "one byte changed";
}

// A frame of several pieces (the last one shorter), as sha256sum makes the
// hash of it; list verifies it.
TEST_F(cached_pack, HashOfAFrameOfSeveralPieces) {
    // Noise hardly compresses, so the frame stays longer than two pieces and needs a third,
    // shorter one.
    dir.write("tree/noise.bin", noise(2 * content_hash_piece_size + 12345, 7));
    ASSERT_EQ(pack("large.zoq", {"--cached", "--level", "1"}).exit_code, 0);
    const bytes block = read_bytes(dir / "large.zoq");
    const decoded_block decoded = decode_block(block);
    const bytes frame = frame_of(block, decoded);
    // Guards the premise: with a smaller frame the hash could still match, but the case of several
    // pieces would go untested.
    ASSERT_GT(frame.size(), 2 * content_hash_piece_size);
    const std::string stored_hash = hex(&decoded.settings.at(settings_hash_offset), content_hash_size);
    EXPECT_EQ(stored_hash, content_hash_by_sha256sum(dir, frame));
    const process_result listing = run_pack_tool({"list", (dir / "large.zoq").string()});
    EXPECT_NE(listing.out.find("hash:       " + stored_hash + " (verified)"), std::string::npos) << listing.out;
}

// A template as given and what must become of it, for rules that do not depend on how a user types
// it.
struct template_case {
    const char* given;
    const char* reason;  // part of the refusal; null: stored as given
};

// The rules' table, which the bootstrap's test runs too.
const template_case shared_cases[] = {
#include "../shared/cache_template_cases.inc"
};

// What the packer alone sees: the form a user types.
struct typed_template_case {
    const char* given;
    const char16_t* stored;  // null: refused
    const char* reason;
};

// Runs the shared rules first, then the forms a user may type. Both helpers write to t.zoq, and a
// refusal is expected to leave no such file, so an accepted case has to remove its own before the
// next one runs.
TEST_F(cached_pack, TemplatesStoredOrRefused) {
    const auto refused = [&](const std::string& given, const char* reason) {
        const process_result result = pack("t.zoq", {"--cached", "--target-directory", given});
        EXPECT_EQ(result.exit_code, 1) << given;
        // The message must quote the template as it was typed, with its forward slashes, even
        // where the reason speaks of the backslash form.
        EXPECT_NE(result.err.find("--target-directory '" + given + "' " + reason), std::string::npos)
            << given << ": " << result.err;
        EXPECT_FALSE(fs::exists(dir / "t.zoq")) << given;
    };
    const auto stored = [&](const std::string& given, const std::u16string& expected) {
        const process_result result = pack("t.zoq", {"--cached", "--target-directory", given});
        // A failure here leaves only this helper, so the remaining templates are still tried.
        ASSERT_EQ(result.exit_code, 0) << given << ": " << result.err;
        EXPECT_EQ(template_of(decode_block(read_bytes(dir / "t.zoq")).settings), expected) << given;
        fs::remove(dir / "t.zoq");
    };
    for (const template_case& c : shared_cases) {
        // A shared template without a reason must be stored unit for unit as given, only converted
        // to UTF-16.
        if (c.reason != nullptr) refused(c.given, c.reason);
        else stored(c.given, utf16(c.given));
    }
    // Forward slashes are stored as backslashes and trailing separators are dropped, while the
    // placeholder keeps its case. The refusals follow the same conversion: "//?/" is reported in
    // its backslash form, and "/" is reported as empty.
    const typed_template_case typed[] = {
        {"{CACHE_DIR}/vendor/app", u"{CACHE_DIR}\\vendor\\app", nullptr},
        {"{cache_dir}\\app\\\\", u"{cache_dir}\\app", nullptr},
        {"//server/share/app", u"\\\\server\\share\\app", nullptr},
        {"//?/C:/cache", nullptr, "starts with '\\\\?\\'"},
        {"/", nullptr, "is empty"},
        {"C:/", nullptr, "must name an absolute directory"},
    };
    for (const typed_template_case& c : typed) {
        if (c.stored == nullptr) refused(c.given, c.reason);
        else stored(c.given, c.stored);
    }
    // Three units over the maximum, for the "C:/" in front. The text is ASCII, so each character
    // is one UTF-16 unit.
    const std::string too_long = "C:/" + std::string(max_cache_template_units, 'x');
    refused(too_long, "is longer than 1023 UTF-16 units");
}

TEST_F(cached_pack, DefaultTemplateFollowsTheRulesToo) {
    // A file name Windows takes ("x .dll") whose stem would end a name of the
    // cache directory in a space.
    const fs::path spaced = dir.write("x .dll", read_bytes(main_dll));
    // Calls the tool directly because pack always passes the fixture's own main file. The stem of
    // "x .dll" is "x ", with the space at its end.
    const process_result result = run_pack_tool({"pack", "--main", spaced.string(), "--cached", "-o",
                                                 (dir / "t.zoq").string()});
    EXPECT_EQ(result.exit_code, 1);
    // The user gave no template here, so the message must speak of the default directory and not
    // of --target-directory.
    EXPECT_NE(result.err.find("the default cache directory '{CACHE_DIR}\\onefile\\x ' has a name that ends in a "
                              "dot or space"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(dir / "t.zoq"));
}

TEST_F(cached_pack, RefusesWhatCachedModeCannotHold) {
    dir.write("extra/.Onefile-Complete", std::string("x"));
    // The same --add is repeated without --cached below, so the mode alone decides between refusal
    // and success.
    const process_result record = pack("r.zoq", {"--cached", "--add", (dir / "extra").string() + "=."});
    EXPECT_EQ(record.exit_code, 1);
    EXPECT_NE(record.err.find("is the cache's completion record"), std::string::npos) << record.err;
    // The name is the application's own in fresh mode.
    EXPECT_EQ(pack("r.zoq", {"--add", (dir / "extra").string() + "=."}).exit_code, 0);

    const process_result alone = pack("d.zoq", {"--target-directory", "C:/x"});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_NE(alone.err.find("--target-directory needs --cached"), std::string::npos) << alone.err;

    // The block is a fresh one, and --cached is refused with it all the same: build does not
    // change the mode of a finished block. This refusal exits with 2, the ones above with 1.
    const process_result build = run_pack_tool({"build", "--block", (dir / "r.zoq").string(), "--cached", "-o",
                                                (dir / "x.exe").string()});
    EXPECT_EQ(build.exit_code, 2);
    EXPECT_NE(build.err.find("a block holds its run mode already"), std::string::npos) << build.err;
}

TEST_F(cached_pack, BuildWritesTheSameSettingsIntoTheExecutable) {
    // A program image without exports stands in for the bootstrap; it is only packed and listed
    // here, never run.
    pe_image_options program;
    program.dll = false;
    program.exports = {};
    const fs::path bootstrap = dir.write("bootstrap.exe", build_pe_image(program));
    ASSERT_EQ(pack("cached.zoq", {"--cached", "--target-directory", "{HOME}/apps"}).exit_code, 0);
    // Main file, tree and template must be the same as in the pack above, since the hash and
    // directory lines are compared below.
    const process_result built =
        run_pack_tool({"build", "--bootstrap", bootstrap.string(), "--main", main_dll.string(), "--add",
                       (dir / "tree").string(), "--cached", "--target-directory", "{HOME}/apps", "-o",
                       (dir / "app.exe").string()});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const process_result from_exe = run_pack_tool({"list", (dir / "app.exe").string()});
    const process_result from_block = run_pack_tool({"list", (dir / "cached.zoq").string()});
    ASSERT_EQ(from_exe.exit_code, 0) << from_exe.err;
    // Takes everything from the mode line to the end; what comes before may differ between a block
    // and an executable. If there is no mode line, substr throws and the test fails.
    const auto settings_lines = [](const std::string& listing) { return listing.substr(listing.find("mode:")); };
    EXPECT_EQ(settings_lines(from_exe.out), settings_lines(from_block.out));
    // The comparison above would also pass if both listings were wrong in the same way, so the
    // directory is checked by itself.
    EXPECT_NE(from_exe.out.find("directory:  {HOME}\\apps\\"), std::string::npos) << from_exe.out;
}

// Settings changed after packing: list names what is wrong and fails.
struct damage_case {
    const char* label;
    size_t offset;  // into the settings' content
    // Not the new value but the bits to flip in the one byte at the offset; only the low 8 bits
    // are used, and they must not be zero, or nothing is damaged.
    uint32_t value;
    const char* message;
};

// The content hash covers the frame, not the settings' other fields, so each of those needs a
// check and a message of its own.
TEST_F(cached_pack, ListRefusesDamagedSettings) {
    ASSERT_EQ(pack("good.zoq", {"--cached"}).exit_code, 0);
    const bytes good = read_bytes(dir / "good.zoq");
    // Where the settings' content starts in the block; the offsets in the table are counted from
    // here.
    constexpr size_t content = block_magic_size + settings_frame_header_size;
    // The values follow from the good block's fields: mode 1 with 0x02 flipped is 3, version 2
    // becomes 3 with 0x01 and 1 with 0x03. The template length is hit in its third byte, which
    // adds 65536: the 25 units of {CACHE_DIR}\onefile\myapp become 65561.
    const damage_case cases[] = {
        {"hash", settings_hash_offset + 5, 0x01, "content hash in the run settings does not match"},
        {"tag", 0, 0x01, "the run settings are damaged (no \"ZOQS\" record)"},
        {"mode", settings_mode_offset, 0x02, "mode 3, which is not known"},
        {"version", settings_version_offset, 0x01, "the run settings are of version 3, this packer reads version 2"},
        {"version 1 (its mode where the version is)", settings_version_offset, 0x03,
         "of version 1, this packer reads version 2 (version 1 hashed the entry list): pack it again"},
        {"template length", settings_template_length_offset + 2, 0x01, "the template's length is"},
    };
    for (const damage_case& c : cases) {
        // Starts from the good block each time, so every case has one damaged byte and its message
        // has one cause.
        bytes damaged = good;
        damaged[content + c.offset] ^= static_cast<unsigned char>(c.value);
        write_bytes(dir / "damaged.zoq", damaged);
        const process_result result = run_pack_tool({"list", (dir / "damaged.zoq").string()});
        EXPECT_EQ(result.exit_code, 1) << c.label;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.label << ": " << result.err;
    }
}

}  // namespace
