// Removing what no start will use again from the folder of a cache
// directory (the template's expansion): directories of other builds,
// directories moved aside, fills of killed starts. Never touched: another
// user's directories, links, names of another form, and any directory a
// running copy marks (cache/in_use_mark.h).
#pragma once

#include "paths/delete_tree.h"

// Removes the fills beside cache_directory that starts of this build left
// when they were killed: "<cache>.fill-<pid>-<token>", a private directory
// whose maker (the process id in its name) is gone, or is a newer process
// with the same id. Anything in doubt stays.
void remove_abandoned_fills(const wchar_t* cache_directory);

// Removes, beside cache_directory, what no copy uses:
//  - other builds' cache directories (32 hexadecimal digits, the user's
//    own, no link) that no running copy marks: renamed aside first, through
//    the handle that proved them unused, so that one cut off half-way never
//    has a build's name again; with its lock file once nobody has that open;
//  - directories moved aside ("<hash>.bad-<token>", any build's, the user's
//    own, whatever their DACL) that no running copy marks;
//  - fills that killed starts of any build left (as remove_abandoned_fills).
// What cannot go now (in use, open elsewhere) stays for a later start.
// Safe to cut off at any point (the end of the process under a thread that
// removes beside the application): a directory is whole under its build's
// name, or partly removed under a name no start runs from, which a later
// start removes; a lock file left without its directory goes then too.
void remove_old_cache_directories(const wchar_t* cache_directory,
                                  removal_threads threads = removal_threads::up_to_four);

// Whether the folder of cache_directory holds anything but the directory
// and its lock file: what remove_old_cache_directories might remove (or
// nothing of the kind; never false when there is). One listing, no check.
bool old_cache_directories_may_be_present(const wchar_t* cache_directory);

// Removes the moved-aside directory at path (the user's own) unless a
// running copy marks it.
void remove_moved_aside_directory(const wchar_t* path, removal_threads threads = removal_threads::up_to_four);
