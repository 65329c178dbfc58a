// onefile-pack: the command line. Exit status 0 on success, 1 when an input
// or a block is wrong (with one message per problem on standard error), 2
// when the command line itself is.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

#include "block_reader.h"
#include "block_writer.h"
#include "build_command.h"
#include "console.h"
#include "embed.h"
#include "file_io.h"
#include "inputs.h"
#include "output_file.h"
#include "payload/block_format.h"
#include "utf.h"

namespace fs = std::filesystem;

namespace {

constexpr int exit_failure = 1;
// run() folds the parser's various nonzero codes into this one, so a script can tell a wrong
// command line from a wrong input.
constexpr int exit_usage = 2;

// Adds the program's prefix and the line end, so callers pass the bare message without either.
void print_error(const std::string& message) { print_stderr("onefile-pack: error: " + message + "\n"); }

// Each command: its options as the parser fills them in, a function that
// declares it on the command line, and one that runs it.
struct pack_command {
    std::string main_dll;
    // The raw PATH[=NAME] arguments, one for each --add; run_pack hands them to gather_inputs
    // unsplit.
    std::vector<std::string> adds;
    std::string output;
    // The parser writes only the level and the thread count in here. The checksum and run settings
    // are filled in by run_pack, on its own copy.
    pack_settings settings;
    // Held in the negative because a flag can only turn something on; run_pack inverts it into
    // settings.checksum.
    bool no_checksum = false;
    bool cached = false;
    std::string target_directory;
};

struct embed_command {
    std::string block;
    std::string output;
    // The default must be one of the names that declare_embed's check accepts, and the help shows
    // it as it stands when the option is declared.
    std::string format = "incbin";
    bool no_verify = false;
};

struct list_command {
    std::string file;
};

int default_threads() {
    // The library returns 0 when it cannot tell the number of cores; one worker is the fallback,
    // as --threads accepts nothing below 1.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

// The output must not replace one of the inputs while they are read.
bool output_is_an_input(const fs::path& output, const std::vector<pack_entry>& entries) {
    // The error code selects the overloads that do not throw. An output that does not exist yet
    // cannot be an input, so a first run ends the check here.
    std::error_code error;
    if (!fs::exists(output, error)) return false;
    for (const pack_entry& entry : entries) {
        // Compares the files themselves rather than the spelling of their paths, so an input
        // reached by a relative path or a hard link is caught too.
        if (fs::equivalent(output, entry.source, error)) {
            print_error(entry.source_text + ": is also the output; write the block elsewhere");
            return true;
        }
    }
    return false;
}

// Collects the problems of the inputs and of the run settings in one list and reports them all
// before giving up, so the user can mend them in one go. The output is not touched until that list
// is empty.
int run_pack(const pack_command& command) {
    pack_inputs inputs = gather_inputs(command.main_dll, command.adds);
    // A copy, since the command is const; the level and thread count from the parser carry over
    // and the rest is set below.
    pack_settings settings = command.settings;
    settings.checksum = !command.no_checksum;
    settings.run = make_run_settings(command.cached, command.target_directory, command.main_dll, inputs.errors);
    // This rule applies to cached mode only; a clash joins the other errors instead of ending the
    // run at once.
    if (settings.run.cached) {
        if (const std::optional<std::string> clash = check_cached_entries(inputs.entries)) inputs.errors.push_back(*clash);
    }
    for (const std::string& error : inputs.errors) print_error(error);
    if (!inputs.errors.empty()) return exit_failure;
    const fs::path output = path_from_utf8(command.output);
    // Must come before output_file is constructed, and after the error check, so that the entries
    // compared are ones that were gathered without a problem.
    if (output_is_an_input(output, inputs.entries)) return exit_failure;

    const bool terminal = stderr_is_terminal();
    // Declared outside the block below, which ends the meter and the output file before the
    // summary line is printed.
    pack_summary summary;
    {
        progress_meter progress("packing", entry_list_size(inputs.entries), terminal);
        output_file out(output);
        summary = write_block(inputs.entries, settings, out, progress);
        // Reached only when write_block has returned. If it throws, the commit is skipped and
        // run() prints the message.
        out.commit();
    }
    if (terminal) {
        print_stderr(command.output + ": " + std::to_string(summary.entry_count) + " entries, "
                     + human_size(summary.data_size) + " in " + human_size(summary.block_size) + "\n");
    }
    return 0;
}

// With --no-verify the file's bytes are taken unread and only its size is needed; otherwise the
// whole block is decoded first and must fill the file exactly.
int run_embed(const embed_command& command) {
    // Everything but "array" counts as incbin, which holds because the parser has already refused
    // other names.
    const embed_format format = command.format == "array" ? embed_format::array : embed_format::incbin;
    const fs::path block_path = path_from_utf8(command.block);
    if (command.no_verify) {
        // Taken as it is: the executable's own check reports what is wrong.
        std::error_code error;
        // Without a block report, the file system is the only source of the length that goes into
        // the C source.
        const uint64_t file_size = fs::file_size(block_path, error);
        if (error) {
            print_error(command.block + ": cannot read: " + error.message());
            return exit_failure;
        }
        output_file out(path_from_utf8(command.output));
        write_embed_source(format, block_path, file_size, out);
        out.commit();
        return 0;
    }
    // read_block needs a meter to report to. This one has no total, and false stands where the
    // other commands pass whether standard error is a terminal.
    progress_meter progress("checking", 0, false);
    const block_report report = read_block(block_path, progress);
    std::error_code error;
    // On failure the size comes back as the largest 64-bit value, which no real block has, so the
    // comparison below turns the file down without a test of its own.
    const uint64_t file_size = fs::file_size(block_path, error);
    // A checksum mismatch counts here as well: list can still show such a block, but embed refuses
    // it.
    if (report.problem) {
        print_error(command.block + ": not a valid block: " + *report.problem);
        return exit_failure;
    }
    // read_block also finds a block inside an executable. With a block at offset 200000 of a
    // 5000000-byte file, embedding the file would take in the program around it, so only a block
    // that starts at 0 and ends with the file passes.
    if (report.offset != 0 || report.block_size != file_size) {
        print_error(command.block + ": holds a block at offset " + std::to_string(report.offset)
                    + " but is not one; embed takes the file that pack wrote");
        return exit_failure;
    }
    output_file out(path_from_utf8(command.output));
    write_embed_source(format, block_path, report.block_size, out);
    out.commit();
    return 0;
}

// Builds the whole report as text and prints it in one go. A block whose only fault is its
// checksum is still listed, but ends with an error and status 1.
int run_list(const list_command& command) {
    const std::string& file = command.file;
    const fs::path path = path_from_utf8(file);
    std::error_code error;
    const uint64_t file_size = fs::file_size(path, error);
    // A size that cannot be read is no error at this point; it only leaves the meter without a
    // total.
    progress_meter progress("reading", error ? 0 : file_size, stderr_is_terminal());
    const block_report report = read_block(path, progress);
    // Ends the meter before the listing or an error message is printed.
    progress.finish();
    // A mismatch is the one problem that lets the entries be listed, so it is put off to the end
    // of the function. The offset is given only when a block was found at all.
    if (report.problem && !report.checksum_mismatch) {
        if (report.found) {
            print_error(file + ": damaged block at offset " + std::to_string(report.offset) + ": " + *report.problem);
        } else {
            print_error(file + ": " + *report.problem);
        }
        return exit_failure;
    }

    std::string text;
    // Holds formatted numbers only. Entry names can be longer than this, so they are appended to
    // the string directly.
    char line[64];
    for (const listed_entry& entry : report.entries) {
        // Sizes are right-aligned in 12 columns; a longer one widens its line and is not cut. The
        // largest 64-bit number has 20 digits, so with the two spaces it fits the buffer.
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
        // Both divisions are guarded against zero, as the entries may hold no bytes. For 1000000
        // bytes in a block of 250000 the line reads 4.00 (25.0% of the bytes).
        const double ratio = report.block_size == 0 ? 0.0 : double(report.data_size) / double(report.block_size);
        const double percent = report.data_size == 0 ? 0.0 : 100.0 * double(report.block_size) / double(report.data_size);
        text += "compressed: " + std::to_string(report.block_size) + "\n";
        std::snprintf(line, sizeof line, "ratio:      %.2f (%.1f%% of the bytes)\n", ratio, percent);
        text += line;
    }
    text += "offset:     " + std::to_string(report.offset) + "\n";
    text += "window:     " + std::to_string(report.window_size) + "\n";
    // A frame without a checksum is neither mismatched nor verified, and so falls through to
    // "none".
    text += std::string("checksum:   ")
            + (report.checksum_mismatch ? "MISMATCH" : report.checksum_verified ? "verified" : "none") + "\n";
    // Only blocks with run settings: one without them runs in fresh mode
    // and lists as it always has.
    if (report.cached) {
        text += "mode:       cached\n";
        // The directory's name uses only the first cache_name_hash_bytes of the content hash; the
        // line after it shows the hash in full.
        text += "directory:  " + report.cache_template + "\\"
                + hex_text(report.content_hash.data(), cache_name_hash_bytes) + "\n";
        text += "hash:       " + hex_text(report.content_hash.data(), report.content_hash.size())
                + (report.content_hash_verified ? " (verified)" : " (not checked: damaged)") + "\n";
    }
    // Comes before the mismatch message, so that a damaged block's listing still reaches standard
    // output.
    print_stdout(text);
    if (report.checksum_mismatch) {
        // The text is dereferenced without a test, so read_block must set a problem whenever it
        // reports a checksum mismatch.
        print_error(file + ": damaged block at offset " + std::to_string(report.offset) + ": " + *report.problem);
        return exit_failure;
    }
    return 0;
}

#if defined(_WIN32)
// The command line as UTF-8: main's char arguments would be in the ANSI
// code page, which cannot hold every file name.
bool utf8_arguments(std::vector<std::string>* arguments) {
    int count = 0;
    // The array is one allocation that belongs to the caller. LocalFree releases it below, so the
    // loop stops through its flag rather than returning early.
    wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return false;
    bool valid = true;
    for (int i = 0; i < count && valid; ++i) {
        const std::wstring argument(wide[i]);
        // wchar_t is 16 bits wide on Windows, so copying unit by unit loses nothing. The
        // conversion can still fail, as an argument may hold an unpaired surrogate; the arguments
        // before it then stay in the vector, which the caller ignores.
        const std::optional<std::string> text = utf16_to_utf8(std::u16string(argument.begin(), argument.end()));
        if (text) {
            arguments->push_back(*text);
        } else {
            valid = false;
        }
    }
    LocalFree(wide);
    return valid;
}
#endif

// Ties the options to the fields of pack by reference, so pack must outlive the parse. The
// returned subcommand lets run() see whether it was chosen.
CLI::App* declare_pack(CLI::App& app, pack_command& pack) {
    // Must precede the --threads option, which captures the field's value for the help text when
    // it is declared.
    pack.settings.threads = default_threads();
    CLI::App* const pack_app = app.add_subcommand("pack", "Write an attached data block from a main DLL and other files.");
    pack_app->add_option("--main", pack.main_dll,
                         "The application's main DLL: a 64-bit (x86-64, PE32+) DLL that exports run_code. It is "
                         "the first entry, stored under its file name.")
        ->required()
        ->type_name("FILE");
    // A vector option would by default take every plain argument after it; allow_extra_args(false)
    // holds each --add to one value.
    pack_app->add_option("--add", pack.adds,
                         "A file, stored as NAME (default: its file name), or a directory, whose files are stored "
                         "recursively under their paths inside it, below NAME when given. Repeatable. \"/\" in "
                         "NAME separates like \"\\\". The argument splits at its last \"=\", so a PATH that "
                         "contains \"=\" needs a trailing \"=\" (an empty NAME: the default); for any other "
                         "PATH an empty NAME is refused.")
        ->type_name("PATH[=NAME]")
        ->allow_extra_args(false);
    pack_app->add_option("-o,--output", pack.output, "The block file to write.")->required()->type_name("BLOCK");
    pack_app
        ->add_option("--level", pack.settings.level,
                     "Zstandard compression level. The default, 19, gives nearly the smallest blocks at a few "
                     "MB/s per worker; 20 to 22 save about 0.05% more and take longer, lower levels are faster "
                     "and larger (9: about 18% larger).")
        ->check(CLI::Range(1, 22))
        ->type_name("N")
        ->capture_default_str();
    pack_app
        ->add_option("--threads", pack.settings.threads,
                     "Compression workers (default: the number of cores). The block is the same for any "
                     "number; memory grows with it.")
        ->check(CLI::Range(1, 256))
        ->type_name("N")
        ->capture_default_str();
    pack_app->add_flag("--no-checksum", pack.no_checksum,
                       "Leave out the frame's content checksum, which the bootstrap verifies when present.");
    // Fills the two fields that run_pack later passes to make_run_settings.
    declare_run_mode_options(*pack_app, pack.cached, pack.target_directory);
    // The length limit is put together from its constant, so the help follows when the limit
    // changes.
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
    return pack_app;
}

CLI::App* declare_embed(CLI::App& app, embed_command& embed) {
    CLI::App* const embed_app =
        app.add_subcommand("embed", "Write a C source that holds a block as the bootstrap's attached data.");
    embed_app->add_option("BLOCK", embed.block, "A block written by pack.")->required();
    embed_app->add_option("-o,--output", embed.output, "The C source to write.")->required()->type_name("SOURCE");
    // A new format needs its name in this check and a case in run_embed, which would otherwise
    // treat it as incbin.
    embed_app
        ->add_option("--format", embed.format,
                     "incbin: GNU asm .incbin of the block by its absolute path, for GCC and Clang; compiles in "
                     "the same short time at any size, and the block must stay where it is until then. array: "
                     "the bytes as 64-bit hex words, for any C compiler (MSVC); slow to compile when large.")
        ->check(CLI::IsMember({"incbin", "array"}))
        ->type_name("FORMAT")
        ->capture_default_str();
    embed_app->add_flag("--no-verify", embed.no_verify,
                        "Embed the file as it is, without decoding it first (for blocks made by other tools, or "
                        "to test how an executable reports a damaged payload).");
    embed_app->footer(
        "The source is C (C++ compiles it too) and defines two symbols with C linkage, which the bootstrap "
        "declares as\n"
        "  extern const unsigned char onefile_attached_data[];         (the block, 8-byte aligned)\n"
        "  extern const unsigned long long onefile_attached_data_size; (its length)\n"
        "Unless --no-verify is given, the block is verified before the source is written.");
    return embed_app;
}

CLI::App* declare_list(CLI::App& app, list_command& list) {
    CLI::App* const list_app =
        app.add_subcommand("list", "List and verify a block, or the block inside a built executable.");
    list_app->add_option("FILE", list.file, "A block or an executable.")->required();
    list_app->footer(
        "Prints each entry's size and name (main DLL first), then the totals: entries, bytes (of the "
        "entries), compressed (the block's size), ratio, offset (of the block in FILE), window (bytes the "
        "decoder needs) and checksum (verified, none, or MISMATCH). A block packed with --cached adds mode "
        "(cached), directory (the cache directory's template and the name the hash gives it) and hash (the "
        "content hash, checked against the decoded entry list); a block without these lines runs in fresh "
        "mode. The whole frame is decoded to its end. Exits with 1 when the block is damaged.");
    return list_app;
}

// Declares the commands, parses the arguments into their structs, then runs the chosen command and
// turns whatever it throws into a message and a status.
int run(int argc, const char* const* argv) {
    CLI::App app{"Builds the attached data block of a onefile executable, embeds it in a C source, builds a finished "
                 "executable from the prebuilt bootstrap, and lists a block or an executable."};
    app.name("onefile-pack");
    app.set_version_flag("--version", "onefile-pack " ONEFILE_VERSION);
    // Exactly one subcommand must be given, so the loop after the parse finds a single match.
    app.require_subcommand(1);
    // Options start with "-" on every system: under Windows too, "/abs/path"
    // is a path (an absolute one, as a Unix build tool passes it through
    // Wine). Subcommands take the setting over when they are made.
    app.allow_windows_style_options(false);

    // The parser writes into these structs and the functions below read them, both by reference,
    // so they live here until run() returns.
    pack_command pack;
    embed_command embed;
    list_command list;
    build_command build;
    // Building the array is what declares the subcommands, in the order the help lists them, so it
    // must come before the parse.
    const std::pair<CLI::App*, std::function<int()>> commands[] = {
        {declare_pack(app, pack), [&] { return run_pack(pack); }},
        {declare_embed(app, embed), [&] { return run_embed(embed); }},
        {declare_build(app, build), [&] { return run_build(build); }},
        {declare_list(app, list), [&] { return run_list(list); }},
    };
    // Set last: subcommands would inherit it.
    app.footer("Run onefile-pack COMMAND --help for the options of each command.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version arrive as parse errors too. exit() prints their text and returns 0,
        // which is kept; other codes become the usage status.
        const int status = app.exit(error);
        return status == 0 ? 0 : exit_usage;
    }

    // A throwing command has unwound by the time its message is printed, so its output file object
    // is already gone.
    try {
        for (const auto& [command_app, run_command] : commands) {
            if (command_app->parsed()) return run_command();
        }
    } catch (const pack_error& error) {
        print_error(error.what());
    } catch (const std::exception& error) {
        print_error(error.what());
    }
    // Reached after a caught exception, since a command that returns has passed its own status on.
    return exit_failure;
}

}  // namespace

#if defined(_WIN32)
int main() {
    std::vector<std::string> arguments;
    if (!utf8_arguments(&arguments)) {
        print_error("the command line has text that is not valid UTF-16");
        return exit_usage;
    }
    std::vector<const char*> pointers;
    // Taken only once the vector is complete: adding strings could move them and leave earlier
    // pointers dangling. The vector must stay alive until run() returns.
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    return run(static_cast<int>(pointers.size()), pointers.data());
}
#else
// Here the arguments go on as the system gives them, and are taken to be UTF-8 from then on.
int main(int argc, char** argv) { return run(argc, argv); }
#endif
