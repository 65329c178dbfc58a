// The block's run settings (see payload/block_format.h), read in place
// behind the magic without decoding anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/block_format.h"

struct cached_mode_settings {
    bool cached;                                 // false: fresh mode, the rest is unset
    unsigned char content_hash[content_hash_size];
    wchar_t cache_template[max_cache_template_units + 1];
};

// Reads the settings of the block at block (length bytes), which has been
// found to start with the magic. Returns their size, the bytes between the
// magic and the frame: 0 for a block without settings (fresh mode).
// Settings that claim more than the block holds, that this bootstrap cannot
// honour (another version, another mode), that state an impossible content
// hash, or whose template breaks a rule of payload/cache_template_rules.h
// are a fatal "Error, couldn't decode attached data.", before anything is
// written.
uint64_t read_run_settings(cached_mode_settings* settings, const unsigned char* block, uint64_t length);
