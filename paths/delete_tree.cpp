#include "paths/delete_tree.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include <atomic>
#include <new>

#include "paths/bounded_string.h"
#include "paths/entry_removal.h"

// The shell's file operation (SHFileOperationW) took about six times as long
// as these calls, over a millisecond per file under Wine, and there followed
// a directory link inside the tree and deleted what it pointed to.
//
// A pass removes files on up to four threads once a tree has more than a
// few: removing a file without following a link costs four calls into
// Wine's server and a name lookup, about 0.3 ms, and the lookups and name
// queries run in parallel (10,000 files in 50 directories: one thread
// 3.25 s, four 1.98 s; eight were no faster).
//
// The tree is walked as tasks: a directory task lists a directory, removes
// its directory links, hands its files out in batches and its
// subdirectories as tasks of their own; a batch task removes files. Each
// directory counts what is still open in it (its own listing, its batches
// and subdirectories) and is removed by whoever closes the last of them,
// so a directory goes as soon as it is empty and before its parent.

static constexpr unsigned max_removal_threads = 4;    // the calling thread included
static constexpr size_t files_per_batch = 32;
// Fewer files than this are removed by the calling thread alone: starting
// threads costs more than it saves.
static constexpr size_t files_before_threads = 64;
static constexpr SIZE_T removal_thread_stack_size = 256 * 1024;

static bool is_dot_entry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Removes an empty directory; a read-only one loses that attribute first.
static void remove_empty_directory(const wchar_t* path, DWORD attributes) {
    if (RemoveDirectoryW(path)) return;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY)) {
        RemoveDirectoryW(path);
    }
}

namespace {

struct directory_node {
    directory_node* parent;
    // Open work in the directory; the directory goes when it reaches 0.
    std::atomic<long> open_work;
    DWORD attributes;
    size_t length;
    wchar_t path[1];    // length units and a NUL, allocated with the node
};

struct removal_task {
    removal_task* next;
    directory_node* directory;
    // 0: list the directory. Otherwise the batch: file_count names, each
    // ending in a NUL, in names.
    size_t file_count;
    size_t names_used;
    wchar_t names[1];    // allocated with the task
};

// One pass over one tree, so two passes at once share nothing. The calling
// thread never waits for a removal thread to start or to end, only for the
// tasks the threads have taken: a thread's start and end run the DLLs'
// thread notifications under the loader lock, and at the end of a run
// another thread may hold that lock for as long as a console control
// handler runs (under Wine, a DLL whose C runtime registers a handler while
// it loads waits for the console's lock, which the thread running the
// handlers holds; the run's handler waits for this very cleanup). So a pass
// lives on the heap, freed by the last of the calling thread and the
// threads started for it; a thread that starts only after the pass is over
// finds no task and lets go.
struct removal_pass {
    const removal_root* root;
    SRWLOCK lock;
    // A task was queued, the last one finished, or the pass is over.
    CONDITION_VARIABLE changed;
    removal_task* first;
    removal_task* last;
    // Tasks queued or running, and the starting of the threads, which
    // counts as one: the pass is not over before they are all started.
    size_t unfinished;
    size_t files_seen;
    // Set when the pass may start threads of its own.
    bool threads_allowed;
    bool threads_wanted;
    bool finishing;
    unsigned thread_count;
    // The calling thread's and each started thread's.
    std::atomic<long> references;
};

}  // namespace

static directory_node* new_directory_node(directory_node* parent, const wchar_t* path, size_t length,
                                          DWORD attributes) {
    directory_node* const node =
        static_cast<directory_node*>(malloc(sizeof(directory_node) + length * sizeof(wchar_t)));
    if (node == nullptr) return nullptr;
    node->parent = parent;
    new (&node->open_work) std::atomic<long>(1);    // its listing
    node->attributes = attributes;
    node->length = length;
    wmemcpy(node->path, path, length);
    node->path[length] = L'\0';
    if (parent != nullptr) parent->open_work.fetch_add(1);
    return node;
}

// Closes one piece of open work in the directory; the last removes it and
// closes its piece in the parent.
static void close_work(directory_node* node) {
    while (node != nullptr && node->open_work.fetch_sub(1) == 1) {
        remove_empty_directory(node->path, node->attributes);
        directory_node* const parent = node->parent;
        free(node);
        node = parent;
    }
}

