#include "payload/run_settings.h"

#include <string.h>

#include "errors/fatal.h"
#include "errors/messages.h"
#include "payload/cache_template_rules.h"
#include "payload/content_hash.h"
#include "payload/little_endian.h"

static uint32_t load_le32(const unsigned char* bytes) { return static_cast<uint32_t>(read_little_endian(bytes, 4)); }

[[noreturn]] static void fatal_settings_error() { fatal_error(bad_attached_data_message); }

uint64_t read_run_settings(cached_mode_settings* settings, const unsigned char* block, uint64_t block_length) {
    settings->cached = false;
    const unsigned char* const start = block + block_magic_size;
    // Room for the frame header and the trailer: a block too short for
    // them is no block with settings, and the decoder reports it.
    if (block_length < block_magic_size + settings_frame_header_size + block_tail_size) return 0;
    if (load_le32(start) != settings_frame_magic) return 0;

    const uint64_t room = block_length - block_magic_size - settings_frame_header_size - block_tail_size;
    const uint32_t content_size = load_le32(start + 4);
    if (content_size > room || content_size < settings_fixed_size) fatal_settings_error();
    const unsigned char* const content = start + settings_frame_header_size;
    if (memcmp(content, settings_tag, sizeof settings_tag) != 0) fatal_settings_error();
    if (load_le32(content + settings_version_offset) != settings_version) fatal_settings_error();
    if (load_le32(content + settings_mode_offset) != run_mode_cached) fatal_settings_error();
    if (is_impossible_content_hash(content + settings_hash_offset)) fatal_settings_error();
    const uint32_t units = load_le32(content + settings_template_length_offset);
    if (units == 0 || units > max_cache_template_units) fatal_settings_error();
    if (settings_template_offset + static_cast<uint64_t>(units) * entry_name_unit_size > content_size) {
        fatal_settings_error();
    }

    memcpy(settings->content_hash, content + settings_hash_offset, content_hash_size);
    for (uint32_t i = 0; i < units; ++i) {
        const unsigned char* const unit = content + settings_template_offset + i * entry_name_unit_size;
        settings->cache_template[i] = static_cast<wchar_t>(read_little_endian(unit, entry_name_unit_size));
    }
    settings->cache_template[units] = L'\0';
    // The packer's rules, so that no template it refuses (a relative path,
    // a device, a placeholder whose value changes from run to run, a NUL
    // that would cut it short) ever names a directory.
    if (check_cache_template_units(settings->cache_template, units).fault != cache_template_fault::none) {
        fatal_settings_error();
    }
    settings->cached = true;
    return settings_frame_header_size + content_size;
}
