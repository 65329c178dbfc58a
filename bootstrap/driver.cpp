#include "bootstrap/driver.h"

#include <windows.h>

#include <psapi.h>
#include <stdlib.h>
#include <wchar.h>

#include "bootstrap/child_process.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/console_handler.h"
#include "bootstrap/end_session_window.h"
#include "bootstrap/main_dll.h"
#include "bootstrap/run_state.h"
#include "bootstrap/stale_sweep.h"
#include "bootstrap/stop_request.h"
#include "bootstrap/unpacked_signal.h"
#include "bootstrap/windowed_run.h"
#include "cache/cache_directory.h"
#include "cache/cache_record.h"
#include "cache/install_fill.h"
#include "cache/old_directories.h"
#include "errors/fatal.h"
#include "errors/messages.h"
#include "errors/notice.h"
#include "paths/binary_path.h"
#include "paths/bounded_string.h"
#include "paths/decimal_number.h"
#include "paths/environment.h"
#include "paths/expand.h"
#include "paths/shell32.h"
#include "payload/attached_data.h"
#include "payload/content_hash.h"
#include "payload/private_directory.h"
#include "payload/reader.h"
#include "payload/run_settings.h"
#include "payload/unpack.h"

// The target directory template; {PID}, {TIME_US} and {RANDOM} remember their
// values in the environment the child inherits.
static constexpr wchar_t target_directory_template[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";


// The directory of the own executable, published for the application.
static wchar_t program_directory[binary_path_capacity];

// Full path of the first entry, empty until the entry loop has built it.
static wchar_t main_dll_path[path_buffer_capacity];

// The block's run settings, and for a cached run its two directory templates
// and the cache directory.
static cached_mode_settings run_settings;
static uint64_t run_settings_size;
static wchar_t cache_directory_template[path_buffer_capacity];
static wchar_t fill_directory_template[path_buffer_capacity];
static wchar_t cache_directory[path_buffer_capacity];

// The target directory as the parent expanded it, for its child, which
// removes it at once: the child never expands a template itself (a
// {CACHE_DIR} would cost it the same look-ups again), and a cached run's
// child that runs from a fill of the run's own, or as a fresh run, finds
// its directory the same way as any other.
static constexpr char target_directory_variable[] = "PELORA_ONEFILE_TARGET";

// The variable is only a claim: it counts when the process it names is alive
// and runs this very executable file. The parent's path is read with the
// capacity of the own path, so the same executable gives the same text on
// both sides however long its path is.
// The confirmed parent, kept for the child's wait (SYNCHRONIZE).
static HANDLE confirmed_parent;

static bool parent_runs_same_executable() {
    const wchar_t* const value = get_environment_variable("PELORA_ONEFILE_PARENT");
    if (value == nullptr || value[0] == L'\0') return false;

    uint64_t process_id = 0;
    if (!read_decimal(value, max_process_id, &process_id)) return false;

    const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE,
                                       static_cast<DWORD>(process_id));
    if (process == nullptr) return false;
    wchar_t parent_path[binary_path_capacity];
    bool same = false;
    if (K32GetModuleFileNameExW(process, nullptr, parent_path, binary_path_capacity) != 0) {
        // Cut like the own path when it is longer.
        parent_path[binary_path_capacity - 1] = L'\0';
        // The parent starts its child by its own module file name, so in a
        // normal run the two names are the same units, and one path names
        // one file. Only a name in another form needs the canonical forms,
        // which cost a start about 3 ms under Wine (every directory of both
        // paths looked up for its short name).
        same = wcscmp(parent_path, get_binary_filename(false)) == 0;
        if (!same) {
            resolve_final_path(parent_path, binary_path_capacity, true);
            make_short_directory_path(parent_path, binary_path_capacity);
            // Exact units: no case folding, the canonical forms already
            // agree for the same file.
            same = wcscmp(parent_path, get_binary_filename(true)) == 0;
        }
    }
    if (same) {
        confirmed_parent = process;
    } else {
        CloseHandle(process);
    }
    return same;
}