static DWORD WINAPI removal_thread_main(void* parameter);

static void release_pass(removal_pass* pass) {
    if (pass->references.fetch_sub(1) == 1) free(pass);
}

static void start_threads(removal_pass* pass) {
    while (pass->thread_count < max_removal_threads - 1) {
        pass->references.fetch_add(1);
        const HANDLE thread = CreateThread(nullptr, removal_thread_stack_size, removal_thread_main, pass,
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr) {
            pass->references.fetch_sub(1);
            return;
        }
        CloseHandle(thread);
        ++pass->thread_count;
    }
}

// Called with the lock held.
static void push_task(removal_pass* pass, removal_task* task) {
    task->next = nullptr;
    if (pass->last != nullptr) pass->last->next = task;
    else pass->first = task;
    pass->last = task;
    ++pass->unfinished;
}

static void finish_unit(removal_pass* pass) {
    if (--pass->unfinished == 0) WakeAllConditionVariable(&pass->changed);
}

static void queue_task(removal_pass* pass, removal_task* task) {
    AcquireSRWLockExclusive(&pass->lock);
    push_task(pass, task);
    const bool start = pass->threads_allowed && !pass->threads_wanted && pass->files_seen >= files_before_threads;
    if (start) {
        pass->threads_wanted = true;
        ++pass->unfinished;
    }
    ReleaseSRWLockExclusive(&pass->lock);
    WakeConditionVariable(&pass->changed);
    if (!start) return;
    start_threads(pass);
    AcquireSRWLockExclusive(&pass->lock);
    finish_unit(pass);
    ReleaseSRWLockExclusive(&pass->lock);
}

static removal_task* new_task(directory_node* directory, size_t name_units) {
    removal_task* const task =
        static_cast<removal_task*>(malloc(sizeof(removal_task) + name_units * sizeof(wchar_t)));
    if (task == nullptr) return nullptr;
    task->directory = directory;
    task->file_count = 0;
    task->names_used = 0;
    return task;
}

// Removes one file of the directory: path is its full path.
static void remove_one_file(const removal_pass* pass, const wchar_t* path) { remove_file_entry(*pass->root, path); }

static void run_batch(removal_pass* pass, const removal_task* task) {
    const directory_node* const directory = task->directory;
    wchar_t path[path_buffer_capacity];
    wmemcpy(path, directory->path, directory->length);
    path[directory->length] = L'\\';
    const wchar_t* name = task->names;
    for (size_t i = 0; i < task->file_count; ++i) {
        const size_t name_length = wcslen(name);
        wmemcpy(path + directory->length + 1, name, name_length + 1);
        remove_one_file(pass, path);
        name += name_length + 1;
    }
}

// A batch of at most files_per_batch names of up to MAX_PATH units each.
static constexpr size_t batch_name_units = files_per_batch * (MAX_PATH + 1);

