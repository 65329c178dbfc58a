// Cached mode: where a run's application lives when the block asks for a
// cache (see payload/block_format.h), and whether a cache directory found
// there may be used. The rest of the cache: its completion record
// (cache/cache_record.h), the check that a directory is the user's alone
// (cache/private_directory_check.h), how a fill becomes the cache
// (cache/install_fill.h), the mark of a running copy (cache/in_use_mark.h)
// and the removal of what no start uses any more (cache/old_directories.h).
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

#include <stddef.h>

#include "paths/bounded_string.h"
#include "payload/run_settings.h"

// What stands beside a cache directory, named after it: "<cache>.fill-"
// the parent's process id, "-" and its token (a fill); "<cache>.bad-" and a
// token (moved aside, to be removed); "<cache>.lock" (the install lock).
constexpr wchar_t fill_infix[] = L".fill-";
constexpr wchar_t moved_aside_infix[] = L".bad-";
constexpr wchar_t lock_file_suffix[] = L".lock";
// The cache directory's own name: the hash's digits.
constexpr size_t cache_name_digits = 2 * cache_name_hash_bytes;

// The two directory templates of a cached run, built from the settings. Both
// expand the same in the parent and its child.
void make_cached_templates(const cached_mode_settings& settings, wchar_t cache_directory_template[path_buffer_capacity],
                       wchar_t fill_directory_template[path_buffer_capacity]);

// A directory that is the current user's alone and holds the completion
// record of this hash with its tree exactly as recorded (no link in its
// place or inside it; the links above it are followed). main_dll (when not
// null) then holds the main DLL's name relative to directory, as the record
// names it.
bool cache_directory_usable(const wchar_t* directory, const unsigned char* content_hash,
                            wchar_t main_dll[max_entry_name_units + 1] = nullptr);

// The same check, and a directory that passes it marked in use for the
// life of this process (cache/in_use_mark.h) through the handle that
// checked it: the directory marked is the very one checked, and one open
// does for both, and main_dll as for cache_directory_usable. False, and no
// mark, when it fails the check or is gone.
bool use_cache_directory(const wchar_t* directory, const unsigned char* content_hash,
                         wchar_t main_dll[max_entry_name_units + 1] = nullptr);

// Creates the directories above the cache directory that do not exist yet,
// with what their own parents pass down. Failures show when the fill
// directory cannot be made.
void make_cache_parent_directories(const wchar_t* cache_directory);
