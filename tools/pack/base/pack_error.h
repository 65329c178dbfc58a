// How onefile-pack fails. Every failure is a pack_error: thrown where it is
// found, caught in one place (cli/main.cpp), which prints each message on a
// line of its own ("onefile-pack: error: ...") and exits with the status.
//
// A check that runs over many inputs collects its problems in a
// problem_list and throws them together, so that one run shows them all.
//
// Functions that judge a value (a name, a template, a main DLL's image, a
// block) do not throw: they return their verdict, a phrase such as "is
// empty", and the caller that took the value as an input turns it into a
// pack_error with the input's name in front.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The exit statuses: an input or a block is wrong (one message per
// problem), or the command line itself is.
constexpr int exit_success = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

class pack_error : public std::runtime_error {
public:
    // One complete message.
    explicit pack_error(const std::string& message, int status = exit_failure)
        : std::runtime_error(message), messages_{message}, status_(status) {}

    // Several problems found in one pass over the inputs, so that one run
    // shows them all; at least one.
    explicit pack_error(std::vector<std::string> messages, int status = exit_failure)
        : std::runtime_error(messages.front()), messages_(std::move(messages)), status_(status) {}

    const std::vector<std::string>& messages() const { return messages_; }
    int status() const { return status_; }

private:
    std::vector<std::string> messages_;
    int status_;
};

class problem_list {
public:
    void add(std::string message) { messages_.push_back(std::move(message)); }
    size_t size() const { return messages_.size(); }
    bool empty() const { return messages_.empty(); }

    // Throws every problem added so far as one pack_error, if there is any.
    void throw_if_any() const {
        if (!messages_.empty()) throw pack_error(messages_);
    }

private:
    std::vector<std::string> messages_;
};
