/*
 * Turns a bootstrap image, resources and a data block into one executable. declare_build binds the
 * command line to a build_command, and run_build then checks the option combinations, loads the
 * bootstrap, collects the resources and prepares a block_source. That source is a callback which
 * write_executable runs to put the block into the output, either copied from a block file or
 * packed on the spot. Files to be read are listed along the way, so that the output can be
 * compared with them before it is opened.
 */
#include "build_command.h"

#include <CLI/CLI.hpp>
#include <thread>

#include "app_resources.h"
#include "block_reader.h"
#include "bootstrap_image.h"
#include "console.h"
#include "executable_writer.h"
#include "file_io.h"
#include "inputs.h"
#include "output_file.h"

namespace fs = std::filesystem;

namespace {

// Wrong inputs end with 1, option combinations that make no sense with 2.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

void print_error(const std::string& message) { print_stderr("onefile-pack: error: " + message + "\n"); }

// A given path is returned unchecked, so a wrong one first shows when the image is loaded.
// Otherwise the first candidate that is a regular file wins, and the ones passed over are gathered
// for the message: with A and B both missing it reads "is not in A or B".
fs::path find_bootstrap(const std::string& given) {
    if (!given.empty()) return path_from_utf8(given);
    const std::vector<fs::path> candidates = shipped_bootstrap_candidates();
    std::string places;
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        // The error_code overload does not throw, so a candidate that cannot be examined counts as
        // missing and the search goes on.
        if (fs::is_regular_file(candidate, error)) return candidate;
        places += (places.empty() ? "" : " or ") + path_to_utf8(candidate);
    }
    throw pack_error(std::string("the bootstrap that ships with onefile-pack (") + bootstrap_file_name
                     + ") is not " + (places.empty() ? "to be found" : "in " + places)
                     + "; give its path with --bootstrap");
}

// The output must not replace a file that is read while it is written.
bool output_is_an_input(const fs::path& output, const std::vector<std::pair<fs::path, std::string>>& inputs) {
    std::error_code error;
    // An output that does not exist yet cannot be one of the inputs.
    if (!fs::exists(output, error)) return false;
    for (const auto& [path, text] : inputs) {
        // equivalent compares the files themselves, not the spelling of their paths, so a relative
        // path or a link to an input is recognised too.
        if (fs::equivalent(output, path, error)) {
            print_error(text + ": is also the output; write the executable elsewhere");
            return true;
        }
    }
    return false;
}

// A block file written by pack, checked like embed checks it and copied
// into the executable as it is.
block_source block_file_source(const std::string& block_text) {
    // The block is verified here, before any output is opened; only the copying is left to the
    // returned callback.
    const fs::path path = path_from_utf8(block_text);
    progress_meter progress("checking", 0, false);
    const block_report report = read_block(path, progress);
    if (report.problem) throw pack_error(block_text + ": not a valid block: " + *report.problem);
    std::error_code error;
    const uint64_t file_size = fs::file_size(path, error);
    // The block must be the whole file: it starts at offset 0 and its size equals the file's. An
    // executable with a block at offset 4096, say, reads as a valid block but is refused here.
    if (error || report.offset != 0 || report.block_size != file_size) {
        throw pack_error(block_text + ": holds a block at offset " + std::to_string(report.offset)
                         + " but is not one; build takes the file that pack wrote");
    }
    // The callback runs after this function has returned, so it holds its own copies of the path,
    // the text and the size.
    return [path, block_text, file_size](output_file& out) {
        const file_ptr file = open_file(path, "rb");
        if (!file) throw pack_error(block_text + ": cannot be read (" + errno_text() + ")");
        std::vector<unsigned char> chunk(size_t(1) << 20);
        uint64_t left = file_size;
        while (left > 0) {
            // Never asks for more than is left: a file of 2.5 MiB goes as 1 MiB, 1 MiB and 0.5
            // MiB. A short read therefore means that the file no longer has the size found by the
            // check.
            const size_t wanted = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
            if (read_file(file.get(), chunk.data(), wanted) != wanted) {
                throw pack_error(block_text + ": cannot be read (it changed while being copied)");
            }
            out.write(chunk.data(), wanted);
            left -= wanted;
        }
        return file_size;
    };
}

