#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "ombrel/cli.hpp"

int main(int argc, char** argv) {
    // A closed pipe on standard output is reported as a write error rather than ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv, argv + argc);
    return ombrel::ombrel_main(args, std::cout, std::cerr);
}
