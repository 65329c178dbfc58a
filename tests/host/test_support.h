// Shared helpers of the host tests: scratch directories, files, running the
// real onefile-pack, and an independent decoder of the block format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

// A fresh directory, removed with everything in it at the end of the test.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

    // Writes the file, creating its directories.
    std::filesystem::path write(const std::string& relative, const bytes& content) const;
    std::filesystem::path write(const std::string& relative, const std::string& content) const;

    // The file names in the directory (not recursive), sorted.
    std::vector<std::string> listing() const;

private:
    std::filesystem::path path_;
};

bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const bytes& content);

// Bytes that do not compress, different for each seed.
bytes noise(size_t size, uint32_t seed);

struct process_result {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the onefile-pack under test with these arguments, standard input
// empty and both outputs captured (so standard error is no terminal).
process_result run_pack_tool(const std::vector<std::string>& arguments);

// Runs any program the same way.
process_result run_program(const std::vector<std::string>& command);

// The block format decoded from scratch, without the tool's code.
struct decoded_entry {
    std::u16string name;
    bytes data;
};
struct decoded_block {
    std::vector<decoded_entry> entries;
    uint64_t content_size = 0;
    bytes content;   // the decoded entry list
    bytes settings;  // the run settings' frame content; empty without one
};
// Checks the magic, the run settings' frame if there is one, the frame, the
// padding and the trailer; fails the current test (and returns what it got)
// when the layout is wrong.
decoded_block decode_block(const bytes& block);

std::u16string utf16(const std::string& utf8);
