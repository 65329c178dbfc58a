// onefile-pack build: a finished executable from the prebuilt bootstrap,
// with no compiler involved.

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/file_io.h"
#include "base/output_file.h"
#include "base/pack_error.h"
#include "cli/command_support.h"
#include "cli/commands.h"
#include "pe/app_resources.h"
#include "pe/bootstrap_image.h"
#include "pe/executable_writer.h"

namespace fs = std::filesystem;

namespace {

// What the command line asked for. An empty string means that the option was not given, and the
// checks in run_build rely on that. Exactly one of packing.main_dll and block is set in a valid
// request.
struct build_options {
    packing_options packing;  // with --main
    std::string block;        // or --block
    std::string output;
    std::string bootstrap;
    bool windowed = false;
    std::string splash;
    std::string icon;
    std::string version;
    std::string company;
    std::string product;
    std::string description;
};

// windowed only selects which shipped file name to look for. A given path takes precedence and is
// returned as it is, without a look at the file or its kind; run_build tests the loaded image for
// that.
fs::path find_bootstrap(const std::string& given, bool windowed) {
    if (!given.empty()) return path_from_utf8(given);
    const char* const file_name = windowed ? windowed_bootstrap_file_name : bootstrap_file_name;
    const std::vector<fs::path> candidates = shipped_bootstrap_candidates(file_name);
    std::string places;
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        // Errors from the file system count as "not here" instead of ending the search with an
        // exception.
        if (fs::is_regular_file(candidate, error)) return candidate;
        // The separator is put before every place but the first, so that two missing candidates
        // read "A or B" in the message.
        places += (places.empty() ? "" : " or ") + path_to_utf8(candidate);
    }
    throw pack_error(std::string("the ") + (windowed ? "windowed " : "") + "bootstrap that ships with onefile-pack ("
                     + file_name + ") is not " + (places.empty() ? "to be found" : "in " + places)
                     + "; give its path with --bootstrap");
}

