// The commands of onefile-pack, one file each: pack_command.cpp,
// build_command.cpp, list_command.cpp and embed_command.cpp. Each declares
// its subcommand with its options on the application and returns it with
// the function that runs it once the command line is parsed. A command
// succeeds by returning and fails by throwing pack_error (see
// base/pack_error.h); cli/main.cpp prints the messages and picks the exit
// status.
#pragma once

#include <functional>

namespace CLI {
class App;
}

struct declared_command {
    CLI::App* app;               // parsed() when the command line chose it
    std::function<void()> run;   // reads the options that app filled in
};

declared_command declare_pack_command(CLI::App& app);
declared_command declare_build_command(CLI::App& app);
declared_command declare_list_command(CLI::App& app);
declared_command declare_embed_command(CLI::App& app);
