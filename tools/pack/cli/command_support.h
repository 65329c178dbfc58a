// What the commands share: the error line, the default number of workers,
// the options and the reading of a block's inputs (pack, and build from
// --main), the check that the output is none of the inputs, and the check
// that a file is one whole block (embed, and build from --block).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "block/block_writer.h"
#include "block/inputs.h"

namespace CLI {
class App;
}

// "onefile-pack: error: MESSAGE" on standard error.
void print_error(const std::string& message);

// The number of cores, the default of --threads.
int default_thread_count();

// The options of pack and build (from --main) that make a block.
struct packing_options {
    std::string main_dll;
    std::vector<std::string> adds;
    pack_settings settings;  // level and threads as given; checksum and run mode from the flags below
    bool no_checksum = false;
    bool cached = false;
    std::string target_directory;
};

// Declares --cached and --target-directory on a command.
void declare_run_mode_options(CLI::App& app, packing_options& options);

// Everything a block is written from, checked.
struct packing_job {
    std::vector<pack_entry> entries;  // the main DLL, then the rest sorted by name
    pack_settings settings;
};

// Gathers and checks every input, the run mode and the entries' names in
// it; throws pack_error with every problem found. Warns, one line on
// standard error each, of the imports a run would not find
// (block/import_warnings.h).
packing_job read_packing_inputs(const packing_options& options);

// A file the command reads while it writes its output, and the path as the
// user gave it.
struct read_file_input {
    std::filesystem::path path;
    std::string text;
};
std::vector<read_file_input> inputs_of(const std::vector<pack_entry>& entries);

// Throws pack_error when the output is one of the inputs, which would be
// replaced while it is read; output_noun names what to write elsewhere
// ("the block", "the executable").
void refuse_output_among_inputs(const std::filesystem::path& output, const std::vector<read_file_input>& inputs,
                                const std::string& output_noun);

// Checks that the file holds one valid block and nothing else, as pack
// writes it, for the command (embed, build) that takes it as it is; returns
// its size, or throws pack_error.
uint64_t check_whole_block(const std::filesystem::path& path, const std::string& text, const std::string& command);