// A block file written by pack, checked like embed checks it and copied
// into the executable as it is.
block_source block_file_source(const std::string& block_text) {
    const fs::path path = path_from_utf8(block_text);
    // The check runs while the command is still being prepared, so a bad block stops it before the
    // output is opened. The size returned here fixes how many bytes the callback copies later.
    const uint64_t file_size = check_whole_block(path, block_text, "build --block");
    // Captured by value, since block_text is a reference and path a local, and the callback
    // outlives both.
    return [path, block_text, file_size](output_file& out) {
        const file_ptr file = open_file(path, "rb");
        if (!file) throw pack_error(block_text + ": cannot be read (" + errno_text() + ")");
        std::vector<unsigned char> chunk(size_t(1) << 20);
        uint64_t left = file_size;
        while (left > 0) {
            // Takes a full chunk of 1 MiB or the smaller rest: 1.25 MiB goes as 1 MiB and then
            // 0.25 MiB. If the file has grown meanwhile, the extra bytes are not copied; if it has
            // shrunk, the read comes back short and the build fails.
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
    // Without the current permissions there is nothing to derive the execute bits from, so the
    // file is left as written.
    if (error) return;
    fs::perms exec = fs::perms::none;
    if ((read & fs::perms::owner_read) != fs::perms::none) exec |= fs::perms::owner_exec;
    if ((read & fs::perms::group_read) != fs::perms::none) exec |= fs::perms::group_exec;
    if ((read & fs::perms::others_read) != fs::perms::none) exec |= fs::perms::others_exec;
    // Adds to the present bits: 0644 becomes 0755 and 0600 becomes 0700. An error is not reported,
    // as the executable is already complete by then.
    fs::permissions(path, exec, fs::perm_options::add, error);
#else
    (void)path;
#endif
}

// The manifest is included in every build, the others only when asked for. Icon, version and
// splash are read or built here, before the output is opened, so an exception from any of them
// leaves no output begun.
std::vector<resource> requested_resources(const build_options& options) {
    std::vector<resource> resources = {manifest_resource()};
    if (!options.icon.empty()) {
        const std::vector<resource> icon = icon_resources(path_from_utf8(options.icon));
        resources.insert(resources.end(), icon.begin(), icon.end());
    }
    if (!options.version.empty()) {
        // parse_file_version gave a value for this text when the option's validator ran, so the
        // result can be dereferenced.
        resources.push_back(version_resource(*parse_file_version(options.version),
                                             {options.company, options.product, options.description}));
    }
    if (!options.splash.empty()) resources.push_back(splash_resource(path_from_utf8(options.splash)));
    return resources;
}

// Goes from the cheap checks of the option combinations to loading files, then to the comparison
// of output and inputs, and writes last. Failures leave by exception; a normal return means that
// the executable was committed.
void run_build(const build_options& options) {
    const packing_options& packing = options.packing;
    // True when both are given as well as when neither is.
    if (packing.main_dll.empty() == options.block.empty()) {
        // exit_usage marks a mistake on the command line; errors about the files themselves are
        // thrown without it.
        throw pack_error("build: give --main (with any --add) or --block", exit_usage);
    }
    const bool texts_given = !options.company.empty() || !options.product.empty() || !options.description.empty();
    if (texts_given && options.version.empty()) {
        throw pack_error("build: --company, --product and --description are version information and need --version",
                         exit_usage);
    }

    if (!options.splash.empty() && !options.windowed) {
        throw pack_error("build: --splash is the progress window's image and needs --windowed", exit_usage);
    }

    const fs::path bootstrap_path = find_bootstrap(options.bootstrap, options.windowed);
    const bootstrap_image bootstrap = load_bootstrap(bootstrap_path);
    // The file name proves nothing about a path given with --bootstrap, so the loaded image itself
    // is asked whether it is windowed.
    if (options.windowed && !bootstrap.windowed) {
        throw pack_error(options.bootstrap + ": is a console program; --windowed needs a windowed bootstrap such as "
                         + windowed_bootstrap_file_name);
    }
    const std::vector<resource> resources = requested_resources(options);

    // Collects every file the build reads, with the text to name it by. Add any new input file
    // here too, or the output could overwrite it unnoticed.
    std::vector<read_file_input> read_files = {{bootstrap_path, path_to_utf8(bootstrap_path)}};
    if (!options.icon.empty()) read_files.push_back({path_from_utf8(options.icon), options.icon});
    if (!options.splash.empty()) read_files.push_back({path_from_utf8(options.splash), options.splash});
    block_source source;
    // Filled only with --main, but declared here because the packing callback keeps a reference to
    // it until write_executable has run.
    packing_job job;
    if (!options.block.empty()) {
        // The run mode is part of the block's own data, and a finished block is copied byte for
        // byte, so these options could have no effect on it.
        if (packing.cached || !packing.target_directory.empty()) {
            throw pack_error("build: --cached and --target-directory go with --main; a block holds its run mode "
                             "already (pack it with --cached)",
                             exit_usage);
        }
        source = block_file_source(options.block);
        read_files.push_back({path_from_utf8(options.block), options.block});
    } else {
        job = read_packing_inputs(packing);
        for (const read_file_input& input : inputs_of(job.entries)) read_files.push_back(input);
        // Nothing is packed yet: compression happens when write_executable calls this, and goes
        // directly into the output. The block's size is returned, as by the callback for a block
        // file.
        source = [&job](output_file& out) {
            progress_meter progress("packing", entry_list_size(job.entries), stderr_is_terminal());
            return write_block(job.entries, job.settings, out, progress).block_size;
        };
    }
    const fs::path output = path_from_utf8(options.output);
    // Must follow the last addition to read_files and precede the opening of the output.
    refuse_output_among_inputs(output, read_files, "the executable");

    executable_layout layout;
    {
        // An exception from write_executable skips commit. The scope closes out before
        // make_runnable touches the file by its path.
        output_file out(output);
        layout = write_executable(bootstrap, resources, source, out);
        out.commit();
    }
    make_runnable(output);
    // The summary is for a person at a terminal; redirected standard error stays free of it.
    if (stderr_is_terminal()) {
        print_stderr(options.output + ": " + human_size(layout.file_size) + ", of which " + human_size(layout.block_size)
                     + " attached data\n");
    }
}

}  // namespace

declared_command declare_build_command(CLI::App& app) {
    // Shared because the parser writes into this object after the function has returned, and the
    // command reads it later still.
    const auto options = std::make_shared<build_options>();
    packing_options& packing = options->packing;
    // Set before parsing, so it holds unless --threads replaces it.
    packing.settings.threads = default_thread_count();
    CLI::App* const build_app = app.add_subcommand(
        "build", "Write a finished onefile executable from the bootstrap that ships with onefile-pack: no compiler needed.");
    CLI::Option* const main_option =
        build_app
            ->add_option("--main", packing.main_dll,
                         "The application's main DLL, as for pack: a 64-bit DLL that exports run_code.")
            ->type_name("FILE");
    // One value for each --add, so "--add a --add b" adds two, and a further bare argument is not
    // taken for another path.
    CLI::Option* const add_option =
        build_app->add_option("--add", packing.adds, "A file or directory to add, as for pack. Repeatable.")
            ->type_name("PATH[=NAME]")
            ->allow_extra_args(false);
    // Conflicts with --main and --add are caught while parsing; giving none of them is caught in
    // run_build.
    build_app->add_option("--block", options->block, "A block written by pack, instead of --main and --add.")
        ->type_name("BLOCK")
        ->excludes(main_option)
        ->excludes(add_option);
    build_app->add_option("-o,--output", options->output, "The executable to write.")->required()->type_name("EXE");
    // capture_default_str shows the field's present value as the default in the help. For
    // --threads the help uses words instead, as that number depends on the machine.
    build_app
        ->add_option("--level", packing.settings.level, "Zstandard compression level, as for pack.")
        ->check(CLI::Range(1, 22))
        ->type_name("N")
        ->capture_default_str();
    build_app
        ->add_option("--threads", packing.settings.threads, "Compression workers, as for pack (default: the number of cores).")
        ->check(CLI::Range(1, 256))
        ->type_name("N");
    build_app->add_flag("--no-checksum", packing.no_checksum, "Leave out the frame's content checksum, as for pack.");
    declare_run_mode_options(*build_app, packing);
    build_app->add_flag("--windowed", options->windowed,
                        std::string("A windowed program (the Windows GUI subsystem): no console for it nor for the "
                                    "application; errors in a message box, and a progress window while a long "
                                    "unpacking goes on. Builds from ")
                            + windowed_bootstrap_file_name + ".");
    build_app->add_option("--splash", options->splash,
                          "A BMP image the progress window shows instead of the plain one (with --windowed).")
        ->type_name("BMP");
    build_app->add_option("--icon", options->icon, "An icon file (.ico): the executable's icon.")->type_name("ICO");
    // The returned text is the error message, and an empty one accepts the value. run_build
    // depends on this check when it builds the version resource.
    const CLI::Validator version_check(
        [](std::string& text) {
            return parse_file_version(text) ? std::string()
                                            : "must be four numbers from 0 to 65535 with dots between: " + text;
        },
        "");
    build_app
        ->add_option("--version", options->version,
                     "The version information's file and product version, four numbers such as 1.4.0.12.")
        ->check(version_check)
        ->type_name("A.B.C.D");
    build_app->add_option("--company", options->company, "The company name of the version information.")->type_name("TEXT");
    build_app->add_option("--product", options->product, "The product name of the version information.")->type_name("TEXT");
    build_app->add_option("--description", options->description, "The file description of the version information.")
        ->type_name("TEXT");
    build_app->add_option("--bootstrap", options->bootstrap,
                          std::string("The bootstrap to build from (default: the ") + bootstrap_file_name
                              + ", or with --windowed the " + windowed_bootstrap_file_name
                              + ", that ships with onefile-pack, beside it or in ../lib/onefile).")
        ->type_name("FILE");
    build_app->footer(
        "Give --main (with any --add) or --block. The executable is the bootstrap's image with two sections "
        "added: \".rsrc\", the resources (the application manifest, and the icon, version information and "
        "splash image when given), and \".onefile\", the attached data block, which the bootstrap finds in its "
        "own image and reads as mapped memory. An executable can be signed afterwards; list still reads and verifies it.\n\n"
        "Every problem is reported before anything is written, and the executable appears only when complete.");
    // The callback holds the last reference to options once this function returns. Keep the
    // returned command until parsing is over, or the declared options would store into freed
    // memory.
    return {build_app, [options] { run_build(*options); }};
}

