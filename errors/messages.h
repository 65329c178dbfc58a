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
