// tar.gz extraction into a private directory: nothing may be written outside it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vastrel/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The process id in the name keeps parallel fuzzing processes apart, which matters because
    // each input wipes this directory.
    static const std::filesystem::path base = [] {
        const char* tmp = std::getenv("TMPDIR");
        auto dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                   ("tessary-fuzz-tar-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }();
    const auto inside = base / "inside";
    std::error_code ec;
    // Cleared before extraction too: anything left over beside "inside" would be taken for an
    // escaped file by the loop below.
    std::filesystem::remove_all(base, ec);
    std::filesystem::create_directories(inside, ec);
    (void)vastrel::tar_gz_extract(vastrel::Bytes(data, size), vastrel::everything_to(inside));
    // Only "inside" may exist below the base directory.
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        // An archive entry "../x" written as named would land at base / "x" and trap here.
        if (entry.path() != inside) {
            __builtin_trap();
        }
    }
    std::filesystem::remove_all(base, ec);
    return 0;
}
