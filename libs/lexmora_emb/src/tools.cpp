/*
 * Puts the carried tools on disk at start-up and looks them up by name. The start-up step picks
 * the directory from the configuration or the home directory, then passes the embedded table to
 * install_tools, which writes the missing files and stops at the first failure. Errors are logged
 * where they arise, so a caller that gets one from there need not log it again.
 */
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "conf/config.hpp"
#include "lexmora_emb/tools.hpp"

namespace lexmora_emb {

namespace {

constexpr std::string_view kTarget = "lexmora_emb";

IoError os_error(const std::error_code& ec) {
    return IoError{ec.message() + " (os error " + std::to_string(ec.value()) + ")", ec.value()};
}

// True for whatever stat can reach, a file as well as a directory; every stat error counts as
// missing.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The file is written under a temporary name and renamed into place once it is complete.
[[nodiscard]] tl::expected<void, IoError> write_tool(const std::filesystem::path& target,
                                                     const CarriedFile& tool) {
    auto written = common::fs::atomic_write(target, tool.bytes, tool.executable ? 0755 : 0644);
    if (!written) {
        const IoError error{common::fs::to_string(written.error()), written.error().code.value()};
        common::log::error(kTarget, "write lexmora tool {} error. {}", tool.name, error.text);
        return tl::unexpected(error);
    }
    return {};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const IoError& error) {
    return out << error.text;
}

const CarriedFile* find_carried(std::span<const CarriedFile> table, std::string_view name) {
    std::string wanted(name);
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    // The binary search needs the table in byte order. It yields the first name not below the
    // wanted one, so the equality test is what rejects a miss: "b" among "a/b.txt" and "c" lands
    // on "c". The pointer returned refers into the caller's table.
    auto it = std::lower_bound(table.begin(), table.end(), wanted,
                               [](const CarriedFile& f, const std::string& n) { return f.name < n; });
    return (it != table.end() && it->name == wanted) ? &*it : nullptr;
}

const CarriedFile* embedded_tool_get(std::string_view name) {
    return find_carried(embedded_tools(), name);
}

tl::expected<std::filesystem::path, IoError> tools_directory(
    const std::optional<std::string>& configured, const std::optional<std::filesystem::path>& home) {
    if (configured) {
        return std::filesystem::path(*configured);
    }
    if (!home) {
        // Code 0 marks an error that no system call reported.
        return tl::unexpected(IoError{"neither TOOL_BASE_DIR nor a home directory is known", 0});
    }
    return *home / ".tessary" / "lexmora_tools";
}

tl::expected<void, IoError> install_tools(const std::filesystem::path& dir,
                                          std::span<const CarriedFile> table) {
    // A path naming a plain file passes this check too; the error then comes from writing the
    // first tool.
    if (!metadata_readable(dir)) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            const IoError error = os_error(ec);
            common::log::error(kTarget, "create lexmora tool path {} error. {}", common::fs::path_text(dir),
                               error.text);
            return tl::unexpected(error);
        }
    }
    // Files written before a failure stay, and the next call passes over them and goes on from the
    // gap.
    for (const CarriedFile& tool : table) {
        if (tool.name.ends_with("onnx")) {
            continue;
        }
        const std::filesystem::path target = dir / std::string(tool.name);
        // Presence alone decides, not content, so a tool that differs from the carried one is not
        // replaced.
        if (metadata_readable(target)) {
            continue;
        }
        if (auto written = write_tool(target, tool); !written) {
            return written;
        }
    }
    return {};
}

tl::expected<void, IoError> install_embedded_tools() {
    const conf::BackendConfig& config = conf::backend_config();
    auto dir = tools_directory(config.lexmora_tool_path, common::fs::home_dir());
    // The directory choice does not log its error, so that happens here; install_tools logs its
    // own.
    if (!dir) {
        common::log::error(kTarget, "{}", dir.error().text);
        return tl::unexpected(dir.error());
    }
    common::log::info(kTarget, "keltool path will generate to {}, config: {}", common::fs::path_text(*dir),
                      conf::describe(config));
    return install_tools(*dir, embedded_tools());
}

}  // namespace lexmora_emb
