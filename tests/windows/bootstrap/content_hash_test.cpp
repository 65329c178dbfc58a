// A cached first start installs its fill only if what it decoded has the
// content hash the run settings state: executables made with the real
// packer and then edited to state another build's hash, or damaged where
// no checksum guards them, are refused and leave nothing under that
// build's cache name, and the genuine build then runs its own files. An
// all-zero hash is refused before anything is written.

#include <windows.h>

#include <functional>

#include "payload/block_format.h"
#include "whole_run.h"

namespace onefile_test {
namespace {

constexpr char decode_message[] = "Error, couldn't decode attached data.\n";

// Bytes no compressor can shrink: the frame holds them as they are, so a
// byte changed in the executable is a byte changed in the decoded file,
// which the decoder cannot tell without the frame's checksum.
std::string incompressible_bytes(size_t size) {
    std::string bytes(size, '\0');
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 32);
    }
    return bytes;
}

// Where the executable's run settings state the content hash: behind the
// block's magic, the settings frame's header and its tag. The bootstrap's
// code holds these constants too, but never one behind the other.
size_t stated_hash_offset(const std::string& executable) {
    std::string start(reinterpret_cast<const char*>(block_magic), block_magic_size);
    for (int shift = 0; shift < 32; shift += 8) start.push_back(static_cast<char>(settings_frame_magic >> shift));
    const size_t block = executable.find(start);
    EXPECT_NE(block, std::string::npos) << "no run settings in the executable";
    EXPECT_EQ(executable.find(start, block + 1), std::string::npos) << "run settings found twice";
    return block + block_magic_size + settings_frame_header_size + settings_hash_offset;
}

std::string stated_hash(const std::string& executable) {
    return executable.substr(stated_hash_offset(executable), content_hash_size);
}

std::string cache_name_of(const std::string& hash) {
    static const char digits[] = "0123456789abcdef";
    std::string name;
    for (size_t i = 0; i < cache_name_hash_bytes; ++i) {
        name.push_back(digits[static_cast<unsigned char>(hash[i]) >> 4]);
        name.push_back(digits[hash[i] & 15]);
    }
    return name;
}

class ContentHashTest : public WholeRunTest {
protected:
    // Builds a cached probe application, data.txt's first line being
    // first_line, beside an incompressible file; returns the executable's
    // bytes.
    std::string build(const std::wstring& name, const std::string& first_line,
                      std::vector<std::wstring> options = {}) {
        const std::wstring files = inputs / name;
        CreateDirectoryW(files.c_str(), nullptr);
        write_file(files + L"\\data.txt", first_line + "\n");
        write_file(files + L"\\noise.bin", noise);
        const std::wstring executable = inputs / (name + L".exe");
        std::vector<std::wstring> arguments = {L"build", L"--main", program_path(L"probe.dll"),
                                               L"--add", files + L"\\data.txt",
                                               L"--add", files + L"\\noise.bin",
                                               L"--cached", L"--target-directory", L"{TEMP}\\cache",
                                               L"--level", L"1", L"-o", executable};
        arguments.insert(arguments.end(), options.begin(), options.end());
        pack_block(arguments);
        return read_file(executable);
    }

    std::wstring cache_root() const { return temp / L"cache"; }

    scratch_directory inputs;
    // Over two of the hash's pieces, so the frame is hashed in three.
    const std::string noise = incompressible_bytes(2 * content_hash_piece_size + 100000);
};

// An edited executable: the genuine build's bytes and the other build's,
// both made by the packer; returns what runs.
struct forgery {
    const char* label;
    std::function<std::string(const std::string& genuine, const std::string& other,
                              const std::string& genuine_unchecked)>
        make;
};

TEST_F(ContentHashTest, ForgedHashFillsNothingAndTheGenuineBuildRunsItsOwnFiles) {
    const std::string genuine = build(L"genuine", "genuine");
    const std::string other = build(L"other", "other");
    const std::string genuine_unchecked = build(L"unchecked", "genuine", {L"--no-checksum"});
    const std::string genuine_hash = stated_hash(genuine);
    ASSERT_NE(stated_hash(other), genuine_hash);

    const forgery cases[] = {
        {"another build's files under the genuine build's hash",
         [&](const std::string&, const std::string& other_build, const std::string&) {
             std::string forged = other_build;
             forged.replace(stated_hash_offset(forged), content_hash_size, genuine_hash);
             return forged;
         }},
        {"a byte of a file changed in a block without a checksum",
         [&](const std::string&, const std::string&, const std::string& unchecked) {
             std::string forged = unchecked;
             // In the frame's second piece.
             const size_t at = forged.find(noise.substr(content_hash_piece_size + 100000, 64));
             EXPECT_NE(at, std::string::npos) << "the file is not stored as it is";
             forged[at] = static_cast<char>(forged[at] ^ 0x20);
             return forged;
         }},
        {"the genuine build's files under another build's hash",
         [&](const std::string& genuine_build, const std::string&, const std::string&) {
             std::string forged = genuine_build;
             forged.replace(stated_hash_offset(forged), content_hash_size, stated_hash(other));
             return forged;
         }},
    };
    const std::wstring forged_path = inputs / L"forged.exe";
    for (const forgery& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string forged = c.make(genuine, other, genuine_unchecked);
        const std::string forged_name = cache_name_of(stated_hash(forged));
        write_file(forged_path, forged);
        app = forged_path;
        const process_result refused = run({}, options());
        EXPECT_EQ(refused.exit_code, 2u) << refused.out << refused.err;
        EXPECT_EQ(refused.out, decode_message);
        EXPECT_EQ(refused.err, "");
        // No cache of that name, and no fill beside it.
        EXPECT_EQ(names_in(cache_root()), std::vector<std::wstring>{}) << forged_name;

        write_file(inputs / L"genuine_copy.exe", genuine);
        app = inputs / L"genuine_copy.exe";
        const process_result ran = run({}, options());
        EXPECT_EQ(ran.exit_code, 0u) << ran.out << ran.err;
        report seen = parse_report(ran.out);
        EXPECT_EQ(seen["file[data.txt]"], "genuine");
        EXPECT_EQ(widen(seen["dll"]), cache_root() + L"\\" + widen(cache_name_of(genuine_hash)) + L"\\probe.dll");
        // The cache, and the lock file its install took, which stays.
        const std::wstring genuine_name = widen(cache_name_of(genuine_hash));
        EXPECT_EQ(names_in(cache_root()), (std::vector<std::wstring>{genuine_name, genuine_name + L".lock"}));
        remove_tree(cache_root());
    }
}

TEST_F(ContentHashTest, AllZeroHashIsRefusedBeforeAnythingIsWritten) {
    std::string zeroed = build(L"genuine", "genuine");
    zeroed.replace(stated_hash_offset(zeroed), content_hash_size, std::string(content_hash_size, '\0'));
    write_file(inputs / L"zeroed.exe", zeroed);
    app = inputs / L"zeroed.exe";
    const process_result refused = run({}, options());
    EXPECT_EQ(refused.exit_code, 2u) << refused.out << refused.err;
    EXPECT_EQ(refused.out, decode_message);
    EXPECT_TRUE(names_in(temp.path()).empty()) << "not even the cache's parent";
}

}    // namespace
}    // namespace onefile_test
