// Where the application finds its shipped resources and keeps its data.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <tl/expected.hpp>

namespace host {

struct PathError {
    std::string message;
    std::string to_string() const { return message; }
};
std::ostream& operator<<(std::ostream& os, const PathError& error);

class PathResolver {
  public:
    // `resource_dir` replaces the executable's directory (tests, relocated installs).
    explicit PathResolver(std::string identifier, std::optional<std::filesystem::path> resource_dir = {});

    // The directory of the running executable: shipped resources lie below it ("resources/env").
    [[nodiscard]] tl::expected<std::filesystem::path, PathError> resource_dir() const;
    // $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>); per-user data of the app.
    [[nodiscard]] tl::expected<std::filesystem::path, PathError> app_data_dir() const;
    // The same directory: Linux keeps roaming and local application data together.
    [[nodiscard]] tl::expected<std::filesystem::path, PathError> app_local_data_dir() const;
    // app_data_dir()/logs.
    [[nodiscard]] tl::expected<std::filesystem::path, PathError> app_log_dir() const;

    const std::string& identifier() const { return identifier_; }

  private:
    std::string identifier_;
    std::optional<std::filesystem::path> resource_dir_;
};

}  // namespace host
