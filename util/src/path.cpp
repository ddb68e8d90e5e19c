/*
 * Works out the application's directories from its identifier. app_base_dir just computes a path,
 * app_log_dir also tries to create it, and export_dir prefers the user's download directory. Where
 * a needed directory cannot be determined, existing() ends the program.
 */
#include "util/path.hpp"

#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "platform.hpp"

namespace util {

namespace {

constexpr std::string_view kTarget = "util::path";

std::filesystem::path existing(std::optional<std::filesystem::path> dir) {
    if (!dir) {
        detail::fatal("no home directory for the application's fallback directory");
    }
    return *dir;
}

std::filesystem::path base_dir(const AppHandle& app) {
    return existing(common::fs::app_data_dir(app.identifier));
}

}  // namespace

std::filesystem::path app_base_dir(const AppHandle& app, const std::vector<std::string>& components) {
    auto dir = base_dir(app);
    // Joining an empty relative path would leave a trailing separator on the result.
    if (components.empty()) {
        return dir;
    }
    std::filesystem::path relative;
    for (const auto& component : components) {
        relative /= component;
    }
    return dir / relative;
}

std::filesystem::path app_log_dir(const AppHandle& app) {
    auto dir = app_base_dir(app, {"logs"});
    std::error_code error;
    // An error counts as missing. A failed creation is not reported, and the path is returned
    // regardless.
    if (!std::filesystem::exists(dir, error) || error) {
        common::log::info(kTarget, "init app log dir {}", common::fs::path_text(dir));
        std::filesystem::create_directories(dir, error);
    }
    return dir;
}

std::filesystem::path export_dir(const AppHandle& app) {
    if (auto downloads = common::fs::download_dir()) {
        return *downloads;
    }
    return existing(common::fs::fallback_app_dir(app.identifier));
}

}  // namespace util
