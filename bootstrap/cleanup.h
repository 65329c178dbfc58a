// The end of a parent-mode run, normal or on a console event: stop the child
// and delete the target directory.
#pragma once

// Gives the child up to 5 s to end (then terminates it), and deletes the
// target directory once unpacking has started, retrying for about 2 s while
// something still holds a file in it. Never fails, reports nothing.
void cleanup_child_and_files();