// Executables are written like a linker writes them: runnable by whoever
// may read them.
void make_runnable(const fs::path& path) {
#if !defined(_WIN32)
    std::error_code error;
    const fs::perms read = fs::status(path, error).permissions();
    if (error) return;
    fs::perms exec = fs::perms::none;
    // Each class that may read also gains execute: 0640 becomes 0750. Because the bits are added,
    // the existing ones stay.
    if ((read & fs::perms::owner_read) != fs::perms::none) exec |= fs::perms::owner_exec;
    if ((read & fs::perms::group_read) != fs::perms::none) exec |= fs::perms::group_exec;
    if ((read & fs::perms::others_read) != fs::perms::none) exec |= fs::perms::others_exec;
    fs::permissions(path, exec, fs::perm_options::add, error);
#else
    (void)path;
#endif
}

}  // namespace

// The options store straight into command, so it must stay at the same address until parsing is
// done.
CLI::App* declare_build(CLI::App& app, build_command& command) {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the number is unknown; one worker is used then.
    command.settings.threads = cores == 0 ? 1 : static_cast<int>(cores);
    CLI::App* const build_app = app.add_subcommand(
        "build", "Write a finished onefile executable from the bootstrap that ships with onefile-pack: no compiler needed.");
    CLI::Option* const main_option =
        build_app
            ->add_option("--main", command.main_dll,
                         "The application's main DLL, as for pack: a 64-bit DLL that exports run_code.")
            ->type_name("FILE");
    // Each --add takes exactly one value. Without this, an option bound to a vector would also
    // swallow the arguments that follow it.
    CLI::Option* const add_option =
        build_app->add_option("--add", command.adds, "A file or directory to add, as for pack. Repeatable.")
            ->type_name("PATH[=NAME]")
            ->allow_extra_args(false);
    // The parser refuses --block beside --main or --add. That at least one of --main and --block
    // is given is checked in run_build.
    build_app->add_option("--block", command.block, "A block written by pack, instead of --main and --add.")
        ->type_name("BLOCK")
        ->excludes(main_option)
        ->excludes(add_option);
    build_app->add_option("-o,--output", command.output, "The executable to write.")->required()->type_name("EXE");
    build_app
        ->add_option("--level", command.settings.level, "Zstandard compression level, as for pack.")
        ->check(CLI::Range(1, 22))
        ->type_name("N")
        ->capture_default_str();
    build_app
        ->add_option("--threads", command.settings.threads, "Compression workers, as for pack (default: the number of cores).")
        ->check(CLI::Range(1, 256))
        ->type_name("N");
    build_app->add_flag("--no-checksum", command.no_checksum, "Leave out the frame's content checksum, as for pack.");
    declare_run_mode_options(*build_app, command.cached, command.target_directory);
    build_app->add_option("--icon", command.icon, "An icon file (.ico): the executable's icon.")->type_name("ICO");
    // CLI11 takes an empty string as success and any other text as the error to show.
    const CLI::Validator version_check(
        [](std::string& text) {
            return parse_file_version(text) ? std::string()
                                            : "must be four numbers from 0 to 65535 with dots between: " + text;
        },
        "");
    build_app
        ->add_option("--version", command.version,
                     "The version information's file and product version, four numbers such as 1.4.0.12.")
        ->check(version_check)
        ->type_name("A.B.C.D");
    build_app->add_option("--company", command.company, "The company name of the version information.")->type_name("TEXT");
    build_app->add_option("--product", command.product, "The product name of the version information.")->type_name("TEXT");
    build_app->add_option("--description", command.description, "The file description of the version information.")
        ->type_name("TEXT");
    build_app->add_option("--bootstrap", command.bootstrap,
                          std::string("The bootstrap to build from (default: the ") + bootstrap_file_name
                              + " that ships with onefile-pack, beside it or in ../lib/onefile).")
        ->type_name("FILE");
    build_app->footer(
        "Give --main (with any --add) or --block. The executable is the bootstrap's image with two sections "
        "added: \".rsrc\", the resources (the application manifest, and the icon and version information when "
        "given), and \".onefile\", the attached data block, which the bootstrap finds in its own image and "
        "reads as mapped memory. An executable can be signed afterwards; list still reads and verifies it.\n\n"
        "Every problem is reported before anything is written, and the executable appears only when complete.");
    return build_app;
}

