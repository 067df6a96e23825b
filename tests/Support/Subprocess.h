#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace murmurline {

// Runs a program of the test machine (pactl, paplay, flite) with the tests' environment.
class Subprocess {
public:
    struct Result {
        int exitCode = -1;
        std::string output;
    };

    // Runs to completion and collects standard output.
    static Result run(const std::vector<std::string>& arguments);

    // Starts in the background; the destructor stops it by its pid and reaps it.
    explicit Subprocess(const std::vector<std::string>& arguments);
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // Waits for the program to end by itself; its exit code.
    int wait();
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace murmurline
