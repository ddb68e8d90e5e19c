// Small file helpers for tests; temporary directories are test_support::TempDir (included here).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "test_support/temp_dir.hpp"

namespace test_support {

// The whole content of a file, byte for byte; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A new private directory in the system temporary directory, named PREFIX and six random characters,
// that the caller removes; a TempDir removes its own.
std::filesystem::path make_temp_dir(std::string_view prefix);

}  // namespace test_support
