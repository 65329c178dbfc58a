#include "payload/file_writers.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <atomic>

#include "payload/entry_name_rules.h"

// Each writer's queue is a ring of bytes holding commands, each an 8-byte
// header and its payload padded to 8 bytes. A command never wraps: where
// the ring's end leaves too little room, a wrap command fills the rest.
namespace {

enum class command_kind : uint32_t {
    open,     // open_payload, then the path's units and its NUL
    data,     // bytes of the file opened last
    close,    // the file opened last is complete
    wrap,     // nothing more up to the ring's end
    quit,     // the writer thread ends
};

struct command_header {
    command_kind kind;
    uint32_t size;    // payload bytes, without the padding
};

struct open_payload {
    uint64_t entry_index;
    uint32_t name_offset;
    uint32_t name_length;
};

struct file_writer {
    HANDLE thread;
    unsigned char* queue;
    // Bytes published by the entry loop and bytes the writer is done with,
    // both counted from the start: head - tail bytes wait. Under lock.
    SRWLOCK lock;
    CONDITION_VARIABLE commands_queued;
    CONDITION_VARIABLE room_freed;
    uint64_t head;
    uint64_t tail;
    // The writer thread's own: the file being written, and what went wrong
    // first (read by the entry loop only once the writer has settled).
    HANDLE file;
    uint64_t entry_index;
    file_writer_failure failure;
};

}  // namespace

static constexpr size_t command_alignment = 8;
static constexpr size_t header_size = sizeof(command_header);
// A data command carries at most this much, so a writer starts writing a
// large file while the entry loop is still filling its queue.
static constexpr size_t max_data_command = 64 * 1024;
// The writers only turn a loop and call the file functions.
static constexpr SIZE_T writer_stack_size = 256 * 1024;

static_assert(file_writer_queue_size % command_alignment == 0, "commands stay aligned across the wrap");
static_assert(sizeof(open_payload) % command_alignment == 0, "the path follows the payload aligned");

// The writer threads and the entry loop's own writer (no thread, no queue);
// writer number thread_count is the entry loop's.
static file_writer thread_writers[max_writer_threads];
static file_writer own_writer;
static unsigned thread_count;
static unsigned writer_count = 1;
// What the entry loop's own writer writes from.
static unsigned char entry_loop_buffer[16 * 1024];
static create_entry_file_function create_file;
static stop_check_function stop_check;
// The earliest entry that failed so far (UINT64_MAX: none), for writers to
// skip later ones.
static std::atomic<uint64_t> earliest_failed_entry{UINT64_MAX};
// Entry loop only: the writer of the file queued last.
static unsigned current_writer;

// Entry loop only: the name hashes of every file queued so far, an open
// addressing table (0 marks a free slot) at most half full. Without the
// memory for it, every directory waits for its writer instead.
static uint64_t* queued_name_hashes;
static size_t queued_name_capacity;
static size_t queued_name_count;
static bool queued_names_incomplete;
static constexpr size_t first_queued_name_capacity = 4096;

static size_t padded(size_t size) { return (size + command_alignment - 1) & ~(command_alignment - 1); }

static bool entry_is_after_a_failure(uint64_t entry_index) {
    return entry_index > earliest_failed_entry.load();
}

static void record_failure(file_writer* writer, file_writer_failure_kind kind, uint32_t error_code,
                           const wchar_t* path) {
    writer->failure.kind = kind;
    writer->failure.entry_index = writer->entry_index;
    writer->failure.error_code = error_code;
    wcsncpy(writer->failure.path, path, path_buffer_capacity - 1);
    writer->failure.path[path_buffer_capacity - 1] = L'\0';
    // Keeps the smallest index: a failure of an earlier entry wins.
    uint64_t seen = earliest_failed_entry.load();
    while (writer->entry_index < seen && !earliest_failed_entry.compare_exchange_weak(seen, writer->entry_index)) {
    }
}

