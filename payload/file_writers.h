// Threads that create, write and close the entry loop's files, several files
// at a time. Under Wine most of the cost of a new file is the lookup of its
// name in the directory, which Wine does by reading the whole directory on
// the calling thread (the file system ignores letter case only in Wine's
// emulation); those lookups run in parallel, while the entry loop goes on
// reading the entry list. Measured with 3,000 new files in one directory:
// one thread 3.0 s, four threads 1.0 s; eight were no faster than four.
//
// The entry loop hands each file to one writer, chosen from the file's name
// so that entries of the same name (a later one replaces an earlier one)
// keep their order. The last writer is the entry loop itself, which writes
// its files at once; it takes small files only, since while it writes,
// nobody reads the decoder's output and the decoder, the bottleneck of a
// large payload, waits. A writer that fails records the failure and skips
// what follows; the entry loop reports the failure of the earliest entry
// once every writer has settled, so the run ends with the message the
// entries' order gives.
//
// Two threads: under Wine every thread costs about 1 MiB of committed
// memory (the process's pagefile usage, measured; whatever its stack
// size), and the parent's peak is to stay within the frame's window plus
// 4 MiB. The decoder thread, two writer threads and the entry loop made
// 10,000 files in 50 directories in 0.7 to 0.9 times the time of one
// thread that only writes them from memory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "paths/bounded_string.h"

// At most this many writer threads, and writers in all.
constexpr unsigned max_writer_threads = 2;
constexpr unsigned max_file_writers = max_writer_threads + 1;

// The room each writer thread's queue has for the files handed to it:
// their paths and data, which the writer writes straight from there.
constexpr size_t file_writer_queue_size = 96 * 1024;

// Creates the file of an entry, on a writer thread or the entry loop's:
// path is its full path, name (name_length units) its name below the
// target directory. Returns the handle, or INVALID_HANDLE_VALUE with the
// last error set.
using create_entry_file_function = HANDLE (*)(const wchar_t* path, const wchar_t* name, size_t name_length);

// Whether the run is asked to stop: writers then create and write nothing
// more.
using stop_check_function = bool (*)();

// Sets the writers up with the entry loop's own writer alone, which writes
// every file until start_writer_threads.
void start_file_writers(create_entry_file_function create, stop_check_function stop_requested);

// Starts the writer threads, as many as the processors allow, once; only
// between two files. Starting and ending them costs about 2 ms under Wine,
// more than they save for a few small files.
void start_writer_threads();

// Ends the writer threads once they have settled and frees their queues.
void stop_file_writers();

// Closes every file a writer has open: a fatal error in the middle of a
// file leaves it open (its close was never queued), and an open file cannot
// be deleted. Waits for the writer threads to settle first. From the entry
// loop's thread only, which queues nothing more once it has failed; the
// writer threads never end the run themselves.
void close_open_files();

// Hands the file of entry entry_index, of size bytes, to its writer: it
// creates path (whose name starts name_offset units in) and then writes the
// data that follows.
void queue_file(uint64_t entry_index, const wchar_t* path, size_t name_offset, size_t name_length, uint64_t size);

// Room for the next bytes of the file queued last, at most wanted bytes
// but at least one (waiting until the writer has made that room);
// *room is its size. The caller fills it and commits what it filled; the
// entry loop's own writer writes what is committed at once.
unsigned char* file_data_room(size_t wanted, size_t* room);
void commit_file_data(size_t size);

// Before a directory is made: when a file of that name may have been
// handed to a writer, that writer first finishes what it was given, so the
// file exists (or has failed) as it would if the files were written one
// after the other, and the directory cannot take its place. name is the
// directory's name below the target directory.
void settle_writer_of_name(const wchar_t* name, size_t name_length);

// The file queued last is complete: the writer closes it.
void close_queued_file();

// A writer has failed; the entry loop stops handing out files.
bool file_writer_failed();

enum class file_writer_failure_kind {
    none,
    open,     // the file could not be created
    write,    // writing to it failed
};

struct file_writer_failure {
    file_writer_failure_kind kind;
    uint64_t entry_index;
    uint32_t error_code;
    wchar_t path[path_buffer_capacity];
};

// Waits until every writer has done, or skipped, all it was given, and
// returns the failure of the earliest entry (kind none without one). The
// writers stay, idle, for a later queue_file.
const file_writer_failure& settle_file_writers();

// The bytes of file data all writers have written so far, for a display of
// the progress; read from any thread.
uint64_t file_bytes_written();
