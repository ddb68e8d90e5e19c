// Stands in for llama-server in tests. Beside its own executable it reads "fake-sidecar.conf" (lines
// "bytes N", "exit CODE", "sleep MS") and appends one record per run to "calls.txt": "cwd <dir>", one
// "arg <word>" line per argument, then "end". It then writes N bytes to standard output, sleeps, and
// exits with CODE (0 by default).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    long bytes = 0;
    int code = 0;
    long sleep_ms = 0;
    std::ifstream conf(dir / "fake-sidecar.conf");
    std::string key;
    long value = 0;
    while (conf >> key >> value) {
        if (key == "bytes") {
            bytes = value;
        } else if (key == "exit") {
            code = static_cast<int>(value);
        } else if (key == "sleep") {
            sleep_ms = value;
        }
    }
    {
        std::ofstream calls(dir / "calls.txt", std::ios::app);
        calls << "cwd " << std::filesystem::current_path().string() << "\n";
        for (int i = 1; i < argc; ++i) {
            calls << "arg " << argv[i] << "\n";
        }
        calls << "end\n";
    }
    const std::string block(4096, 'x');
    while (bytes > 0) {
        const auto n = static_cast<std::size_t>(std::min<long>(bytes, static_cast<long>(block.size())));
        std::cout.write(block.data(), static_cast<std::streamsize>(n));
        bytes -= static_cast<long>(n);
    }
    std::cout.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    return code;
}
