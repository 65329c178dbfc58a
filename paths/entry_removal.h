// Removing the entries of a directory tree without ever following a link:
// a link inside the tree goes (where the system lets it), and what it points
// to stays as it is.
//
// Platform rule: on Windows, DeleteFileW and RemoveDirectoryW remove a link
// itself. Wine 8 maps a host symbolic link to the file or directory it
// points to: both calls remove the TARGET (measured: a file link's target
// file deleted, a directory link's empty target directory removed), and no
// attribute marks a link to a file. A handle opened with
// FILE_FLAG_OPEN_REPARSE_POINT there names the target too, which is how the
// functions below tell a link from an entry of the tree.
#pragma once

#include <stddef.h>
#include <windows.h>

#include "paths/bounded_string.h"

// The root of the tree being removed: its path as the caller writes it, and
// the name the system reports for it once open (relative to its volume;
// name_length 0 when it could not be learnt). A path below the root names a
// file of the tree, not a link, when the system reports that file by the
// root's name followed by the rest of the path.
struct removal_root {
    const wchar_t* path;
    size_t path_length;
    wchar_t name[path_buffer_capacity];
    size_t name_length;
};

void find_removal_root(removal_root* root, const wchar_t* path);

// Removes the file or file link that path (below root) names; a read-only
// file loses that attribute first. A link is replaced by an empty file of
// our own, which is then removed: renaming over a name replaces the link
// itself, on Windows and under Wine alike. False when the entry stays (a
// file still open without delete sharing, a link that cannot be replaced).
bool remove_file_entry(const removal_root& root, const wchar_t* path);

// Removes a directory link (a junction or symbolic link) itself. Where the
// system only offers the directory it points to (Wine), the link stays.
bool remove_directory_link(const wchar_t* path);
