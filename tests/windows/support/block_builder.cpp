/*
 * Turns a list of named files into the bytes of an attached data block. make_entry_list lays out
 * the content, make_block or make_raw_frame_block puts it in one zstd frame, and wrap_frame adds
 * what stands around the frame, so the two kinds of block differ in the frame alone. Numbers are
 * written byte by byte, lowest first, whatever the byte order of the machine.
 */
#include "block_builder.h"

#include <zstd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "payload/block_format.h"

namespace onefile_test {

std::string make_entry_list(const std::vector<entry>& entries, bool end_marker) {
    std::string list;
    auto put_unit = [&](wchar_t unit) {
        for (size_t i = 0; i < entry_name_unit_size; ++i) list.push_back(static_cast<char>((unit >> (8 * i)) & 0xFF));
    };
    for (const auto& [name, data] : entries) {
        for (const wchar_t unit : name) put_unit(unit);
        // A name ends at its 0 unit, so an entry with an empty name begins just as the end marker
        // does.
        put_unit(L'\0');
        const uint64_t size = data.size();
        for (size_t i = 0; i < entry_size_field_size; ++i) list.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
        list += data;
    }
    if (end_marker) put_unit(L'\0');
    return list;
}

static std::string wrap_frame(const std::string& frame) {
    std::string block(reinterpret_cast<const char*>(block_magic), block_magic_size);
    block += frame;
    block.append(block_padding_size, '\0');
    // Counts everything before the trailer but not the trailer itself: a frame of 100 bytes with 3
    // of magic and 3 of padding gives 106.
    const uint64_t trailer = block.size();
    for (size_t i = 0; i < block_trailer_size; ++i) block.push_back(static_cast<char>((trailer >> (8 * i)) & 0xFF));
    return block;
}

std::string make_raw_frame_block(const std::string& content, unsigned char window_descriptor) {
    // Frame magic, a header descriptor of 0 (window descriptor present, no
    // content size, no checksum, no dictionary), then raw blocks of at most
    // 128 KiB, the last one flagged.
    std::string frame;
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((ZSTD_MAGICNUMBER >> (8 * i)) & 0xFF));
    frame.push_back('\0');
    frame.push_back(static_cast<char>(window_descriptor));
    size_t offset = 0;
    do {
        const size_t size = std::min<size_t>(content.size() - offset, ZSTD_BLOCKSIZE_MAX);
        const bool last = offset + size == content.size();
        // The size stands above three low bits: two of block type, 0 for raw, and the last-block
        // flag. A last block of 5 bytes gives 41, written as 29 00 00; empty content still gets
        // one block, with header 1.
        const uint32_t header = static_cast<uint32_t>(size << 3) | (last ? 1u : 0u);
        for (int i = 0; i < 3; ++i) frame.push_back(static_cast<char>((header >> (8 * i)) & 0xFF));
        frame += content.substr(offset, size);
        offset += size;
    } while (offset < content.size());
    return wrap_frame(frame);
}

std::string make_block(const std::string& content, bool checksum, int window_log) {
    ZSTD_CCtx* const context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    if (window_log != 0) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    const size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return wrap_frame(frame);
}

}    // namespace onefile_test
