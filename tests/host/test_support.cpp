/*
 * Gives tests temporary directories, captures what a program prints and how it ends, and takes a
 * packed block apart. Running a program sends its outputs to files in a scratch directory, which
 * are read back once the process has ended. The block decoder walks from the magic to the trailer,
 * decompresses the frame between them and then splits the content into entries. Problems it finds
 * are reported as failures of the current test, and it returns what was decoded so far.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include "payload/block_format.h"
#include "base/utf.h"

extern char** environ;

namespace fs = std::filesystem;

scratch_directory::scratch_directory() {
    std::string pattern = (fs::temp_directory_path() / "onefile-pack-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and it
    // then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

scratch_directory::~scratch_directory() {
    std::error_code ignored;
    // Tests may leave unreadable files behind.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    // The iterator enters a directory only when it advances, after the loop body, so a directory
    // made accessible here can still be listed.
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // The error code overload reports failure without throwing, which matters in a destructor.
    fs::remove_all(path_, ignored);
}

fs::path scratch_directory::write(const std::string& relative, const bytes& content) const {
    // The relative name is taken as UTF-8.
    const fs::path file = path_ / fs::u8path(relative);
    fs::create_directories(file.parent_path());
    write_bytes(file, content);
    return file;
}

fs::path scratch_directory::write(const std::string& relative, const std::string& content) const {
    return write(relative, bytes(content.begin(), content.end()));
}

std::vector<std::string> scratch_directory::listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A xorshift generator: the same size and seed give the same bytes on each call. A state of zero
// would stay zero for good, so one is added to keep seed 0 from starting there.
bytes noise(size_t size, uint32_t seed) {
    bytes result(size);
    uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (unsigned char& byte : result) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return result;
}

// Output goes to files instead of pipes, so a program that prints a lot cannot block on a full
// pipe while this function waits for it.
process_result run_program(const std::vector<std::string>& command) {
    const scratch_directory capture;
    const std::string out_path = (capture / "out").string();
    const std::string err_path = (capture / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    // The pointers borrow from command, which outlives the spawn; the list must end in a null
    // pointer.
    for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    process_result result;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself. The result then keeps its initial exit code of
    // -1.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot run " << command[0];
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Follows the shell's convention for a program ended by a signal: signal 9 gives 128 + 9 =
    // 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const bytes out = read_bytes(out_path);
    const bytes err = read_bytes(err_path);
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    return result;
}

process_result run_pack_tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {ONEFILE_PACK_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_program(command);
}

namespace {

// Starts at the highest byte, so 01 02 followed by six zero bytes gives 0x0201.
uint64_t le64(const unsigned char* p) {
    uint64_t value = 0;
    for (int k = 7; k >= 0; --k) value = (value << 8) | p[k];
    return value;
}

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

// The function returns a value, which rules out gtest's ASSERT macros. Each check that later reads
// depend on is therefore an EXPECT followed by the same condition as an early return.
decoded_block decode_block(const bytes& block) {
    decoded_block result;
    // The smallest frame is a frame header and one empty block.
    constexpr size_t smallest_frame = 9;
    size_t frame_start = block_magic_size;
    EXPECT_GE(block.size(), frame_start + smallest_frame + block_tail_size) << "too short for a block";
    if (block.size() < frame_start + smallest_frame + block_tail_size) return result;
    EXPECT_EQ(std::string(block.begin(), block.begin() + frame_start), "ZOQ");
    // A skippable frame of the settings' magic variant may come first.
    if (le32(&block[frame_start]) == 0x184D2A5E) {
        // A skippable frame is a 4-byte magic, a 4-byte size and that many bytes. With 20 bytes of
        // settings, the main frame starts 28 bytes further on.
        const size_t settings_size = le32(&block[frame_start + 4]);
        EXPECT_LE(frame_start + 8 + settings_size, block.size()) << "run settings past the block";
        if (frame_start + 8 + settings_size > block.size()) return result;
        result.settings.assign(block.begin() + frame_start + 8, block.begin() + frame_start + 8 + settings_size);
        frame_start += 8 + settings_size;
    }
    // Finds where the frame ends without decompressing it, which gives the place of the padding
    // and the trailer.
    const size_t frame_size = ZSTD_findFrameCompressedSize(block.data() + frame_start, block.size() - frame_start);
    EXPECT_FALSE(ZSTD_isError(frame_size)) << ZSTD_getErrorName(frame_size);
    if (ZSTD_isError(frame_size)) return result;
    const size_t padding_start = frame_start + frame_size;
    const size_t trailer_start = padding_start + block_padding_size;
    EXPECT_EQ(block.size(), trailer_start + block_trailer_size) << "block is the frame, the padding and the trailer";
    if (block.size() != trailer_start + block_trailer_size) return result;
    for (size_t i = padding_start; i < trailer_start; ++i) EXPECT_EQ(block[i], 0) << "padding byte " << i;
    EXPECT_EQ(le64(&block[trailer_start]), trailer_start) << "trailer holds its own offset";

    const unsigned long long content_size = ZSTD_getFrameContentSize(block.data() + frame_start, frame_size);
    EXPECT_NE(content_size, ZSTD_CONTENTSIZE_ERROR);
    EXPECT_NE(content_size, ZSTD_CONTENTSIZE_UNKNOWN);
    bytes content(content_size);
    const size_t decoded = ZSTD_decompress(content.data(), content.size(), block.data() + frame_start, frame_size);
    EXPECT_EQ(decoded, content_size) << (ZSTD_isError(decoded) ? ZSTD_getErrorName(decoded) : "");
    if (decoded != content_size) return result;
    result.content_size = content_size;
    result.content = content;

    // Each entry is a UTF-16LE name with a zero unit after it, an 8-byte size and the data; an
    // empty name ends the list. An entry named "a" with 3 bytes of data takes 4 + 8 + 3 = 15
    // bytes, and the end marker 2 more.
    size_t position = 0;
    const auto unit_at = [&](size_t at) { return static_cast<char16_t>(content[at] | (content[at + 1] << 8)); };
    while (true) {
        if (position + 2 > content.size()) {
            ADD_FAILURE() << "entry list without end marker";
            return result;
        }
        decoded_entry entry;
        while (position + 2 <= content.size() && unit_at(position) != 0) {
            entry.name.push_back(unit_at(position));
            position += 2;
        }
        // Steps over the zero unit. If the content ended inside the name, position is now past the
        // end, and the size field check below stops the decoding.
        position += 2;
        if (entry.name.empty()) break;
        if (position + 8 > content.size()) {
            ADD_FAILURE() << "entry list ends in a size field";
            return result;
        }
        const uint64_t size = le64(&content[position]);
        position += 8;
        // Compares with what is left instead of adding to position, since a huge size could wrap
        // the sum. The check above keeps the subtraction from going below zero.
        if (size > content.size() - position) {
            ADD_FAILURE() << "entry data runs past the content";
            return result;
        }
        entry.data.assign(content.begin() + position, content.begin() + position + size);
        position += size;
        result.entries.push_back(std::move(entry));
    }
    EXPECT_EQ(position, content.size()) << "nothing may follow the end marker";
    return result;
}

// The conversion's result is dereferenced unchecked, so callers must pass text that converts.
std::u16string utf16(const std::string& utf8) { return *utf8_to_utf16(utf8); }