// A child is told that it is one: the parent sets PELORA_ONEFILE_CHILD to
// its own id just before it starts the child, and the child removes it at
// once, so only that one process ever sees it (not the application's own
// children, which may start this executable afresh). A process started so
// must find the parent it names, or no run of this executable could ever
// end: failing to see its parent, it would unpack and start a child of its
// own, and so on. Returns whether the variable was there; its value must
// then be the claim of PELORA_ONEFILE_PARENT.
static bool take_child_marker(bool* names_claimed_parent) {
    wchar_t* const marker = get_environment_variable("PELORA_ONEFILE_CHILD");
    if (marker == nullptr) return false;
    unset_environment_variable("PELORA_ONEFILE_CHILD");
    wchar_t* const claim = get_environment_variable("PELORA_ONEFILE_PARENT");
    *names_claimed_parent = claim != nullptr && wcscmp(marker, claim) == 0;
    free(claim);
    free(marker);
    return true;
}

static void prepare_parent_environment() {
    // Values left by an outer run must not leak into this one's directory name.
    unset_environment_variable("PELORA_ONEFILE_START");
    unset_environment_variable("PELORA_ONEFILE_TIME_US");
    unset_environment_variable("PELORA_ONEFILE_RANDOM");
    unset_environment_variable(target_directory_variable);

    wchar_t wide_id[process_id_text_capacity];
    format_own_process_id(wide_id, process_id_text_capacity);
    set_environment_variable("PELORA_ONEFILE_PARENT", wide_id);
}

static void make_absolute(wchar_t* directory) {
    wchar_t absolute[path_buffer_capacity];
    const DWORD length = GetFullPathNameW(directory, path_buffer_capacity, absolute, nullptr);
    if (length == 0 || length >= path_buffer_capacity) stop_immediately();
    copy_string_bounded(directory, absolute, path_buffer_capacity);
}

static void make_target_directory_absolute() { make_absolute(target_directory); }

// The settings are read before anything else of the block, where the magic
// is right; a wrong magic is reported by the header check as before.
static void take_run_settings(const unsigned char* attached_data, uint64_t attached_data_size) {
    run_settings.cached = false;
    run_settings_size = 0;
    if (attached_data_size < block_magic_size) return;
    for (size_t i = 0; i < block_magic_size; ++i) {
        if (attached_data[i] != block_magic[i]) return;
    }
    run_settings_size = read_run_settings(&run_settings, attached_data, attached_data_size);
    if (run_settings.cached) make_cached_templates(run_settings, cache_directory_template, fill_directory_template);
}

static int run_main_dll(int argc, wchar_t** argv) {
    const run_code_function run_code = load_main_dll(main_dll_path, target_directory);
    return run_code(argc, argv, main_dll_path);
}

// What the application finds in its environment, in either process.
static void publish_application_environment(const wchar_t* argv0) {
    copy_string_bounded(program_directory, get_binary_filename(false), binary_path_capacity);
    wchar_t* const last_backslash = wcsrchr(program_directory, L'\\');
    if (last_backslash != nullptr) *last_backslash = L'\0';
    set_environment_variable("PELORA_ONEFILE_DIRECTORY", program_directory);
    set_environment_variable("PELORA_ORIGINAL_ARGV0", argv0 != nullptr ? argv0 : L"");
}

static void publish_child_environment(const wchar_t* argv0) {
    publish_application_environment(argv0);
    set_environment_variable(target_directory_variable, target_directory);
    wchar_t wide_id[process_id_text_capacity];
    format_own_process_id(wide_id, process_id_text_capacity);
    set_environment_variable("PELORA_ONEFILE_CHILD", wide_id);
}

