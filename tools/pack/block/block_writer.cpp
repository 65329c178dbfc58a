#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression, ZSTD_getCParams, long-distance parameters
#include "block/block_writer.h"

#include <memory>
#include <zstd.h>

#include "base/console.h"
#include "base/file_io.h"
#include "base/little_endian.h"
#include "base/output_file.h"
#include "base/pack_error.h"
#include "block/content_hash.h"

namespace {

struct context_deleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using compression_context = std::unique_ptr<ZSTD_CCtx, context_deleter>;

void check_zstd(size_t result, const char* what) {
    if (ZSTD_isError(result)) throw pack_error(std::string("compression failed: ") + what + ": " + ZSTD_getErrorName(result));
}

// Long-distance matching for the optimal parsers (levels 16 and up): one
// pass over the whole window, ahead of the workers, finds the repeats
// between files far apart (DLLs share much code) that the jobs' own match
// finders cannot see. Sampling every 32nd position for matches of 32 bytes
// or more, in a table of window / 32 entries, finds more of them than
// zstd's defaults (every 128th, 64 bytes): 0.03-0.16% smaller blocks on
// 14-190 MB of 64-bit DLLs, and the pass alone runs at well over 100 MB/s,
// ahead of the workers.
void enable_long_distance_matching(ZSTD_CCtx* c, int window_log) {
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "long-distance matching");
    const int hash_log = window_log - 5 > ZSTD_LDM_HASHLOG_MIN ? window_log - 5 : ZSTD_LDM_HASHLOG_MIN;
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_ldmHashLog, hash_log), "long-distance table");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_ldmHashRateLog, 5), "long-distance sampling");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_ldmMinMatch, 32), "long-distance match length");
}

compression_context make_context(const pack_settings& settings, uint64_t content_size, int window_log) {
    compression_context context(ZSTD_createCCtx());
    if (!context) throw pack_error("compression failed: out of memory");
    ZSTD_CCtx* const c = context.get();
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, settings.level), "level");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log), "window");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, settings.checksum ? 1 : 0), "checksum");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), "content size");
    const bool optimal_parser = ZSTD_getCParams(settings.level, content_size, 0).strategy >= ZSTD_btopt;
    if (optimal_parser) enable_long_distance_matching(c, window_log);
    // Multithreaded output does not depend on the number of workers, only
    // on the job and overlap sizes below, so any --threads gives the same
    // block. A libzstd built without threads refuses workers; it then
    // compresses in the caller's thread (a different, equally valid frame).
    if (!ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, settings.threads))) {
        if (optimal_parser) {
            // Each job loads the longest history zstd gives it (with
            // long-distance matching: as far back as the match finder
            // reaches, 16 MiB at level 19), so a job boundary costs almost
            // nothing, and jobs are as short as that history allows: zstd
            // raises the smallest job size to the overlap. Measured at level
            // 19 against quarter-window jobs: 14 MB of DLLs become one job,
            // 1.9% smaller and 2.3 times slower (about as fast as zstd -19,
            // which makes one job of them too); 88 MB of 10,000 files six
            // jobs, 0.3% smaller and faster on 15 cores. Reloading
            // the histories costs work: on two cores 190 MB pack 1.5 times
            // slower.
            check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, 9), "overlap");
            check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, 512 << 10), "job size");
        } else {
            // By default a job is four windows long and overlaps the whole
            // window before it: with a window fitted to the content that is
            // a single job and no parallelism. Quarter-window jobs that see
            // the quarter window before them cost about 0.2% in size and run
            // about 2.5 times faster on four or more cores.
            check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, 1 << (window_log - 2)), "job size");
            check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, 7), "overlap");
        }
    }
    check_zstd(ZSTD_CCtx_setPledgedSrcSize(c, content_size), "content size");
    return context;
}

// Feeds bytes of the entry list to the compressor and writes what it makes.
class block_stream {
public:
    block_stream(ZSTD_CCtx* context, output_file& out, progress_meter& progress)
        : context_(context), out_(out), progress_(progress), buffer_(ZSTD_CStreamOutSize()) {}

    void feed(const void* data, size_t size) {
        ZSTD_inBuffer input = {data, size, 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output = {buffer_.data(), buffer_.size(), 0};
            check_zstd(ZSTD_compressStream2(context_, &output, &input, ZSTD_e_continue), "stream");
            emit(output);
        }
    }

