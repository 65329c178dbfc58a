// onefile-pack embed: a C source that links a block into the bootstrap.

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "base/file_io.h"
#include "base/output_file.h"
#include "base/pack_error.h"
#include "block/embed_source.h"
#include "cli/command_support.h"
#include "cli/commands.h"

namespace fs = std::filesystem;

namespace {

struct embed_options {
    std::string block;
    std::string output;
    // Must be one of the names the --format check accepts; the help shows it as the default.
    std::string format = "incbin";
    bool no_verify = false;
};

// The block's size: checked to be one whole block, or, with --no-verify,
// taken as it is (the executable's own check reports what is wrong).
uint64_t embedded_size(const embed_options& options, const fs::path& block_path) {
    // The path is for opening the file; options.block goes along so that messages show it as the
    // user typed it.
    if (!options.no_verify) return check_whole_block(block_path, options.block, "embed");
    // With an error_code the failure can be reported as a pack_error that names the file, where
    // the other overload would throw a filesystem_error.
    std::error_code error;
    const uint64_t file_size = fs::file_size(block_path, error);
    if (error) throw pack_error(options.block + ": cannot read: " + error.message());
    return file_size;
}

void run_embed(const embed_options& options) {
    // The parser has already limited the text to "incbin" or "array", so whatever is not "array"
    // is incbin. A new format has to be added both here and in the IsMember list.
    const embed_format format = options.format == "array" ? embed_format::array : embed_format::incbin;
    const fs::path block_path = path_from_utf8(options.block);
    // Comes before output_file is constructed, so a block that is refused throws while the output
    // is still untouched.
    const uint64_t block_size = embedded_size(options, block_path);
    output_file out(path_from_utf8(options.output));
    write_embed_source(format, block_path, block_size, out);
    // Last on purpose: an exception from write_embed_source skips it, and an incomplete source is
    // never committed.
    out.commit();
}

}  // namespace

declared_command declare_embed_command(CLI::App& app) {
    // Shared because the options outlive this function: the parser fills them through references
    // after it has returned, and run_embed reads them later still.
    const auto options = std::make_shared<embed_options>();
    CLI::App* const embed_app =
        app.add_subcommand("embed", "Write a C source that holds a block as the bootstrap's attached data.");
    embed_app->add_option("BLOCK", options->block, "A block written by pack.")->required();
    embed_app->add_option("-o,--output", options->output, "The C source to write.")->required()->type_name("SOURCE");
    embed_app
        ->add_option("--format", options->format,
                     "incbin: GNU asm .incbin of the block by its absolute path, for GCC and Clang; compiles in "
                     "the same short time at any size, and the block must stay where it is until then. array: "
                     "the bytes as 64-bit hex words, for any C compiler (MSVC); slow to compile when large.")
        ->check(CLI::IsMember({"incbin", "array"}))
        ->type_name("FORMAT")
        ->capture_default_str();
    // Changes only where the size comes from. With the flag, an executable or a damaged file
    // passes, as nothing but its length is read before the source is written.
    embed_app->add_flag("--no-verify", options->no_verify,
                        "Embed the file as it is, without decoding it first (for blocks made by other tools, or "
                        "to test how an executable reports a damaged payload).");
    embed_app->footer(
        "The source is C (C++ compiles it too) and defines two symbols with C linkage, which the bootstrap "
        "declares as\n"
        "  extern const unsigned char onefile_attached_data[];         (the block, 8-byte aligned)\n"
        "  extern const unsigned long long onefile_attached_data_size; (its length)\n"
        "Unless --no-verify is given, the block is verified before the source is written.");
    // The lambda copies the pointer and so keeps the options alive as long as the returned
    // command; a capture by reference would dangle once this function returns.
    return {embed_app, [options] { run_embed(*options); }};
}
