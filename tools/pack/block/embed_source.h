// Generated C sources that link a block into the bootstrap as
//   const unsigned char onefile_attached_data[];        (8-byte aligned)
//   const unsigned long long onefile_attached_data_size; (its length)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

class output_file;

enum class embed_format {
    // The assembler includes the file (.incbin): compiles in the same short
    // time at any size. GCC and Clang.
    incbin,
    // The bytes spelled out as 64-bit hex words: any C compiler, slowly.
    array,
};

// Writes the source for the block at block_path, block_size bytes long.
// The incbin form names the block's absolute path, so the block must stay
// there until the source is compiled.
void write_embed_source(embed_format format, const std::filesystem::path& block_path, uint64_t block_size,
                        output_file& out);