// Steps shared by both modes: the target directory from the (inherited)
// environment, then the header check and the reader. The target directory
// itself is made by the entry loop in parent mode.
static void open_reader(const unsigned char* attached_data, uint64_t attached_data_size, unpack_mode mode) {
    reader_set_input(attached_data, attached_data_size);

    // A stop that came while the parent prepared: nothing is written.
    if (mode == unpack_mode::parent) end_run_if_stop_requested();
    check_attached_data_header();
    reader_advance_input(run_settings_size);
    reader_setup();
    if (mode == unpack_mode::parent) reader_decode_in_background();
}

static void locate_target_directory_and_open_reader(const unsigned char* attached_data, uint64_t attached_data_size,
                                                    const wchar_t* directory_template, unpack_mode mode) {
    // A template that cannot be expanded ends the run before anything is
    // made: a placeholder must never stand for nothing (an empty {TEMP}
    // would put the run's directory in the root of the current drive).
    expand_failure failure;
    if (!expand_template_path(target_directory, directory_template, path_buffer_capacity, &failure)) {
        reader_set_input(attached_data, attached_data_size);
        fatal_expand_error(directory_template, failure);
    }
    make_target_directory_absolute();
    open_reader(attached_data, attached_data_size, mode);
}

// The console control handler is registered while the process is loaded
// (main.cpp); an entry point without that registers it here. What the
// parent needs is loaded right away, before anything is written; the
// end-session window's thread loads user32 on its own once the child has
// started (see launch_child_and_wait).
static void prepare_parent_endings(const wchar_t* directory_template) {
    if (!register_console_handler()) fatal_error(console_handler_message);
    // shell32 (with user32, gdi32 and a dozen more DLLs, about 20 ms under
    // Wine) only for a template that names a shell folder.
    const bool cached_templates_need_it =
        run_settings.cached &&
        (template_needs_shell_folder(cache_directory_template) || template_needs_shell_folder(fill_directory_template));
    if (template_needs_shell_folder(directory_template) || cached_templates_need_it) bind_shell32_functions();
    mark_parent_loads_done();
    // From here on every fatal error and immediate stop removes what the
    // run has written.
    set_fatal_end_hook(clean_up_after_fatal_error);
}

// What a parent-mode run's directory is before its child may use it. A
// fresh run unpacks into a directory of its own; a cached run uses the
// cache directory as it is when it is complete, else fills a directory
// beside it and makes that the cache once it is complete (see
// cache/cache_directory.h).
enum class directory_state {
    // Complete as it is (the cache): the child starts at once.
    complete,
    // To be unpacked; the child's directory is known, so the child starts
    // before the unpacking and its process start runs beside it (fresh).
    to_unpack,
    // To be unpacked; where the child runs from is known only once the fill
    // is complete (installed as the cache or not), so it starts after.
    to_fill,
};

