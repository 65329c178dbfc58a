// Cached mode: where a run's application lives when the block asks for a
// cache (see payload/block_format.h), and how a fill becomes the cache.
//
// The cache directory is the template's expansion, "\" and 32 hexadecimal
// digits of the content hash. A parent that finds it complete and private
// runs from it as it is. Otherwise it unpacks into a fill directory of its
// own beside it (the cache directory's name, ".fill-", the parent's id and
// its random token: owner-only from the start, like every target
// directory), writes the completion record last and renames the fill into
// place. Two starts that fill at once both succeed: the first rename wins,
// the other finds the winner complete and removes its own fill.
#pragma once

#include "paths/bounded_string.h"
#include "payload/run_settings.h"

// The two directory templates of a cached run, built from the settings. Both
// expand the same in the parent and its child.
void make_cached_templates(const cached_mode_settings& settings, wchar_t cache_directory_template[path_buffer_capacity],
                       wchar_t fill_directory_template[path_buffer_capacity]);

// A directory that is the current user's alone and holds the completion
// record of this hash with every file as recorded.
bool cache_directory_usable(const wchar_t* directory, const unsigned char* content_hash);

// Creates the directories above the cache directory that do not exist yet,
// with what their own parents pass down. Failures show when the fill
// directory cannot be made.
void make_cache_parent_directories(const wchar_t* cache_directory);

// Removes the fill directories beside the cache directory that starts left
// which are gone (killed while they filled: nothing cleaned up after
// them). A fill names its parent's process id; it goes when no such
// process runs, or the one that does started after the fill was made (the
// id was reused), and it is a private directory. Anything in doubt stays.
void remove_abandoned_fills(const wchar_t* cache_directory);

enum class install_result {
    installed,     // the fill is the cache directory now
    other_copy,    // another start's copy won; the fill has been removed
    not_installed, // the fill stays the run's own and goes at its end
};

// Makes the complete fill the cache directory. What is in the way and is
// not a usable cache goes first: a directory is moved aside (to the cache
// directory's name, ".bad-" and the run's token) and removed when it was
// the user's own and private; a link is removed where that leaves its
// target alone (not under Wine). What cannot go keeps the fill from being
// installed.
install_result install_fill(const wchar_t* fill_directory, const wchar_t* cache_directory,
                            const unsigned char* content_hash);
