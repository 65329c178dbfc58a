// onefile-pack build: a finished executable from the prebuilt bootstrap,
// with no compiler involved.
#pragma once

#include <string>
#include <vector>

#include "block_writer.h"

namespace CLI {
class App;
}

struct build_command {
    std::string main_dll;
    std::vector<std::string> adds;
    std::string block;
    std::string output;
    std::string bootstrap;
    pack_settings settings;
    bool no_checksum = false;
    bool cached = false;
    std::string target_directory;
    std::string icon;
    std::string version;
    std::string company;
    std::string product;
    std::string description;
};

// Declares the command and its options on app.
CLI::App* declare_build(CLI::App& app, build_command& command);

// Runs it: 0 on success; 1 (after one message per problem on standard
// error) when an input is wrong.
int run_build(const build_command& command);
