#include "payload/content_hash.h"

#include <windows.h>

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include "errors/fatal.h"
#include "errors/messages.h"
#include "payload/sha256.h"

static_assert(content_hash_size == sha256_digest_size, "the content hash is a SHA-256 digest");

static bool hash_expected;
static unsigned char stated_hash[content_hash_size];

// The frame and the digests of its pieces, which the hash threads (and at
// the end the main thread) fill in, each piece taken by one of them.
static const unsigned char* frame;
static uint64_t hashed_frame_size;
static uint64_t piece_count;
static unsigned char* piece_digests;
static std::atomic<uint64_t> next_piece{0};
static std::atomic<bool> piece_failed{false};

// Under Wine, SHA-256 runs at about 200 MB/s on one core, and the decoder
// takes about 300 ms for a 33 MB frame of DLLs: two threads keep ahead of
// it. A frame that barely compresses decodes at copying speed, and its
// first start (96 MiB of random bytes, 0.31 s fresh) took 1.30 times the
// fresh start with two threads, 1.06-1.09 with four, 1.14 with six, which
// take the cores the writers need. No more threads than processors. Each
// costs about 1 MiB of committed memory under Wine (see
// payload/file_writers.h), in a cached first start only.
static constexpr unsigned most_hash_threads = 4;
static HANDLE hash_threads[most_hash_threads];
// CNG keeps its state in its own hash object; a piece needs little stack.
static constexpr SIZE_T hash_thread_stack_size = 64 * 1024;

bool is_impossible_content_hash(const unsigned char* hash) {
    for (size_t i = 0; i < content_hash_size; ++i) {
        if (hash[i] != 0) return false;
    }
    return true;
}

void expect_content_hash(const unsigned char* stated) {
    memcpy(stated_hash, stated, content_hash_size);
    hash_expected = true;
}

static void hash_pieces() {
    for (;;) {
        const uint64_t piece = next_piece.fetch_add(1);
        if (piece >= piece_count) return;
        const uint64_t start = piece * content_hash_piece_size;
        const uint64_t left = hashed_frame_size - start;
        const size_t size = left < content_hash_piece_size ? static_cast<size_t>(left) : content_hash_piece_size;
        if (!sha256_digest(frame + start, size, piece_digests + piece * content_hash_size)) piece_failed.store(true);
    }
}

static DWORD WINAPI hash_thread_main(void*) {
    hash_pieces();
    return 0;
}

void start_content_hash(const unsigned char* input, uint64_t size) {
    if (!hash_expected) return;
    // The frame's end from its block headers, without decoding anything.
    const size_t found = ZSTD_findFrameCompressedSize(input, static_cast<size_t>(size));
    if (ZSTD_isError(found)) return;
    frame = input;
    hashed_frame_size = found;
    piece_count = (found + content_hash_piece_size - 1) / content_hash_piece_size;
    piece_digests = static_cast<unsigned char*>(malloc(static_cast<size_t>(piece_count) * content_hash_size));
    if (piece_digests == nullptr) fatal_error(out_of_memory_message);
    // No more threads than pieces; a thread that cannot be had leaves its
    // pieces to the check.
    const DWORD processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    const uint64_t threads = processors < most_hash_threads ? processors : most_hash_threads;
    for (uint64_t i = 0; i < piece_count && i < threads; ++i) {
        hash_threads[i] = CreateThread(nullptr, hash_thread_stack_size, hash_thread_main, nullptr,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
}

bool content_hash_matches(uint64_t frame_size) {
    if (!hash_expected) return true;
    if (piece_digests == nullptr || frame_size != hashed_frame_size) return false;
    hash_pieces();
    for (HANDLE& thread : hash_threads) {
        if (thread == nullptr) continue;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        thread = nullptr;
    }
    if (piece_failed.load()) return false;
    unsigned char computed[content_hash_size];
    if (!sha256_digest(piece_digests, static_cast<size_t>(piece_count) * content_hash_size, computed)) return false;
    return memcmp(computed, stated_hash, content_hash_size) == 0;
}