// Whether this writer still does the work of its current entry.
static bool writing_current_entry(const file_writer* writer) {
    return writer->failure.kind == file_writer_failure_kind::none && !entry_is_after_a_failure(writer->entry_index);
}

static wchar_t* open_path(unsigned char* payload) {
    return reinterpret_cast<wchar_t*>(payload + sizeof(open_payload));
}

// WriteFile's contract allows a success that wrote less than it was given
// (a synchronous write to a disk file completes or fails, but nothing here
// relies on the kind of file): the rest is written again, and a write that
// cannot go on then fails with its reason. Under Wine no such short write
// could be caused: a write that runs into the limit on file sizes is
// reported as failed, even when it is the last of its file (measured).
// A success that writes nothing counts as a failed write, not a loop.
static std::atomic<uint64_t> bytes_written{0};

static bool write_all(HANDLE file, const unsigned char* bytes, DWORD size) {
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(file, bytes, size, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes_written.fetch_add(written, std::memory_order_relaxed);
        bytes += written;
        size -= written;
    }
    return true;
}

static void run_command(file_writer* writer, const command_header& header, unsigned char* payload) {
    switch (header.kind) {
    case command_kind::open: {
        open_payload open;
        memcpy(&open, payload, sizeof open);
        writer->entry_index = open.entry_index;
        writer->file = INVALID_HANDLE_VALUE;
        if (!writing_current_entry(writer) || stop_check()) return;
        const wchar_t* const path = open_path(payload);
        writer->file = create_file(path, path + open.name_offset, open.name_length);
        if (writer->file == INVALID_HANDLE_VALUE) {
            record_failure(writer, file_writer_failure_kind::open, GetLastError(), path);
        }
        return;
    }
    case command_kind::data: {
        if (writer->file == INVALID_HANDLE_VALUE || !writing_current_entry(writer) || stop_check()) return;
        if (!write_all(writer->file, payload, header.size)) {
            record_failure(writer, file_writer_failure_kind::write, GetLastError(), L"");
        }
        return;
    }
    case command_kind::close:
        if (writer->file != INVALID_HANDLE_VALUE) CloseHandle(writer->file);
        writer->file = INVALID_HANDLE_VALUE;
        return;
    case command_kind::wrap:
    case command_kind::quit:
        return;
    }
}

static DWORD WINAPI writer_main(void* parameter) {
    file_writer* const writer = static_cast<file_writer*>(parameter);
    for (;;) {
        AcquireSRWLockExclusive(&writer->lock);
        while (writer->tail == writer->head) {
            SleepConditionVariableSRW(&writer->commands_queued, &writer->lock, INFINITE, 0);
        }
        const uint64_t tail = writer->tail;
        ReleaseSRWLockExclusive(&writer->lock);

        // The command at tail is complete: the entry loop publishes a
        // command only once it has written all of it.
        unsigned char* const at = writer->queue + tail % file_writer_queue_size;
        command_header header;
        memcpy(&header, at, header_size);
        if (header.kind == command_kind::quit) return 0;
        run_command(writer, header, at + header_size);
        const uint64_t used = header.kind == command_kind::wrap ? file_writer_queue_size - tail % file_writer_queue_size
                                                                 : header_size + padded(header.size);

        AcquireSRWLockExclusive(&writer->lock);
        writer->tail = tail + used;
        ReleaseSRWLockExclusive(&writer->lock);
        WakeConditionVariable(&writer->room_freed);
    }
}

static file_writer* writer_at(unsigned number) {
    return number < thread_count ? &thread_writers[number] : &own_writer;
}

static bool is_entry_loop_writer(const file_writer* writer) { return writer == &own_writer; }

void start_file_writers(create_entry_file_function create, stop_check_function stop_requested) {
    create_file = create;
    stop_check = stop_requested;
    own_writer.file = INVALID_HANDLE_VALUE;
}

