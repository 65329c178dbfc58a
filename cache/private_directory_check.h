// Whether an existing directory is one this user's runs may trust: what
// creating a private directory makes, found again later.
#pragma once

#include <windows.h>

// True when path is a directory and not a link to one, its owner is the
// current user (or the user's default owner for new objects, as in an
// elevated run), and its DACL allows access to nobody but that user and
// the system itself. Inheritance and the protected flag are not required:
// Wine keeps neither (it stores a DACL as Unix mode bits and reads an
// owner-only directory back as the user and SYSTEM).
bool is_private_directory(const wchar_t* path);

// What is at path, for deciding what may be done with it.
enum class found_entry {
    nothing,              // nothing can be opened there
    link,                 // a link (to a directory or not)
    other,                // no link, but not the user's own directory (another owner's, or no directory)
    own_directory,        // a directory of the user's own, no link, whose DACL lets others in
    private_directory,    // as is_private_directory
};
found_entry examine_directory(const wchar_t* path);

// The same for a directory open at handle, which path opened without
// following a link in its place (FILE_FLAG_OPEN_REPARSE_POINT) with
// READ_CONTROL and FILE_READ_ATTRIBUTES among its rights.
found_entry examine_open_directory(HANDLE directory, const wchar_t* path);
