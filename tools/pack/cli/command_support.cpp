/*
 * Turns parsed options into checked inputs and holds the guards that run before an output is
 * written. read_packing_inputs builds the job, inputs_of reduces its entries to the paths being
 * read, and refuse_output_among_inputs compares those with the output. check_whole_block serves
 * the other route, where a finished block is taken as it is. The checks fail by throwing
 * pack_error, so a caller that gets past them needs no status to test.
 */
#include "cli/command_support.h"

#include <CLI/CLI.hpp>
#include <thread>

#include "base/console.h"
#include "base/file_io.h"
#include "base/pack_error.h"
#include "block/block_reader.h"
#include "block/import_warnings.h"
#include "block/run_settings.h"

namespace fs = std::filesystem;

void print_error(const std::string& message) { print_stderr("onefile-pack: error: " + message + "\n"); }

int default_thread_count() {
    // hardware_concurrency may return 0 when the count is unknown; one worker is used then.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

// CLI11 keeps references to these fields and writes them during the parse, so options must outlive
// it.
void declare_run_mode_options(CLI::App& app, packing_options& options) {
    app.add_flag("--cached", options.cached,
                 "Cached mode: the application is unpacked once into a cache directory of the user, and later "
                 "starts run it from there without unpacking anything. Each start first checks that the "
                 "directory is complete and the user's alone, and fills a new one when it is not. Nothing "
                 "is deleted at the end. Trades disk space (the unpacked application, per build) for start "
                 "time. Without it, every run unpacks into a fresh directory that it deletes at the end.");
    app.add_option("--target-directory", options.target_directory,
                   "With --cached: where the cache directories go, as a template (default: "
                   "{CACHE_DIR}\\onefile\\NAME, NAME being the main DLL's file name without its extension). "
                   "Placeholders: {CACHE_DIR} (the user's local application data), {HOME}, {TEMP}, {PROGRAM}, "
                   "{PROGRAM_BASE}, {PROGRAM_DIR}, each standing for a whole path and so only as the "
                   "template's first part; without one it starts with a drive (C:\\) or a share "
                   "(\\\\server\\share). No device names, no names that end in a dot or space. \"/\" separates "
                   "like \"\\\". A build runs from the expanded template, \"\\\" and 32 hexadecimal digits of "
                   "its content hash.")
        ->type_name("TEMPLATE");
}

packing_job read_packing_inputs(const packing_options& options) {
    // The steps below add to one list instead of throwing at the first problem, so a bad --add and
    // a bad cache template can be reported in the same run.
    problem_list problems;
    packing_job job;
    job.entries = gather_inputs(options.main_dll, options.adds, problems);
    job.settings = options.settings;
    // Must follow the copy of the settings above, which would overwrite it. The flag is negative
    // and the setting positive, hence the negation.
    job.settings.checksum = !options.no_checksum;
    job.settings.run = make_run_settings(options.cached, options.target_directory, options.main_dll, problems);
    if (job.settings.run.cached) {
        // Needs both the gathered entries and the settled run mode, so it comes after them; a job
        // in fresh mode skips it.
        if (const std::optional<std::string> clash = check_cached_entries(job.entries)) problems.add(*clash);
    }
    // Stops here before the import warnings, so they are not printed for inputs that are refused
    // anyway.
    problems.throw_if_any();
    // Imports the run would not find: the block is written all the same.
    for (const std::string& warning : unresolved_import_warnings(job.entries)) {
        print_stderr("onefile-pack: warning: " + warning + "\n");
    }
    return job;
}

std::vector<read_file_input> inputs_of(const std::vector<pack_entry>& entries) {
    std::vector<read_file_input> inputs;
    for (const pack_entry& entry : entries) inputs.push_back({entry.source, entry.source_text});
    return inputs;
}

void refuse_output_among_inputs(const fs::path& output, const std::vector<read_file_input>& inputs,
                                const std::string& output_noun) {
    std::error_code error;
    // An output that does not exist yet cannot be one of the inputs.
    if (!fs::exists(output, error)) return;
    for (const read_file_input& input : inputs) {
        // Compares the files themselves, not the spelling of their paths: "lib\..\app.dll" and
        // "app.dll" match, and so does a link to the same file.
        if (fs::equivalent(output, input.path, error)) {
            throw pack_error(input.text + ": is also the output; write " + output_noun + " elsewhere");
        }
    }
}

uint64_t check_whole_block(const fs::path& path, const std::string& text, const std::string& command) {
    progress_meter progress("checking", 0, false);
    const block_report report = read_block(path, progress);
    if (report.problem) throw pack_error(text + ": not a valid block: " + *report.problem);
    std::error_code error;
    const uint64_t file_size = fs::file_size(path, error);
    // A valid block is not enough: read_block also finds one inside an executable, at an offset
    // other than 0. A block of 900 bytes at offset 0 in a file of 1000 is refused too, for the 100
    // bytes after it.
    if (error || report.offset != 0 || report.block_size != file_size) {
        const std::string where = report.offset != 0
                                      ? "it holds a block at offset " + std::to_string(report.offset)
                                            + ", as an executable does"
                                      : "its size is not its block's";
        throw pack_error(text + ": is not a block file (" + where + "); " + command + " takes the file that pack wrote");
    }
    return file_size;
}
