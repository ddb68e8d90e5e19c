// Where the desktop program keeps its data and logs, and where exported archives go.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace util {

inline constexpr std::string_view kAppIdentifier = "com.kvrn.tessary";

// What the paths are worked out from; the desktop program holds one for its lifetime.
struct AppHandle {
    std::string identifier{kAppIdentifier};
};

// $XDG_DATA_HOME/<identifier> (default ~/.local/share), or ~/.halvcrest/<identifier> when no data
// directory can be named; joined with `components` in order. Creates nothing.
std::filesystem::path app_base_dir(const AppHandle& app, const std::vector<std::string>& components = {});

// The data directory's "logs", created with its parents when missing (a failure is ignored).
std::filesystem::path app_log_dir(const AppHandle& app);

// The user's download directory (XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads). Creates nothing.
std::filesystem::path export_dir(const AppHandle& app);

}  // namespace util
