// The files a block will hold, gathered from --main and --add and checked
// before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pack_error.h"

struct pack_entry {
    std::filesystem::path source;  // the file whose bytes are stored
    std::string source_text;       // the same path as UTF-8, for messages
    std::u16string name;           // stored name
    std::string name_text;         // stored name as UTF-8
    uint64_t size = 0;
};

struct add_argument {
    std::string path;
    std::string name;         // empty: the default name
    bool empty_name = false;  // "PATH=" for a PATH without "=": a name that was meant but is missing
};

// Splits "PATH[=NAME]" at its last "=", so a path may contain "=" when a
// name follows. An empty NAME asks for the default name only where it is
// needed, behind a PATH that contains "=" itself; anywhere else it is a
// mistake of the caller (a variable that came out empty) and is refused.
add_argument parse_add_argument(const std::string& argument);

// Gathers and checks every input: existence, readability, the main DLL's
// image, every name, and names that would collide on Windows (the same name
// twice, names that differ only in letter case, a file where another name
// needs a directory). Adds every problem to problems instead of stopping at
// the first, and then returns no entries; otherwise the main DLL, then the
// rest sorted by name.
std::vector<pack_entry> gather_inputs(const std::string& main_dll, const std::vector<std::string>& adds,
                                      problem_list& problems);