int run_build(const build_command& command) {
    // The two tests are equal when both options are given or neither is, and both cases are
    // refused.
    if (command.main_dll.empty() == command.block.empty()) {
        print_error("build: give --main (with any --add) or --block");
        return exit_usage;
    }
    const bool texts_given = !command.company.empty() || !command.product.empty() || !command.description.empty();
    if (texts_given && command.version.empty()) {
        print_error("build: --company, --product and --description are version information and need --version");
        return exit_usage;
    }

    const fs::path bootstrap_path = find_bootstrap(command.bootstrap);
    const bootstrap_image bootstrap = load_bootstrap(bootstrap_path);

    std::vector<resource> resources = {manifest_resource()};
    if (!command.icon.empty()) {
        const std::vector<resource> icon = icon_resources(path_from_utf8(command.icon));
        resources.insert(resources.end(), icon.begin(), icon.end());
    }
    if (!command.version.empty()) {
        // Dereferenced without a test because the option's validator already let the text through
        // with the same parse_file_version.
        resources.push_back(version_resource(*parse_file_version(command.version),
                                             {command.company, command.product, command.description}));
    }

    // Pairs each file to be read with the text that names it in messages. The list must be
    // complete before output_is_an_input looks at it.
    std::vector<std::pair<fs::path, std::string>> read_files = {{bootstrap_path, path_to_utf8(bootstrap_path)}};
    if (!command.icon.empty()) read_files.emplace_back(path_from_utf8(command.icon), command.icon);
    block_source source;
    // Declared outside the branch because the packing callback refers to it and runs only in
    // write_executable.
    pack_inputs inputs;
    if (!command.block.empty()) {
        if (command.cached || !command.target_directory.empty()) {
            print_error("build: --cached and --target-directory go with --main; a block holds its run mode already "
                        "(pack it with --cached)");
            return exit_usage;
        }
        source = block_file_source(command.block);
        read_files.emplace_back(path_from_utf8(command.block), command.block);
    } else {
        inputs = gather_inputs(command.main_dll, command.adds);
        pack_settings settings = command.settings;
        settings.checksum = !command.no_checksum;
        // Problems with the run mode join those from gathering the inputs, so one run prints them
        // all before it gives up.
        settings.run = make_run_settings(command.cached, command.target_directory, command.main_dll, inputs.errors);
        if (settings.run.cached) {
            if (const std::optional<std::string> clash = check_cached_entries(inputs.entries)) {
                inputs.errors.push_back(*clash);
            }
        }
        for (const std::string& error : inputs.errors) print_error(error);
        if (!inputs.errors.empty()) return exit_failure;
        for (const pack_entry& entry : inputs.entries) read_files.emplace_back(entry.source, entry.source_text);
        // settings is local to this branch and is copied into the callback; inputs outlives the
        // branch and is taken by reference.
        source = [&inputs, settings](output_file& out) {
            progress_meter progress("packing", entry_list_size(inputs.entries), stderr_is_terminal());
            return write_block(inputs.entries, settings, out, progress).block_size;
        };
    }
    const fs::path output = path_from_utf8(command.output);
    // Has to come before output_file is created, while the inputs are still untouched.
    if (output_is_an_input(output, read_files)) return exit_failure;

    executable_layout layout;
    {
        // If writing throws, commit is not reached. The block also ends the life of out before the
        // permissions of the finished file are changed.
        output_file out(output);
        layout = write_executable(bootstrap, resources, source, out);
        out.commit();
    }
    make_runnable(output);
    if (stderr_is_terminal()) {
        print_stderr(command.output + ": " + human_size(layout.file_size) + ", of which " + human_size(layout.block_size)
                     + " attached data\n");
    }
    return 0;
}
