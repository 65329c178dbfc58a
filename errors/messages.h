// Every text the bootstrap shows its user, written once: the message of
// each fatal error (errors/fatal.h prints them; the ones that name a path or
// a template are formats in fatal.cpp). Tests and users match these texts,
// so they change only on purpose.
#pragma once

// The attached data: none found, or not what this bootstrap can decode.
constexpr char missing_attached_data_message[] = "Error, couldn't find attached data header.";
constexpr char bad_attached_data_message[] = "Error, couldn't decode attached data.";
constexpr char out_of_memory_message[] = "Error, couldn't allocate memory.";

// Unpacking (with the system's error code).
constexpr char create_target_directory_message[] = "Error, couldn't create target directory";
constexpr char unpack_file_message[] = "Error, couldn't unpack file to target path.";

// The parent and its child.
constexpr char console_handler_message[] = "Error, failed to register signal handler.";
constexpr char launch_child_message[] = "Error, couldn't launch child";
constexpr char wait_for_child_message[] = "Error, couldn't wait for child";
constexpr char unconfirmed_parent_message[] = "Error, couldn't confirm the parent process of this child process.";

// The application's main DLL.
constexpr char load_main_dll_message[] = "Error, load DLL.";
constexpr char missing_entry_point_message[] = "Error, DLL entry point not found.";

// A cached run that cannot use or make its cache runs from a fill of its
// own, deleted at its end, and says why in one line on standard error (see
// errors/notice.h): the path in question, and what the user can do.
constexpr char cache_is_link_notice[] = "onefile: cache not used: %ls is a link; remove it to cache again.";
constexpr char cache_of_another_user_notice[] =
    "onefile: cache not used: %ls belongs to another user; remove it to cache again.";
constexpr char cache_not_moved_aside_notice[] =
    "onefile: cache not used: %ls couldn't be moved aside ([Error %ld] %s); remove it to cache again.";
constexpr char cache_lock_not_opened_notice[] =
    "onefile: cache not used: %ls couldn't be opened ([Error %ld] %s); remove it to cache again.";
constexpr char cache_not_created_notice[] =
    "onefile: cache not used: %ls couldn't be created ([Error %ld] %s); make its folder writable to cache again.";
constexpr char cache_lock_held_notice[] =
    "onefile: cache not used: another start holds %ls and does not let go; end it to cache again.";

// What follows load_main_dll_message when the load failed (see
// bootstrap/load_failure.h): an import found nowhere ("'NAME', imported by
// 'PATH', " and the text), a DLL of another kind ("'PATH'" and the text),
// and code forbidden in the directory (the text, "'DIRECTORY'" and the way
// out).
constexpr wchar_t missing_import_detail[] =
    L"is neither beside it nor in the system directory: pack it with the application (--add), or link the DLL "
    L"without it (-static)";
constexpr wchar_t not_a_64_bit_dll_detail[] = L"is not a 64-bit Windows DLL";
constexpr wchar_t forbidden_code_detail[] = L"A policy or an antivirus forbids running code from";
constexpr wchar_t forbidden_code_way_out[] =
    L"pack the application with a target directory beside the program ({PROGRAM_DIR}) or in cached mode under "
    L"{CACHE_DIR}";
