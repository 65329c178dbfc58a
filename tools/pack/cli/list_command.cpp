// onefile-pack list: the entries and totals of a block, or of the block
// inside a built executable, verified to the end.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/file_io.h"
#include "base/pack_error.h"
#include "block/block_reader.h"
#include "block/run_settings.h"
#include "cli/commands.h"
#include "payload/block_format.h"
#include "pe/bootstrap_image.h"
#include "pe/pe_format.h"

namespace fs = std::filesystem;

namespace {

struct list_options {
    std::string file;
};

// subsystem: the PE header's, for a block inside an executable.
std::string listing(const block_report& report, std::optional<uint16_t> subsystem) {
    std::string text;
    char line[64];
    for (const listed_entry& entry : report.entries) {
        std::snprintf(line, sizeof line, "%12llu  ", static_cast<unsigned long long>(entry.size));
        text += line + entry.name + "\n";
    }
    text += "entries:    " + std::to_string(report.entries.size()) + "\n";
    text += "bytes:      " + std::to_string(report.data_size) + "\n";
    if (report.checksum_mismatch) {
        // The frame ended before its checksum failed, so its size is known;
        // the trailer was not checked.
        text += "compressed: unknown (damaged)\n";
    } else {
        const double ratio = report.block_size == 0 ? 0.0 : double(report.data_size) / double(report.block_size);
        const double percent = report.data_size == 0 ? 0.0 : 100.0 * double(report.block_size) / double(report.data_size);
        text += "compressed: " + std::to_string(report.block_size) + "\n";
        std::snprintf(line, sizeof line, "ratio:      %.2f (%.1f%% of the bytes)\n", ratio, percent);
        text += line;
    }
    text += "offset:     " + std::to_string(report.offset) + "\n";
    if (subsystem == subsystem_windows_gui) text += "program:    windowed\n";
    if (subsystem == subsystem_windows_console) text += "program:    console\n";
    text += "window:     " + std::to_string(report.window_size) + "\n";
    text += std::string("checksum:   ")
            + (report.checksum_mismatch ? "MISMATCH" : report.checksum_verified ? "verified" : "none") + "\n";
    // Only blocks with run settings: one without them runs in fresh mode
    // and lists as it always has.
    if (report.cached) {
        text += "mode:       cached\n";
        text += "directory:  " + report.cache_template + "\\"
                + hex_text(report.content_hash.data(), cache_name_hash_bytes) + "\n";
        text += "hash:       " + hex_text(report.content_hash.data(), report.content_hash.size())
                + (report.content_hash_verified ? " (verified)" : " (not checked: damaged)") + "\n";
    }
    return text;
}

void run_list(const list_options& options) {
    const std::string& file = options.file;
    const fs::path path = path_from_utf8(file);
    std::error_code error;
    const uint64_t file_size = fs::file_size(path, error);
    progress_meter progress("reading", error ? 0 : file_size, stderr_is_terminal());
    const block_report report = read_block(path, progress);
    progress.finish();
    const std::string damaged = file + ": damaged block at offset " + std::to_string(report.offset) + ": ";
    if (report.problem && !report.checksum_mismatch) {
        throw pack_error(report.found ? damaged + *report.problem : file + ": " + *report.problem);
    }
    // A frame whose checksum fails decoded to its end: its entries are
    // listed, and then it is reported as damaged.
    // An executable says what kind of program it is; a block file (the
    // block at offset 0) has no such header.
    const std::optional<uint16_t> subsystem = report.offset != 0 ? executable_subsystem(path) : std::nullopt;
    print_stdout(listing(report, subsystem));
    if (report.checksum_mismatch) throw pack_error(damaged + *report.problem);
}

}  // namespace

declared_command declare_list_command(CLI::App& app) {
    const auto options = std::make_shared<list_options>();
    CLI::App* const list_app =
        app.add_subcommand("list", "List and verify a block, or the block inside a built executable.");
    list_app->add_option("FILE", options->file, "A block or an executable.")->required();
    list_app->footer(
        "Prints each entry's size and name (main DLL first), then the totals: entries, bytes (of the "
        "entries), compressed (the block's size), ratio, offset (of the block in FILE), window (bytes the "
        "decoder needs) and checksum (verified, none, or MISMATCH); an executable adds program (console, or "
        "windowed for one built with --windowed). A block packed with --cached adds mode "
        "(cached), directory (the cache directory's template and the name the hash gives it) and hash (the "
        "content hash, checked against the decoded entry list); a block without these lines runs in fresh "
        "mode. The whole frame is decoded to its end. Exits with 1 when the block is damaged.");
    return {list_app, [options] { run_list(*options); }};
}