// The step "prepare the directory": names the target directory and, for a
// directory to unpack, opens the reader on the attached data.
static directory_state prepare_directory(const unsigned char* attached_data, uint64_t attached_data_size,
                                         const wchar_t* directory_template) {
    if (!run_settings.cached) {
        locate_target_directory_and_open_reader(attached_data, attached_data_size, directory_template,
                                                unpack_mode::parent);
        return directory_state::to_unpack;
    }
    expand_failure failure;
    if (!expand_template_path(cache_directory, cache_directory_template, path_buffer_capacity, &failure)) {
        fatal_expand_error(cache_directory_template, failure);
    }
    make_absolute(cache_directory);
    // Marked by the handle that verified it, for the whole life of this
    // process: no start of another build removes it while the application
    // runs from it. The record names the main DLL: nothing of the block is
    // decoded.
    static wchar_t main_dll[max_entry_name_units + 1];
    if (use_cache_directory(cache_directory, run_settings.content_hash, main_dll)) {
        copy_string_bounded(target_directory, cache_directory, path_buffer_capacity);
        copy_string_bounded(main_dll_path, cache_directory, path_buffer_capacity);
        append_string_bounded(main_dll_path, L"\\", path_buffer_capacity);
        append_string_bounded(main_dll_path, main_dll, path_buffer_capacity);
        keep_target_directory.store(true);
        return directory_state::complete;
    }
    make_cache_parent_directories(cache_directory);
    remove_abandoned_fills(cache_directory);
    // The fill becomes the cache of this hash only if it holds what the hash
    // names: the frame's end checks it (reader_finish_frame).
    expect_content_hash(run_settings.content_hash);
    locate_target_directory_and_open_reader(attached_data, attached_data_size, fill_directory_template,
                                            unpack_mode::parent);
    // The fill is made here, not by the entry loop (which takes a directory
    // made already as the run's own): one that cannot even be made (a
    // read-only disk, a folder the user may not write, a file in the
    // cache's place) makes this a fresh run, which says why.
    const uint32_t error = create_private_directory(target_directory);
    if (error == 0) {
        unpacking_started.store(true);
        return directory_state::to_fill;
    }
    print_notice_with_code(cache_not_created_notice, cache_directory, error);
    expand_failure fresh_failure;
    if (!expand_template_path(target_directory, directory_template, path_buffer_capacity, &fresh_failure)) {
        fatal_expand_error(directory_template, fresh_failure);
    }
    make_absolute(target_directory);
    return directory_state::to_unpack;
}

// The step "complete the directory", once every file is written and the
// frame has checked out: a fill becomes the cache. True when it has (or
// another start's copy has), so the application runs from the cache in this
// very process; false for a fresh directory, and for a fill that stays the
// run's own and goes at its end, which keep their child.
static bool complete_directory(directory_state state) {
    if (state != directory_state::to_fill) return false;
    // The record goes in last: a fill without it is never used. It names
    // the main DLL (the first entry, unpacked into the fill) for later starts.
    const size_t fill_length = wcslen(target_directory);
    const bool recorded = wcsncmp(main_dll_path, target_directory, fill_length) == 0 &&
                          main_dll_path[fill_length] == L'\\' &&
                          write_cache_record(target_directory, run_settings.content_hash, unpacked_file_count(),
                                             main_dll_path + fill_length + 1);
    const install_result installed =
        recorded ? install_fill(target_directory, cache_directory, run_settings.content_hash)
                 : install_result::not_installed;
    // Runs like a fresh run from the fill, which goes at the end.
    if (installed == install_result::not_installed) return false;
    // Kept before it is named: whatever ends the run from here on leaves
    // the cache in place. The main DLL keeps its name inside it.
    keep_target_directory.store(true);
    wchar_t inside[path_buffer_capacity];
    copy_string_bounded(inside, main_dll_path + wcslen(target_directory), path_buffer_capacity);
    copy_string_bounded(target_directory, cache_directory, path_buffer_capacity);
    copy_string_bounded(main_dll_path, cache_directory, path_buffer_capacity);
    append_string_bounded(main_dll_path, inside, path_buffer_capacity);
    return true;
}

static constexpr DWORD progress_window_settle_ms = 1000;