void start_writer_threads() {
    if (thread_count > 0) return;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const unsigned wanted =
        system.dwNumberOfProcessors < max_writer_threads ? system.dwNumberOfProcessors : max_writer_threads;
    for (unsigned i = 0; i < wanted; ++i) {
        file_writer* const writer = &thread_writers[thread_count];
        writer->queue = static_cast<unsigned char*>(malloc(file_writer_queue_size));
        if (writer->queue == nullptr) break;
        InitializeSRWLock(&writer->lock);
        InitializeConditionVariable(&writer->commands_queued);
        InitializeConditionVariable(&writer->room_freed);
        writer->file = INVALID_HANDLE_VALUE;
        writer->thread = CreateThread(nullptr, writer_stack_size, writer_main, writer,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (writer->thread == nullptr) {
            free(writer->queue);
            writer->queue = nullptr;
            break;
        }
        ++thread_count;
    }
    // From here on names pick among more writers. The entry loop's writer
    // has finished everything it was given, so no file of any name waits
    // anywhere while the choice changes.
    writer_count = thread_count + 1;
}

// The hash of a name picks its writer: two names that Windows takes for one
// file (the same upper case, payload/entry_name_rules.h) have one hash, so
// they go to one writer and keep their order.
static uint64_t name_hash(const wchar_t* name, size_t name_length) {
    const uint64_t hash = entry_name_rules::folded_name_hash(name, name_length);
    // 0 marks a free slot of the table.
    return hash != 0 ? hash : 1;
}

// Files above this size go to a writer thread.
static constexpr uint64_t largest_own_file = 256 * 1024;

// Rules for the writer of a file, from its name's hash:
//  - The hash picks one of all writers.
//  - A file that is too large for the entry loop's own writer goes, when
//    the hash picked that one, to the writer thread the hash's other bits
//    pick instead.
//  - So all files of one name go to one writer thread, or to the entry
//    loop's writer: before that one writes, the thread that may hold a file
//    of the name settles (see queue_file).
static unsigned primary_writer(uint64_t hash) { return static_cast<unsigned>((hash >> 32) % writer_count); }
static unsigned second_writer(uint64_t hash) { return static_cast<unsigned>((hash >> 8) % thread_count); }

static unsigned writer_for_file(uint64_t hash, uint64_t size) {
    const unsigned writer = primary_writer(hash);
    if (writer == thread_count && thread_count > 0 && size > largest_own_file) return second_writer(hash);
    return writer;
}

// The writer threads that may hold a file of this name, or none.
static file_writer* thread_for_name(uint64_t hash) {
    if (thread_count == 0) return nullptr;
    const unsigned writer = primary_writer(hash);
    return &thread_writers[writer == thread_count ? second_writer(hash) : writer];
}

static uint64_t* find_hash_slot(uint64_t* table, size_t capacity, uint64_t hash) {
    const size_t mask = capacity - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
        if (table[i] == 0 || table[i] == hash) return &table[i];
    }
}

static void remember_queued_name(uint64_t hash) {
    if (queued_names_incomplete) return;
    if ((queued_name_count + 1) * 2 > queued_name_capacity) {
        const size_t capacity = queued_name_capacity == 0 ? first_queued_name_capacity : queued_name_capacity * 2;
        uint64_t* const table = static_cast<uint64_t*>(calloc(capacity, sizeof(uint64_t)));
        if (table == nullptr) {
            queued_names_incomplete = true;
            return;
        }
        for (size_t i = 0; i < queued_name_capacity; ++i) {
            const uint64_t hash_in_slot = queued_name_hashes[i];
            if (hash_in_slot != 0) *find_hash_slot(table, capacity, hash_in_slot) = hash_in_slot;
        }
        free(queued_name_hashes);
        queued_name_hashes = table;
        queued_name_capacity = capacity;
    }
    uint64_t* const slot = find_hash_slot(queued_name_hashes, queued_name_capacity, hash);
    if (*slot == 0) ++queued_name_count;
    *slot = hash;
}

static bool name_may_be_queued(uint64_t hash) {
    if (queued_names_incomplete) return true;
    if (queued_name_capacity == 0) return false;
    return *find_hash_slot(queued_name_hashes, queued_name_capacity, hash) != 0;
}

