/*
 * Hashes a byte stream in two levels: each piece of content_hash_piece_size bytes gets its own
 * SHA-256, and those digests, in stream order, feed an outer SHA-256 whose result is the content
 * hash.
 */
#include "block/content_hash.h"

#include <algorithm>

#include "payload/block_format.h"

static_assert(sizeof(sha256::digest) == content_hash_size, "the content hash is a SHA-256 digest");

content_hasher::content_hasher() : piece_(std::make_unique<sha256>()) {}

void content_hasher::update(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // A full piece is closed only when another byte arrives, so input ending exactly on a
        // piece boundary leaves its last piece to finish().
        if (piece_filled_ == content_hash_piece_size) {
            const sha256::digest digest = piece_->finish();
            digests_.update(digest.data(), digest.size());
            piece_ = std::make_unique<sha256>();
            piece_filled_ = 0;
        }
        const size_t part = static_cast<size_t>(std::min<uint64_t>(size, content_hash_piece_size - piece_filled_));
        piece_->update(bytes, part);
        piece_filled_ += part;
        bytes += part;
        size -= part;
    }
}

sha256::digest content_hasher::finish() {
    // The last piece, however short; a frame is never empty.
    if (piece_filled_ > 0) {
        const sha256::digest digest = piece_->finish();
        digests_.update(digest.data(), digest.size());
    }
    return digests_.finish();
}
