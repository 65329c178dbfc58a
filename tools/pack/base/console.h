// Output of the command line tool: UTF-8 text on standard output and error
// (shown correctly on a Windows console too), and progress on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

bool stderr_is_terminal();

void print_stdout(std::string_view utf8_text);
void print_stderr(std::string_view utf8_text);

// One line on standard error, redrawn in place while work goes on. Disabled
// when standard error is no terminal, so logs and pipes stay quiet.
class progress_meter {
public:
    progress_meter(std::string label, uint64_t total, bool enabled);
    ~progress_meter();

    // Redraws at most a few times a second; done counts towards total.
    void update(uint64_t done);
    // Clears the line.
    void finish();

private:
    std::string label_;
    uint64_t total_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

// "13.4 MiB" and the like.
std::string human_size(uint64_t bytes);