// Waits until the writer has room for size contiguous bytes (after a wrap
// command if the ring's end is too close) and returns where they go; *room
// is how much contiguous room there is, size at least.
static unsigned char* reserve(file_writer* writer, size_t size, size_t* room) {
    for (;;) {
        AcquireSRWLockExclusive(&writer->lock);
        size_t free_bytes = file_writer_queue_size - static_cast<size_t>(writer->head - writer->tail);
        const size_t position = static_cast<size_t>(writer->head % file_writer_queue_size);
        const size_t to_end = file_writer_queue_size - position;
        if (to_end < size && free_bytes >= to_end) {
            // Positions are aligned, so a header always fits before the end.
            const command_header wrap{command_kind::wrap, 0};
            memcpy(writer->queue + position, &wrap, header_size);
            writer->head += to_end;
            ReleaseSRWLockExclusive(&writer->lock);
            WakeConditionVariable(&writer->commands_queued);
            continue;
        }
        const size_t contiguous = free_bytes < to_end ? free_bytes : to_end;
        if (contiguous >= size) {
            ReleaseSRWLockExclusive(&writer->lock);
            *room = contiguous;
            return writer->queue + position;
        }
        SleepConditionVariableSRW(&writer->room_freed, &writer->lock, INFINITE, 0);
        ReleaseSRWLockExclusive(&writer->lock);
    }
}

static void publish(file_writer* writer, const command_header& header) {
    unsigned char* const at = writer->queue + writer->head % file_writer_queue_size;
    memcpy(at, &header, header_size);
    AcquireSRWLockExclusive(&writer->lock);
    writer->head += header_size + padded(header.size);
    ReleaseSRWLockExclusive(&writer->lock);
    WakeConditionVariable(&writer->commands_queued);
}

// The entry loop's own writer runs each command as it comes.
static void run_own_command(command_kind kind, unsigned char* payload, size_t size) {
    command_header header{kind, static_cast<uint32_t>(size)};
    run_command(&own_writer, header, payload);
}

static void wait_until_settled(file_writer* writer);

void queue_file(uint64_t entry_index, const wchar_t* path, size_t name_offset, size_t name_length, uint64_t size) {
    const uint64_t hash = name_hash(path + name_offset, name_length);
    current_writer = writer_for_file(hash, size);
    file_writer* const writer = writer_at(current_writer);
    // An earlier file of this name, if large, went to a thread: it is
    // written before this one replaces it.
    if (is_entry_loop_writer(writer) && name_may_be_queued(hash)) {
        file_writer* const thread = thread_for_name(hash);
        if (thread != nullptr) wait_until_settled(thread);
    }
    remember_queued_name(hash);
    const size_t path_bytes = (wcslen(path) + 1) * sizeof(wchar_t);
    const uint32_t payload_size = static_cast<uint32_t>(sizeof(open_payload) + path_bytes);
    const open_payload open{entry_index, static_cast<uint32_t>(name_offset), static_cast<uint32_t>(name_length)};
    if (is_entry_loop_writer(writer)) {
        // Run at once, from a command laid out like a queued one: the
        // payload, and the path copied behind it.
        alignas(8) unsigned char payload[sizeof(open_payload) + path_buffer_capacity * sizeof(wchar_t)];
        memcpy(payload, &open, sizeof open);
        memcpy(payload + sizeof open, path, path_bytes);
        run_own_command(command_kind::open, payload, payload_size);
        return;
    }
    size_t room = 0;
    unsigned char* const at = reserve(writer, header_size + padded(payload_size), &room);
    memcpy(at + header_size, &open, sizeof open);
    memcpy(at + header_size + sizeof open, path, path_bytes);
    publish(writer, command_header{command_kind::open, payload_size});
}

