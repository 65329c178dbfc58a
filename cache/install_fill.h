// How a complete fill becomes the cache directory, under the install lock.
#pragma once

enum class install_result {
    installed,     // the fill is the cache directory now
    other_copy,    // another start's copy won; the fill has been removed
    not_installed, // the fill stays the run's own and goes at its end
};

// Makes the complete fill the cache directory, and marks what the run will
// use (cache/in_use_mark.h): the fill, which keeps the mark when it becomes
// the cache; another start's copy that is in place already; nothing when
// the fill stays the run's own. What is in the way and is not a usable
// cache goes first: a directory is moved aside (to the cache directory's
// name, ".bad-" and a random token) and removed when it is the user's own
// and no running copy marks it; a link is removed where that leaves its
// target alone (not under Wine). When the name cannot be cleared, or the
// lock cannot be had, the fill is not installed and one line on standard
// error says why (errors/messages.h).
install_result install_fill(const wchar_t* fill_directory, const wchar_t* cache_directory,
                            const unsigned char* content_hash);