// A cached run whose target directory is the cache, checked or just
// installed, and marked in use for the life of this process: the
// application runs in this very process. Nothing of the bootstrap's goes
// on beside it: no child, job, window or console handler; the decoder's and
// the check's threads have ended and their memory is freed (but a large
// cache's record, kept for the check of its entries); the stop event is
// closed; the cache's in-use mark stays open. Only the sweep's thread
// goes on, at low priority (from a cache that was complete, only when it
// has something to do): the stale run directories and what no copy uses
// beside the cache (other builds' directories, renamed aside before they
// are removed; a run with a child removes those once the application has
// ended), then for a large cache the check of its entries
// (cache_record_check_pending). Waiting for it before run_code would make
// the application wait (2.3 to 3 s for another build of 10,001 files under
// Wine, measured); so the application starts at once, and once run_code
// returns the process ends when the old builds are gone (not the stale
// run directories, which fresh runs wait for, nor the check),
// which happens once after an update: a command whose every run ends in
// milliseconds would otherwise never get them done. An end of the process
// by the application itself (ExitProcess, a crash, being ended) cuts the
// thread off wherever it is. Returns run_code's result, which wmain
// returns as the process's status, as a child's does.
static int run_in_own_process(int argc, wchar_t** argv, directory_state state) {
    // From a complete cache the sweep's start has handed them over.
    if (state != directory_state::complete) sweep_old_cache_directories(cache_directory);
    // A windowed first start's progress window closes before the
    // application's own can show (a child's start would close it once the
    // application's window was up); its thread is left where it may end
    // with the process. 1 s at most, as at the end of a run.
    if (windowed_run != nullptr) windowed_run->settle(progress_window_settle_ms);
    end_run_if_stop_requested();
    publish_application_environment(argc > 0 ? argv[0] : nullptr);
    const run_code_function run_code = load_main_dll(main_dll_path, target_directory);
    // An event that came before the hand-over ends the run as interrupted;
    // the cache stays.
    if (!hand_console_events_to_application()) end_run_after_stop(nullptr);
    close_stop_requests();
    // Nothing of the bootstrap's can fail from here on.
    set_fatal_end_hook(nullptr);
    const int status = run_code(argc, argv, main_dll_path);
    // The application has returned: its output is complete, and what the
    // sweep removes (once after an update) goes before the process ends.
    // An application that ends its process itself, or is ended, cuts it
    // off instead, and a later start takes it up.
    finish_old_build_removal();
    return status;
}

// The step "after the run", once a child has ended. A fresh run lets the
// stale sweep finish (unless a stop comes): a fresh start has always spent
// that time, now beside its unpacking and its application. A cached run
// that ran from a fill of its own cuts the sweep off instead, so a cached
// start costs no more with stale directories about (the next start goes on
// with them), and removes what no copy uses beside its cache directory
// (other builds' directories, directories moved aside, fills that killed
// starts left), which costs the start nothing now.
static void after_the_run(directory_state state) {
    if (state == directory_state::to_unpack) finish_stale_sweep(stop_event());
    if (state != directory_state::to_unpack) remove_old_cache_directories(cache_directory);
}

// The folder fresh runs unpack in (the directory template's, up to and with
// its last backslash), which every start sweeps, whatever its own mode. The
// backslash stays: a temporary directory at a drive's root expands to "C:"
// (placeholders lose their trailing backslashes), and "C:" alone names the
// drive's current directory.
// A start that runs the application in its own process from a complete
// cache hands the cache's old builds over with it (see
// start_sweep_beside_application), also without a folder to sweep.
static void start_sweep_of_fresh_run_folder(const wchar_t* directory_template, directory_state state) {
    wchar_t folder_template[path_buffer_capacity];
    copy_string_bounded(folder_template, directory_template, path_buffer_capacity);
    wchar_t* const last_backslash = wcsrchr(folder_template, L'\\');
    wchar_t folder[path_buffer_capacity];
    folder[0] = L'\0';
    if (last_backslash != nullptr) {
        last_backslash[1] = L'\0';
        if (expand_template_path(folder, folder_template, path_buffer_capacity)) {
            make_absolute(folder);
        } else {
            folder[0] = L'\0';
        }
    }
    if (state == directory_state::complete) {
        start_sweep_beside_application(folder, cache_directory);
    } else if (folder[0] != L'\0') {
        start_stale_sweep(folder);
    }
}

static void start_child_with_environment(int argc, wchar_t** argv) {
    // A stop that came while the parent prepared: no child.
    end_run_if_stop_requested();
    publish_child_environment(argc > 0 ? argv[0] : nullptr);
    start_child();
}