unsigned char* file_data_room(size_t wanted, size_t* room) {
    file_writer* const writer = writer_at(current_writer);
    if (is_entry_loop_writer(writer)) {
        *room = wanted < sizeof entry_loop_buffer ? wanted : sizeof entry_loop_buffer;
        return entry_loop_buffer;
    }
    const size_t capped = wanted < max_data_command ? wanted : max_data_command;
    size_t contiguous = 0;
    // A header and at least one aligned unit of data.
    unsigned char* const at = reserve(writer, header_size + command_alignment, &contiguous);
    const size_t usable = contiguous - header_size;
    *room = usable < capped ? usable : capped;
    return at + header_size;
}

void commit_file_data(size_t size) {
    file_writer* const writer = writer_at(current_writer);
    if (is_entry_loop_writer(writer)) {
        run_own_command(command_kind::data, entry_loop_buffer, size);
        return;
    }
    publish(writer, command_header{command_kind::data, static_cast<uint32_t>(size)});
}

void close_queued_file() {
    file_writer* const writer = writer_at(current_writer);
    if (is_entry_loop_writer(writer)) {
        run_own_command(command_kind::close, nullptr, 0);
        return;
    }
    size_t room = 0;
    reserve(writer, header_size, &room);
    publish(writer, command_header{command_kind::close, 0});
}

static void wait_until_settled(file_writer* writer) {
    if (is_entry_loop_writer(writer)) return;
    AcquireSRWLockExclusive(&writer->lock);
    while (writer->tail != writer->head) SleepConditionVariableSRW(&writer->room_freed, &writer->lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&writer->lock);
}

void settle_writer_of_name(const wchar_t* name, size_t name_length) {
    const uint64_t hash = name_hash(name, name_length);
    if (!name_may_be_queued(hash)) return;
    // The entry loop's own writer has done its files already.
    file_writer* const thread = thread_for_name(hash);
    if (thread != nullptr) wait_until_settled(thread);
}

bool file_writer_failed() { return earliest_failed_entry.load() != UINT64_MAX; }

const file_writer_failure& settle_file_writers() {
    static file_writer_failure none{};
    const file_writer_failure* earliest = &none;
    for (unsigned i = 0; i < writer_count; ++i) {
        file_writer* const writer = writer_at(i);
        wait_until_settled(writer);
        // Settled: the writer wrote its failure before it gave the room back.
        const file_writer_failure& failure = writer->failure;
        if (failure.kind != file_writer_failure_kind::none &&
            (earliest->kind == file_writer_failure_kind::none || failure.entry_index < earliest->entry_index)) {
            earliest = &failure;
        }
    }
    return *earliest;
}

void close_open_files() {
    // Null until start_file_writers: nothing was opened yet.
    if (own_writer.file != INVALID_HANDLE_VALUE && own_writer.file != nullptr) CloseHandle(own_writer.file);
    own_writer.file = INVALID_HANDLE_VALUE;
    for (unsigned i = 0; i < thread_count; ++i) {
        file_writer* const writer = &thread_writers[i];
        // Settled, the writer waits for its next command and leaves its
        // file alone; the lock orders its last use of the handle before
        // this one.
        wait_until_settled(writer);
        AcquireSRWLockExclusive(&writer->lock);
        if (writer->file != INVALID_HANDLE_VALUE) CloseHandle(writer->file);
        writer->file = INVALID_HANDLE_VALUE;
        ReleaseSRWLockExclusive(&writer->lock);
    }
}

void stop_file_writers() {
    for (unsigned i = 0; i < thread_count; ++i) {
        file_writer* const writer = &thread_writers[i];
        size_t room = 0;
        reserve(writer, header_size, &room);
        publish(writer, command_header{command_kind::quit, 0});
        WaitForSingleObject(writer->thread, INFINITE);
        CloseHandle(writer->thread);
        free(writer->queue);
        writer->queue = nullptr;
    }
    // Gone: a fatal error after this (the frame's checksum) has only the
    // entry loop's writer to close.
    thread_count = 0;
    writer_count = 1;
}

uint64_t file_bytes_written() { return bytes_written.load(std::memory_order_relaxed); }
