// onefile-pack: the command line. Exit status 0 on success, 1 when an input
// or a block is wrong (with one message per problem on standard error), 2
// when the command line itself is. The commands live in files of their own
// (see cli/commands.h); this is the one place where their failures are
// caught and reported.

#include <CLI/CLI.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

#include "base/pack_error.h"
#include "base/utf.h"
#include "cli/command_support.h"
#include "cli/commands.h"

namespace {

#if defined(_WIN32)
// The command line as UTF-8: main's char arguments would be in the ANSI
// code page, which cannot hold every file name.
bool utf8_arguments(std::vector<std::string>* arguments) {
    int count = 0;
    wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return false;
    bool valid = true;
    for (int i = 0; i < count && valid; ++i) {
        const std::wstring argument(wide[i]);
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

int run(int argc, const char* const* argv) {
    CLI::App app{"Builds the attached data block of a onefile executable, embeds it in a C source, builds a finished "
                 "executable from the prebuilt bootstrap, and lists a block or an executable."};
    app.name("onefile-pack");
    app.set_version_flag("--version", "onefile-pack " ONEFILE_VERSION);
    app.require_subcommand(1);
    // Options start with "-" on every system: under Windows too, "/abs/path"
    // is a path (an absolute one, as a Unix build tool passes it through
    // Wine). Subcommands take the setting over when they are made.
    app.allow_windows_style_options(false);

    const declared_command commands[] = {
        declare_pack_command(app),
        declare_embed_command(app),
        declare_build_command(app),
        declare_list_command(app),
    };
    // Set last: subcommands would inherit it.
    app.footer("Run onefile-pack COMMAND --help for the options of each command.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? exit_success : exit_usage;
    }

    try {
        for (const declared_command& command : commands) {
            if (!command.app->parsed()) continue;
            command.run();
            return exit_success;
        }
    } catch (const pack_error& error) {
        for (const std::string& message : error.messages()) print_error(message);
        return error.status();
    } catch (const std::exception& error) {
        // What the standard library throws (out of memory, a file system
        // error) reads like the packer's own failures.
        print_error(error.what());
    }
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
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    return run(static_cast<int>(pointers.size()), pointers.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