    void finish() {
        size_t remaining = 0;
        do {
            ZSTD_inBuffer input = {nullptr, 0, 0};
            ZSTD_outBuffer output = {buffer_.data(), buffer_.size(), 0};
            remaining = ZSTD_compressStream2(context_, &output, &input, ZSTD_e_end);
            check_zstd(remaining, "end of frame");
            emit(output);
        } while (remaining != 0);
    }

    uint64_t frame_size() const { return frame_size_; }
    sha256::digest content_hash() { return content_hash_.finish(); }

private:
    void emit(const ZSTD_outBuffer& output) {
        out_.write(output.dst, output.pos);
        // The frame's bytes, as the block holds them, are what the hash names.
        content_hash_.update(output.dst, output.pos);
        frame_size_ += output.pos;
        progress_.update(ZSTD_getFrameProgression(context_).consumed);
    }

    ZSTD_CCtx* context_;
    output_file& out_;
    progress_meter& progress_;
    std::vector<unsigned char> buffer_;
    uint64_t frame_size_ = 0;
    content_hasher content_hash_;
};

void feed_entry_header(block_stream& stream, const pack_entry& entry) {
    // The name's units, the 0x0000 unit that ends it, then the size.
    std::vector<unsigned char> header(entry_header_size(entry.name.size()), 0);
    unsigned char* position = header.data();
    for (const char16_t unit : entry.name) {
        store_le16(position, unit);
        position += entry_name_unit_size;
    }
    position += entry_name_unit_size;
    store_le64(position, entry.size);
    stream.feed(header.data(), header.size());
}

// The file's bytes, exactly as many as its size field declares; a file that
// has grown or shrunk since it was checked would make the block a lie.
void feed_entry_data(block_stream& stream, const pack_entry& entry, std::vector<unsigned char>& chunk) {
    const file_ptr file = open_file(entry.source, "rb");
    if (!file) throw pack_error(entry.source_text + ": cannot be read (" + errno_text() + ")");
    uint64_t left = entry.size;
    while (left > 0) {
        const size_t wanted = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
        const size_t got = read_file(file.get(), chunk.data(), wanted);
        if (got != wanted) {
            if (std::ferror(file.get())) throw pack_error(entry.source_text + ": cannot be read (" + errno_text() + ")");
            throw pack_error(entry.source_text + ": has shrunk while being packed");
        }
        stream.feed(chunk.data(), got);
        left -= got;
    }
    unsigned char extra = 0;
    if (read_file(file.get(), &extra, 1) != 0) throw pack_error(entry.source_text + ": has grown while being packed");
}

}  // namespace

uint64_t entry_list_size(const std::vector<pack_entry>& entries) {
    uint64_t size = end_marker_size;
    for (const pack_entry& entry : entries) size += entry_header_size(entry.name.size()) + entry.size;
    return size;
}

pack_summary write_block(const std::vector<pack_entry>& entries, const pack_settings& settings, output_file& out,
                         progress_meter& progress) {
    pack_summary summary;
    summary.entry_count = entries.size();
    for (const pack_entry& entry : entries) summary.data_size += entry.size;
    summary.content_size = entry_list_size(entries);
    summary.window_log = window_log_for_content(summary.content_size);

    const compression_context context = make_context(settings, summary.content_size, summary.window_log);
    const uint64_t block_start = out.size();
    out.write(block_magic, block_magic_size);
    // The settings go before the frame but hold the hash of its content:
    // written with a zero hash now and completed once the frame is.
    std::vector<unsigned char> settings_frame;
    if (settings.run.cached) settings_frame = encode_settings_frame(settings.run, sha256::digest{});
    const uint64_t hash_offset = out.size() + settings_frame_hash_offset;
    out.write(settings_frame.data(), settings_frame.size());
    block_stream stream(context.get(), out, progress);
    std::vector<unsigned char> chunk(size_t(1) << 20);
    for (const pack_entry& entry : entries) {
        feed_entry_header(stream, entry);
        feed_entry_data(stream, entry, chunk);
    }
    const unsigned char end_marker[end_marker_size] = {};
    stream.feed(end_marker, sizeof end_marker);
    stream.finish();
    summary.content_hash = stream.content_hash();
    if (settings.run.cached) out.overwrite(hash_offset, summary.content_hash.data(), summary.content_hash.size());

    const unsigned char padding[block_padding_size] = {};
    out.write(padding, sizeof padding);
    unsigned char trailer[block_trailer_size];
    const uint64_t trailer_offset = out.size() - block_start;
    store_le64(trailer, trailer_offset);
    out.write(trailer, sizeof trailer);
    summary.block_size = trailer_offset + block_trailer_size;
    return summary;
}