static void list_directory(removal_pass* pass, directory_node* directory) {
    wchar_t path[path_buffer_capacity];
    const size_t length = directory->length;
    // Each level adds at least two units; a deeper tree stays for later.
    if (length + 2 >= path_buffer_capacity) return;
    wmemcpy(path, directory->path, length);
    path[length] = L'\\';
    path[length + 1] = L'*';
    path[length + 2] = L'\0';
    WIN32_FIND_DATAW entry;
    const HANDLE search =
        FindFirstFileExW(path, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return;
    removal_task* batch = nullptr;
    do {
        if (is_dot_entry(entry.cFileName)) continue;
        const size_t name_length = wcslen(entry.cFileName);
        if (length + 1 + name_length >= path_buffer_capacity) continue;
        wmemcpy(path + length + 1, entry.cFileName, name_length + 1);
        const DWORD attributes = entry.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // A link to a directory is removed itself and never followed.
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                remove_directory_link(path);
                continue;
            }
            directory_node* const child = new_directory_node(directory, path, length + 1 + name_length, attributes);
            removal_task* const task = child != nullptr ? new_task(child, 0) : nullptr;
            if (task == nullptr) {
                // Short of memory: the subdirectory stays for a later pass.
                if (child != nullptr) close_work(child);
                continue;
            }
            queue_task(pass, task);
            continue;
        }
        AcquireSRWLockExclusive(&pass->lock);
        ++pass->files_seen;
        ReleaseSRWLockExclusive(&pass->lock);
        if (batch == nullptr) {
            batch = new_task(directory, batch_name_units);
            if (batch == nullptr) {
                remove_one_file(pass, path);
                continue;
            }
        }
        wmemcpy(batch->names + batch->names_used, entry.cFileName, name_length + 1);
        batch->names_used += name_length + 1;
        if (++batch->file_count == files_per_batch) {
            directory->open_work.fetch_add(1);
            queue_task(pass, batch);
            batch = nullptr;
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    if (batch != nullptr) {
        directory->open_work.fetch_add(1);
        queue_task(pass, batch);
    }
}

static void run_task(removal_pass* pass, removal_task* task) {
    if (task->file_count == 0) list_directory(pass, task->directory);
    else run_batch(pass, task);
    close_work(task->directory);
    free(task);
}

// Takes the next task, waiting while others run; null once the pass is
// over for this thread: for the calling thread when every task has
// finished, for a removal thread when the pass says so. Called with the
// lock held.
static removal_task* take_task(removal_pass* pass, bool calling_thread) {
    for (;;) {
        removal_task* const task = pass->first;
        if (task != nullptr) {
            pass->first = task->next;
            if (pass->first == nullptr) pass->last = nullptr;
            return task;
        }
        if (calling_thread ? pass->unfinished == 0 : pass->finishing) return nullptr;
        SleepConditionVariableSRW(&pass->changed, &pass->lock, INFINITE, 0);
    }
}

static void run_tasks(removal_pass* pass, bool calling_thread) {
    AcquireSRWLockExclusive(&pass->lock);
    while (removal_task* const task = take_task(pass, calling_thread)) {
        ReleaseSRWLockExclusive(&pass->lock);
        run_task(pass, task);
        AcquireSRWLockExclusive(&pass->lock);
        finish_unit(pass);
    }
    ReleaseSRWLockExclusive(&pass->lock);
}

static DWORD WINAPI removal_thread_main(void* parameter) {
    removal_pass* const pass = static_cast<removal_pass*>(parameter);
    run_tasks(pass, false);
    release_pass(pass);
    return 0;
}

// Removes the directory at path (length units) with everything below it.
static void delete_directory(const removal_root& root, const wchar_t* path, size_t length, DWORD attributes,
                             removal_threads threads) {
    removal_pass* const pass = static_cast<removal_pass*>(calloc(1, sizeof(removal_pass)));
    if (pass == nullptr) return;
    pass->root = &root;
    pass->threads_allowed = threads == removal_threads::up_to_four;
    new (&pass->references) std::atomic<long>(1);
    InitializeSRWLock(&pass->lock);
    InitializeConditionVariable(&pass->changed);
    directory_node* const top = new_directory_node(nullptr, path, length, attributes);
    removal_task* const task = top != nullptr ? new_task(top, 0) : nullptr;
    if (task == nullptr) {
        free(top);
        free(pass);
        return;
    }
    queue_task(pass, task);
    // The calling thread works too; when it runs out of tasks while others
    // still run, it waits for them (they may queue more, which it then
    // takes). Once every task is done, no thread uses the root any more.
    run_tasks(pass, true);
    AcquireSRWLockExclusive(&pass->lock);
    pass->finishing = true;
    ReleaseSRWLockExclusive(&pass->lock);
    WakeAllConditionVariable(&pass->changed);
    release_pass(pass);
}

static bool directory_is_gone(const wchar_t* directory) {
    const DWORD attributes = GetFileAttributesW(directory);
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool delete_directory_tree(const wchar_t* directory, removal_threads threads) {
    const size_t length = wcslen(directory);
    if (length > 0 && length < path_buffer_capacity) {
        const DWORD attributes = GetFileAttributesW(directory);
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            // The root's name as the system reports it, to tell the tree's
            // own files from links below it.
            removal_root root;
            find_removal_root(&root, directory);
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                remove_file_entry(root, directory);
            } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                remove_directory_link(directory);
            } else {
                delete_directory(root, directory, length, attributes, threads);
            }
        }
    }
    return directory_is_gone(directory);
}
