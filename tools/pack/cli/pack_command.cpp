// onefile-pack pack: an attached data block from a main DLL and other files.

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "base/console.h"
#include "base/file_io.h"
#include "base/output_file.h"
#include "block/block_writer.h"
#include "cli/command_support.h"
#include "cli/commands.h"
#include "payload/block_format.h"

namespace {

struct pack_options {
    // Filled by the options that make a block and handed whole to read_packing_inputs; the output
    // path stays outside because that function does not look at it.
    packing_options packing;
    std::string output;
};

void run_pack(const pack_options& options) {
    // Throws with the problems it found before the output path is even converted, so bad inputs
    // leave an existing block alone.
    const packing_job job = read_packing_inputs(options.packing);
    const std::filesystem::path output = path_from_utf8(options.output);
    // The entries include the files found below an added directory. With --add lib and the output
    // lib\app.block, the first run finds no such file and passes; a second run gathers the block
    // itself as an input and is refused here.
    refuse_output_among_inputs(output, inputs_of(job.entries), "the block");

    const bool terminal = stderr_is_terminal();
    // Declared outside the braces because the line printed after them needs it. The braces end the
    // meter and the output file before that line is written.
    pack_summary summary;
    {
        // The total is the size of the entry list, known before any of it is written.
        progress_meter progress("packing", entry_list_size(job.entries), terminal);
        output_file out(output);
        summary = write_block(job.entries, job.settings, out, progress);
        // Reached only when write_block returned; if it throws, the block is not committed.
        out.commit();
    }
    if (terminal) {
        print_stderr(options.output + ": " + std::to_string(summary.entry_count) + " entries, "
                     + human_size(summary.data_size) + " in " + human_size(summary.block_size) + "\n");
    }
}

}  // namespace

declared_command declare_pack_command(CLI::App& app) {
    // Shared for the same reason as in the other commands: the parse and the run both happen after
    // this function has returned.
    const auto options = std::make_shared<pack_options>();
    packing_options& packing = options->packing;
    // Has to be set before --threads is declared, since capture_default_str takes the value the
    // field holds at that moment for the help.
    packing.settings.threads = default_thread_count();
    CLI::App* const pack_app = app.add_subcommand("pack", "Write an attached data block from a main DLL and other files.");
    pack_app->add_option("--main", packing.main_dll,
                         "The application's main DLL: a 64-bit (x86-64, PE32+) DLL that exports run_code. It is "
                         "the first entry, stored under its file name.")
        ->required()
        ->type_name("FILE");
    // allow_extra_args(false) makes each --add take one value. Otherwise a list option goes on
    // collecting, and "--add a b" would take b as a second input instead of failing as a stray
    // argument.
    pack_app->add_option("--add", packing.adds,
                         "A file, stored as NAME (default: its file name), or a directory, stored with all its "
                         "files below NAME (default: the directory's own name, so --add lib stores lib\\..., as "
                         "tar and zip do; NAME \".\" stores its contents at the top). Repeatable. \"/\" in "
                         "NAME separates like \"\\\". The argument splits at its last \"=\", so a PATH that "
                         "contains \"=\" needs a trailing \"=\" (an empty NAME: the default); for any other "
                         "PATH an empty NAME is refused.")
        ->type_name("PATH[=NAME]")
        ->allow_extra_args(false);
    pack_app->add_option("-o,--output", options->output, "The block file to write.")->required()->type_name("BLOCK");
    // The default comes from pack_settings, while the help names 19 in its prose, so a change of
    // one needs a change of the other.
    pack_app
        ->add_option("--level", packing.settings.level,
                     "Zstandard compression level. The default, 19, gives nearly the smallest blocks at a few "
                     "MB/s per worker; 20 to 22 save about 0.05% more and take longer, lower levels are faster "
                     "and larger (9: about 18% larger).")
        ->check(CLI::Range(1, 22))
        ->type_name("N")
        ->capture_default_str();
    pack_app
        ->add_option("--threads", packing.settings.threads,
                     "Compression workers (default: the number of cores). The block is the same for any "
                     "number; memory grows with it.")
        ->check(CLI::Range(1, 256))
        ->type_name("N")
        ->capture_default_str();
    // Kept apart from packing.settings; read_packing_inputs turns it into settings.checksum.
    pack_app->add_flag("--no-checksum", packing.no_checksum,
                       "Leave out the frame's content checksum, which the bootstrap verifies when present.");
    // Bound to the same packing object as the options above, so the run mode reaches
    // read_packing_inputs together with the inputs it is checked against.
    declare_run_mode_options(*pack_app, packing);
    // The length limit is taken from the constant, but the rules on components, characters and
    // device names are prose and have to be kept in step with check_entry_name by hand.
    pack_app->footer(
        "The entries after the main DLL are sorted by name (by UTF-16 code units), so the same inputs give "
        "the same block whatever their order. The entry list is one Zstandard frame whose window is the "
        "smallest that holds it, at most 128 MiB; the decoder's memory follows the window.\n\n"
        "Names must be relative paths of at most " + std::to_string(max_entry_name_units)
        + " UTF-16 units that Windows can create: no drive, no "
        "\":\", no empty, \".\" or \"..\" component, no component ending in a dot or space, no reserved device "
        "name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension), no character Windows forbids in file "
        "names, no two names that differ only in letter case, and no file name that another name needs as a "
        "directory. The bootstrap checks every name by the same rules before it uses it.\n\n"
        "Every problem is reported before anything is written, and the block appears only when complete. "
        "Progress shows on a terminal; otherwise pack prints nothing when it succeeds.");
    // Runs only if the parser chose this subcommand, by which time the options hold the user's
    // values.
    return {pack_app, [options] { run_pack(*options); }};
}
