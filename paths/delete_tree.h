// Deleting a directory tree in plain file system calls: permanent (no recycle
// bin), silent, and never following a link inside the tree.
#pragma once

// Which threads a pass removes on: the calling thread, joined by up to
// three of their own once a tree has more than a few files; or the calling
// thread alone, for a thread that works beside an application in the
// application's own process. There a thread that starts or ends runs the
// thread notifications of the application's DLLs, and the end of the
// process may come at any moment: under Wine a thread killed while it
// starts or ends (in the C library's thread teardown) can take the process
// down with it (see bootstrap/end_session_window.h).
enum class removal_threads { up_to_four, calling_thread_only };

// One pass over directory (a path of fewer than path_buffer_capacity units)
// and everything below it. Whatever cannot go now (a file still open
// elsewhere, a path too long for the buffer) stays for a later pass. True
// when no directory is left at that path afterwards.
bool delete_directory_tree(const wchar_t* directory, removal_threads threads = removal_threads::up_to_four);
