// The proof that a running copy uses a cache directory: every start that
// runs an application from a cache directory (one it verified, or the fill
// it installed) holds an open handle on that directory for the whole life
// of its process, and whoever removes old directories first tries to open
// the directory shared with nobody, which that handle makes fail. The
// system closes the handle with the process, also when it is killed: a
// mark never outlives its copy.
#pragma once

#include <windows.h>

// Marks directory as used by this process until it ends: opens it for
// listing, shared for reading, writing and deleting (so that moving a
// damaged directory aside still works), not inherited. One mark per
// process: a later call moves it to another directory (a fill that lost
// the race to another start's copy, the copy it runs from instead).
// False when the directory cannot be opened any more (removed since it was
// checked): the start must not run from it. The application may run in
// this very process or in a child; either way the mark stays until this
// process ends.
bool mark_cache_directory_in_use(const wchar_t* directory);

// The two halves of a mark, for a directory checked through the handle
// that then marks it (cache_directory.h): the directory is opened as a mark
// opens it, with the rights that checking it needs besides
// (examine_open_directory), INVALID_HANDLE_VALUE when it cannot be; and a
// handle so opened becomes the process's mark, which then owns it.
HANDLE open_directory_to_mark(const wchar_t* directory);
void keep_as_mark(HANDLE handle);

// Drops the mark: the marked fill goes at the run's end, or is removed.
void release_cache_directory_mark();

// Opens the directory at path for removing it (DELETE access), shared with
// nobody, without following a link in its place: fails with a sharing
// violation while any copy marks it (or another process has it open).
// INVALID_HANDLE_VALUE then.
HANDLE open_unused_directory(const wchar_t* path);
