// Environment, home directory and text helpers of the module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace util::detail {

std::optional<std::string> env_value(const char* name);
// $HOME, else the password database; absent when neither names one.
std::optional<std::filesystem::path> home_dir();
// The XDG data directory (absolute $XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> xdg_data_home();
// The XDG download directory: absolute $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR of user-dirs.dirs.
std::optional<std::filesystem::path> xdg_download_dir();

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Ends the program: a value read before the start-up order set it.
[[noreturn]] void fatal(std::string_view message);

}  // namespace util::detail
