/*
 * Works out the app's directories, returning a PathError as a value when one can't be told.
 */
#include "host/paths.hpp"

#include <system_error>

#include "common/fs.hpp"

namespace host {

std::ostream& operator<<(std::ostream& os, const PathError& error) {
    return os << error.message;
}

PathResolver::PathResolver(std::string identifier, std::optional<std::filesystem::path> resource_dir)
    : identifier_(std::move(identifier)), resource_dir_(std::move(resource_dir)) {}

tl::expected<std::filesystem::path, PathError> PathResolver::resource_dir() const {
    if (resource_dir_) {
        return *resource_dir_;
    }
    std::error_code ec;
    // Without a configured directory, resources are expected beside the executable; this link
    // names the real file even when the app was started through a symlink.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return tl::unexpected(PathError{"unable to get the executable's path: " + ec.message()});
    }
    return exe.parent_path();
}

tl::expected<std::filesystem::path, PathError> PathResolver::app_data_dir() const {
    auto dir = common::fs::app_data_dir(identifier_);
    if (!dir) {
        return tl::unexpected(PathError{"unknown path: no data directory can be told"});
    }
    return *dir;
}

tl::expected<std::filesystem::path, PathError> PathResolver::app_local_data_dir() const {
    return app_data_dir();
}

tl::expected<std::filesystem::path, PathError> PathResolver::app_log_dir() const {
    // map() adds the folder only on success and passes an error on unchanged; nothing is created
    // on disk here.
    return app_data_dir().map([](const std::filesystem::path& dir) { return dir / "logs"; });
}

}  // namespace host
