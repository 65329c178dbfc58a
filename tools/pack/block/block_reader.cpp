/*
 * Searches a file for a block and checks it from front to back, filling a block_report on the way.
 * The run settings come first, since their size tells where the frame starts. The frame is then
 * streamed through the decoder into entry_list_parser, which keeps names and sizes and drops the
 * data. The content hash and the trailer have to wait for the frame's end, as both checks need
 * frame_size. A fault in the block is not thrown but stored in report.problem, and the steps after
 * it are skipped.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include "block/block_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <zstd.h>
#include <zstd_errors.h>

#include "base/console.h"
#include "base/file_io.h"
#include "base/little_endian.h"
#include "base/pack_error.h"
#include "base/utf.h"
#include "block/content_hash.h"
#include "block/entry_name.h"
#include "block/run_settings.h"
#include "payload/block_format.h"

namespace fs = std::filesystem;

namespace {

// Frees the decoder on every way out of decode_frame, which has many early returns.
struct dctx_deleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Walks the decoded entry list as it streams out of the decoder.
class entry_list_parser {
public:
    explicit entry_list_parser(block_report& report) : report_(report) {}

    // False at the first fault, with report.problem set.
    bool feed(const unsigned char* data, size_t size) {
        // The whole chunk is counted before it is parsed, so after a fault content_size may
        // include bytes that were not looked at.
        report_.content_size += size;
        size_t i = 0;
        while (i < size) {
            // The state is kept in members because the decoder cuts its output at arbitrary
            // places: a name unit, a size field or an entry's data may begin in one call and end
            // in a later one.
            switch (state_) {
            case state::name:
                if (!take_name_byte(data[i++])) return false;
                break;
            case state::size:
                size_field_[size_filled_++] = data[i++];
                if (size_filled_ == entry_size_field_size) start_data();
                break;
            case state::data: {
                // Skips data up to the chunk's end at most. With 100,000 bytes left and 65,536 in
                // the chunk, 34,464 remain for the next call and the state stays data.
                const uint64_t n = std::min<uint64_t>(data_left_, size - i);
                data_left_ -= n;
                i += n;
                if (data_left_ == 0) state_ = state::name;
                break;
            }
            // Even a zero byte is a fault here: the block's padding comes after the frame, not
            // inside it.
            case state::done:
                return fail("bytes follow the entry list's end marker");
            }
        }
        return true;
    }

    // Called once the frame has ended.
    bool finish() {
        // A list that stops neatly after an entry's data fails too, because the state is then
        // name, not done.
        if (state_ != state::done) return fail("the entry list ends inside an entry (no end marker)");
        return true;
    }

private:
    // An entry passes through name, size and data, then back to name; an empty name leads to done
    // instead.
    enum class state { name, size, data, done };

    bool fail(const std::string& problem) {
        report_.problem = problem;
        return false;
    }

    // Builds names from little-endian byte pairs: the first byte is held, the second completes the
    // unit, so 0x61 then 0x00 gives 0x0061, 'a'. A zero unit ends the name, or the whole list when
    // no unit came before it.
    bool take_name_byte(unsigned char byte) {
        if (pending_low_ < 0) {
            pending_low_ = byte;
            return true;
        }
        const char16_t unit = static_cast<char16_t>(pending_low_ | (byte << 8));
        pending_low_ = -1;
        if (unit != 0) {
            // Tested before the append, so a name of exactly max_entry_name_units passes, and
            // damaged data cannot make name_ grow without limit. The closing zero unit does not
            // count.
            if (name_.size() == max_entry_name_units) {
                return fail("entry " + std::to_string(report_.entries.size() + 1) + " has a name longer than "
                            + std::to_string(max_entry_name_units) + " UTF-16 units");
            }
            name_.push_back(unit);
            return true;
        }
        if (name_.empty()) {
            state_ = state::done;
            if (report_.entries.empty()) return fail("the entry list is empty: it has no main DLL");
            return true;
        }
        // The text is converted before the verdict is used because the message quotes the name,
        // with "?" for one that has no UTF-8 form. The dereference further down relies on
        // check_entry_name refusing such names.
        const std::optional<std::string> problem = check_entry_name(name_);
        const std::optional<std::string> text = utf16_to_utf8(name_);
        if (problem) {
            return fail("entry " + std::to_string(report_.entries.size() + 1) + ": name '"
                        + (text ? *text : std::string("?")) + "' " + *problem);
        }
        // The size stays 0 until start_data fills it in through entries.back().
        report_.entries.push_back({*text, 0});
        name_.clear();
        size_filled_ = 0;
        state_ = state::size;
        return true;
    }

    // Runs once the last byte of the size field has arrived. An entry of size 0 goes straight on
    // to the next name, so the state is data only while bytes are still owed.
    void start_data() {
        const uint64_t size = load_le64(size_field_);
        report_.entries.back().size = size;
        report_.data_size += size;
        data_left_ = size;
        state_ = size == 0 ? state::name : state::data;
    }

    block_report& report_;
    state state_ = state::name;
    std::u16string name_;
    int pending_low_ = -1;  // low byte of a name unit whose high byte is still to come
    unsigned char size_field_[entry_size_field_size] = {};
    size_t size_filled_ = 0;
    uint64_t data_left_ = 0;
};

// Owns the open handle. read_at seeks on each call, so the search, the decoder and the later
// checks can share the handle without relying on where the last read left it.
class block_file {
public:
    block_file(file_ptr file, uint64_t size) : file_(std::move(file)), size_(size) {}

    uint64_t size() const { return size_; }

    // Reads up to count bytes at offset; returns how many it read.
    size_t read_at(uint64_t offset, void* out, size_t count) {
        if (offset >= size_ || !seek_file(file_.get(), offset)) return 0;
        return read_file(file_.get(), out, count);
    }

    // The offset of the next "ZOQ" followed by a frame magic or the run
    // settings' magic, at or after from.
    std::optional<uint64_t> find_candidate(uint64_t from) {
        constexpr size_t pattern_size = block_magic_size + sizeof(uint32_t);
        std::vector<unsigned char> chunk(size_t(1) << 20);
        // Chunks overlap by one pattern less a byte, so a match across a
        // chunk boundary is still seen.
        for (uint64_t position = from; position + pattern_size <= size_;) {
            const size_t got = read_at(position, chunk.data(), chunk.size());
            if (got < pattern_size) return std::nullopt;
            for (size_t i = 0; i + pattern_size <= got; ++i) {
                if (std::memcmp(chunk.data() + i, block_magic, block_magic_size) != 0) continue;
                const uint32_t magic = load_le32(chunk.data() + i + block_magic_size);
                if (magic == ZSTD_MAGICNUMBER || magic == settings_frame_magic) return position + i;
            }
            // Moves to the first start not yet tested. With a pattern of 7 bytes and 1,000 bytes
            // read, starts 0 to 993 were tested and the next chunk begins at 994. got is at least
            // pattern_size here, so the position always advances.
            position += got - (pattern_size - 1);
        }
        return std::nullopt;
    }

private:
    file_ptr file_;
    uint64_t size_;
};

// The content hash of the frame, once its end is known, against the one the
// run settings state.
void check_content_hash(block_file& file, block_report& report, uint64_t frame_start) {
    // Without run settings there is no stated hash to compare with, and content_hash_verified
    // stays false.
    if (report.settings_size == 0) return;
    // Covers the frame's compressed bytes as stored, matching what block_stream hashes when
    // writing, so the frame is read from the file a second time.
    content_hasher hash;
    std::vector<unsigned char> chunk(size_t(1) << 20);
    for (uint64_t done = 0; done < report.frame_size;) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(chunk.size(), report.frame_size - done));
        if (file.read_at(frame_start + done, chunk.data(), wanted) != wanted) {
            report.problem = "the frame could not be read again for its content hash";
            return;
        }
        hash.update(chunk.data(), wanted);
        done += wanted;
    }
    if (hash.finish() != report.content_hash) {
        report.problem = "the content hash in the run settings does not match the frame";
        return;
    }
    report.content_hash_verified = true;
}

// After the frame: zero bytes, then a trailer that holds its own offset
// from the block's start.
void check_trailer(block_file& file, block_report& report) {
    uint64_t position = report.offset + block_magic_size + report.settings_size + report.frame_size;
    while (true) {
        unsigned char bytes[block_trailer_size];
        const size_t got = file.read_at(position, bytes, sizeof bytes);
        // The whole trailer is tested before its first byte is taken for padding, because a
        // trailer may itself begin with a zero: offset 0x100 is stored as 00 01 followed by zeros.
        // The value counts from the block's start, so it holds wherever the block sits in the
        // file.
        if (got == sizeof bytes && load_le64(bytes) == position - report.offset) {
            report.block_size = position + block_trailer_size - report.offset;
            return;
        }
        if (got == 0 || bytes[0] != 0) {
            report.problem = "no trailer after the frame (zero bytes, then the trailer's own offset)";
            return;
        }
        ++position;
    }
}

// The run settings, when the block starts with them; false with
// report.problem set when they are malformed.
bool read_settings(block_file& file, block_report& report) {
    const uint64_t start = report.offset + block_magic_size;
    unsigned char header[settings_frame_header_size];
    // Neither a short read nor another magic is a fault here: settings_size stays 0, and
    // decode_frame expects the frame directly after the block's magic.
    if (file.read_at(start, header, sizeof header) != sizeof header) return true;
    if (load_le32(header) != settings_frame_magic) return true;
    const uint32_t content_size = load_le32(header + 4);
    std::vector<unsigned char> content(content_size);
    if (file.read_at(start + sizeof header, content.data(), content.size()) != content.size()) {
        report.problem = "the file ends inside the run settings";
        return false;
    }
    report.settings_size = settings_frame_header_size + content_size;
    // Asks only for enough bytes to reach the version. The full size is checked after the version,
    // so a shorter record of another version is reported as such and not as damaged.
    if (content_size < settings_version_offset + 4
        || std::memcmp(content.data(), settings_tag, sizeof settings_tag) != 0) {
        report.problem = "the run settings are damaged (no \"ZOQS\" record)";
        return false;
    }
    // Version 1 had the mode, 1, where the version is now.
    const uint32_t version = load_le32(content.data() + settings_version_offset);
    if (version != settings_version) {
        report.problem = "the run settings are of version " + std::to_string(version) + ", this packer reads version "
                         + std::to_string(settings_version)
                         + (version == 1 ? " (version 1 hashed the entry list): pack it again" : "");
        return false;
    }
    if (content_size < settings_fixed_size) {
        report.problem = "the run settings are damaged (" + std::to_string(content_size) + " bytes)";
        return false;
    }
    const uint32_t mode = load_le32(content.data() + settings_mode_offset);
    if (mode != run_mode_cached) {
        report.problem = "the run settings name mode " + std::to_string(mode) + ", which is not known";
        return false;
    }
    report.cached = true;
    std::copy(content.begin() + settings_hash_offset, content.begin() + settings_hash_offset + content_hash_size,
              report.content_hash.begin());
    const uint32_t units = load_le32(content.data() + settings_template_length_offset);
    // The sum is made in 64 bits, so it cannot wrap. Bytes after the template are accepted; a
    // template that reaches past the content is not.
    if (units == 0 || units > max_cache_template_units
        || settings_template_offset + uint64_t(units) * entry_name_unit_size > content_size) {
        report.problem = "the run settings are damaged (the template's length is " + std::to_string(units) + ")";
        return false;
    }
    std::u16string stored;
    for (uint32_t i = 0; i < units; ++i) {
        stored.push_back(load_le16(content.data() + settings_template_offset + i * entry_name_unit_size));
    }
    const std::optional<std::string> text = utf16_to_utf8(stored);
    if (!text) {
        report.problem = "the cache directory template is not valid UTF-16";
        return false;
    }
    report.cache_template = *text;
    // make_cache_template must give back exactly the stored units: a template it would alter is
    // refused even when it names no problem.
    const checked_template checked = make_cache_template(*text);
    if (checked.problem || checked.units != stored) {
        report.problem = "the cache directory template '" + *text + "' "
                         + checked.problem.value_or("is not in its stored form");
        return false;
    }
    return true;
}

// Checks one candidate and stops at the first fault. Fields filled before that stay in the report,
// so a block damaged halfway still lists the entries read so far.
void decode_frame(block_file& file, block_report& report, progress_meter& progress) {
    if (!read_settings(file, report)) return;
    const uint64_t frame_start = report.offset + block_magic_size + report.settings_size;
    unsigned char header_bytes[ZSTD_FRAMEHEADERSIZE_MAX];
    const size_t header_size = file.read_at(frame_start, header_bytes, sizeof header_bytes);
    ZSTD_frameHeader header;
    const size_t header_result = ZSTD_getFrameHeader(&header, header_bytes, header_size);
    if (ZSTD_isError(header_result)) {
        report.problem = std::string("the frame header is damaged (") + ZSTD_getErrorName(header_result) + ")";
        return;
    }
    // ZSTD_getFrameHeader returns 0 for a complete header and otherwise the size it needs. The
    // buffer holds the largest possible header, so wanting more means that the file ended.
    if (header_result != 0) {
        report.problem = "the file ends inside the frame header";
        return;
    }
    report.window_size = header.windowSize;
    report.has_checksum = header.checksumFlag != 0;
    if (header.dictID != 0) {
        report.problem = "the frame needs a dictionary, which the bootstrap does not have";
        return;
    }
    if (header.windowSize > (uint64_t(1) << block_max_window_log)) {
        report.problem = "the frame's window is " + std::to_string(header.windowSize)
                         + " bytes; the bootstrap decodes windows of at most "
                         + std::to_string(uint64_t(1) << block_max_window_log);
        return;
    }

    // Default decoder parameters, as the bootstrap uses them.
    const std::unique_ptr<ZSTD_DCtx, dctx_deleter> context(ZSTD_createDCtx());
    if (!context) throw pack_error("out of memory");
    entry_list_parser parser(report);
    std::vector<unsigned char> input_buffer(ZSTD_DStreamInSize());
    std::vector<unsigned char> output_buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input = {input_buffer.data(), 0, 0};
    uint64_t read_position = frame_start;
    bool output_was_full = false;
    while (true) {
        // A full output buffer may mean that the decoder still holds decoded bytes, so it is
        // called again before new input is read. Otherwise a file that ends with the frame could
        // be reported as cut short while output was still waiting.
        if (input.pos == input.size && !output_was_full) {
            const size_t got = file.read_at(read_position, input_buffer.data(), input_buffer.size());
            if (got == 0) {
                report.problem = "the file ends inside the frame";
                return;
            }
            read_position += got;
            input.size = got;
            input.pos = 0;
            progress.update(read_position - frame_start);
        }
        ZSTD_outBuffer output = {output_buffer.data(), output_buffer.size(), 0};
        const size_t result = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(result)) {
            report.checksum_mismatch = ZSTD_getErrorCode(result) == ZSTD_error_checksum_wrong;
            report.problem = report.checksum_mismatch
                                 ? "the content checksum does not match: the data is damaged"
                                 : std::string("the frame is damaged (") + ZSTD_getErrorName(result) + ")";
            return;
        }
        output_was_full = output.pos == output.size;
        // Parsed before result is tested, since the call that completes the frame can also deliver
        // its last bytes.
        if (!parser.feed(output_buffer.data(), output.pos)) return;
        if (result == 0) break;
    }
    // Input read but not consumed lies after the frame: with 300 bytes read and 40 unused, the
    // frame is 260 bytes long.
    report.frame_size = read_position - frame_start - (input.size - input.pos);
    // The decoder compares the checksum itself and would have returned an error above, so getting
    // here with a checksum present means it matched.
    report.checksum_verified = report.has_checksum;
    if (!parser.finish()) return;
    check_content_hash(file, report, frame_start);
    if (report.problem) return;
    check_trailer(file, report);
}

}  // namespace

block_report read_block(const fs::path& path, progress_meter& progress) {
    std::error_code error;
    const uint64_t size = fs::file_size(path, error);
    if (error) throw pack_error(path_to_utf8(path) + ": cannot be read (" + error.message() + ")");
    file_ptr handle = open_file(path, "rb");
    if (!handle) throw pack_error(path_to_utf8(path) + ": cannot be read (" + errno_text() + ")");
    block_file file(std::move(handle), size);

    // The pattern can also occur by chance, for instance in an executable's own bytes, so a failed
    // candidate does not end the search. Each one gets a fresh report, and the search resumes one
    // byte after its start, since a failed candidate has no known end.
    std::optional<block_report> first_failure;
    for (std::optional<uint64_t> candidate = file.find_candidate(0); candidate;
         candidate = file.find_candidate(*candidate + 1)) {
        block_report report;
        report.found = true;
        report.offset = *candidate;
        decode_frame(file, report, progress);
        if (!report.problem) return report;
        if (!first_failure) first_failure = std::move(report);
    }
    if (first_failure) return *first_failure;
    block_report none;
    none.problem = "no attached data block (\"ZOQ\" followed by a Zstandard frame) in the file";
    return none;
}
