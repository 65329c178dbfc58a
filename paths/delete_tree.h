// Deleting a directory tree in plain file system calls: permanent (no recycle
// bin), silent, and never following a link inside the tree.
#pragma once

// One pass over directory (a path of fewer than path_buffer_capacity units)
// and everything below it. Whatever cannot go now (a file still open
// elsewhere, a path too long for the buffer) stays for a later pass. True
// when no directory is left at that path afterwards.
bool delete_directory_tree(const wchar_t* directory);