// A parent-mode run, fresh or cached: one order of steps, whose mode
// decides what preparing and completing the directory and what comes after
// the run mean. A run with a child ends the process with the run's status;
// a cached run with a usable cache returns run_code's result.
static int run_parent(int argc, wchar_t** argv, const unsigned char* attached_data, uint64_t attached_data_size,
                      const wchar_t* directory_template) {
    prepare_parent_endings(directory_template);
    prepare_parent_environment();
    const directory_state state = prepare_directory(attached_data, attached_data_size, directory_template);
    // The directory's name is known and in the environment: the child
    // starts now, beside the sweep and the unpacking, and waits for the
    // directory.
    if (state == directory_state::to_unpack) start_child_with_environment(argc, argv);
    start_sweep_of_fresh_run_folder(directory_template, state);
    bool in_own_process = state == directory_state::complete;
    if (state != directory_state::complete) {
        if (windowed_run != nullptr) windowed_run->unpacking_started(reader_content_size());
        // The entry loop creates the target directory and sets
        // unpacking_started.
        unpack_entries(unpack_mode::parent, target_directory, main_dll_path, stop_requested, unpacking_started);
        // A stop during unpacking: the application never starts.
        end_run_if_stop_requested();
        // Decode the frame to its end before anything runs, so a damaged
        // payload (content checksum) never reaches the application.
        reader_finish_frame();
        reader_teardown();
        in_own_process = complete_directory(state);
    }
    if (in_own_process) return run_in_own_process(argc, argv, state);
    if (state == directory_state::to_fill) start_child_with_environment(argc, argv);
    // A progress window stays until the application's window is up.
    if (windowed_run != nullptr) windowed_run->unpacking_ended(running_child());
    const DWORD status = release_child_and_wait();
    after_the_run(state);
    end_run(status);
}

int run_bootstrap(int argc, wchar_t** argv, const unsigned char* attached_data, uint64_t attached_data_size) {
    return run_bootstrap_with_directory_template(argc, argv, attached_data, attached_data_size,
                                                 target_directory_template);
}

int run_bootstrap_with_directory_template(int argc, wchar_t** argv, const unsigned char* attached_data,
                                      uint64_t attached_data_size, const wchar_t* directory_template) {
    // An empty string (not null) takes the current directory out of the DLL
    // search order of this process.
    SetDllDirectoryW(L"");
    take_run_settings(attached_data, attached_data_size);
    bool names_claimed_parent = false;
    const bool started_as_child = take_child_marker(&names_claimed_parent);
    const bool dll_mode = parent_runs_same_executable();
    if (started_as_child && !(dll_mode && names_claimed_parent)) {
        fatal_error(unconfirmed_parent_message);
    }
    if (dll_mode) {
        // Meant for this child alone, like PELORA_ONEFILE_CHILD. A process
        // of the application's that runs this executable again has none and
        // expands the template as its parent did.
        wchar_t* const given = started_as_child ? get_environment_variable(target_directory_variable) : nullptr;
        unset_environment_variable(target_directory_variable);
        if (given != nullptr) {
            copy_string_bounded(target_directory, given, path_buffer_capacity);
            free(given);
            make_target_directory_absolute();
            open_reader(attached_data, attached_data_size, unpack_mode::dll);
        } else {
            const wchar_t* const child_template = run_settings.cached ? cache_directory_template : directory_template;
            locate_target_directory_and_open_reader(attached_data, attached_data_size, child_template,
                                                    unpack_mode::dll);
        }
        // Nothing of the entries or the target directory before the parent
        // has written and checked all of it: what is wrong with them is the
        // parent's to report, once.
        wait_for_unpacked_signal(confirmed_parent, started_as_child);
        // Until the signal a console event ends this process as an
        // interrupted one (the handler registered at load), never with the
        // status 0 of the system's default handler: the parent ends the run
        // with 0xC000013A then, and reads this status if it ended first.
        release_console_handler_in_child();
        unpack_entries(unpack_mode::dll, target_directory, main_dll_path, stop_requested, unpacking_started);
        return run_main_dll(argc, argv);
    }

    return run_parent(argc, argv, attached_data, attached_data_size, directory_template);
}
