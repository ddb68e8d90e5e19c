// `file_rename` and `mv_file`: one file renamed in its folder or moved into another, never onto an
// existing name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/log.hpp"
#include "common/text.hpp"
#include "desktop/utils.hpp"
#include "handlers.hpp"

namespace command {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tessary_lib::command::fs";

std::string text_of(const fs::path& path) {
    return common::text::decode_lossy(path.native());
}

std::string exists_text(const fs::path& path) {
    return "Path \"" + text_of(path) + "\" exists";
}

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// The text after the last dot of a file name.
std::optional<std::string> extension_of(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

std::string error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Copies `src` into a new temporary file in `dir`, flushed to disk; the temporary file is gone again
// when the copy fails.
tl::expected<fs::path, std::error_code> copy_to_temporary(const fs::path& src, const fs::path& dir) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return tl::unexpected(last_error());
    }
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        auto ec = last_error();
        ::close(in);
        return tl::unexpected(ec);
    }
    std::mt19937_64 random{std::random_device{}()};
    fs::path temporary;
    int out = -1;
    for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        temporary = dir / ("." + text_of(src.filename()) + "." + suffix + ".part");
        out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
        if (out < 0 && errno != EEXIST) {
            break;
        }
    }
    if (out < 0) {
        auto ec = last_error();
        ::close(in);
        return tl::unexpected(ec);
    }
    auto fail = [&](std::error_code ec) -> tl::expected<fs::path, std::error_code> {
        ::close(in);
        ::close(out);
        ::unlink(temporary.c_str());
        return tl::unexpected(ec);
    };
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(last_error());
        }
        if (n == 0) {
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return fail(w < 0 ? last_error() : std::make_error_code(std::errc::io_error));
            }
            done += w;
        }
    }
    if (::fsync(out) != 0) {
        return fail(last_error());
    }
    ::close(in);
    if (::close(out) != 0) {
        auto ec = last_error();
        ::unlink(temporary.c_str());
        return tl::unexpected(ec);
    }
    return temporary;
}

tl::expected<void, std::string> move_across(const fs::path& src, const fs::path& dest) {
    auto temporary = copy_to_temporary(src, dest.parent_path());
    if (!temporary) {
        return tl::unexpected(error_text(temporary.error()));
    }
    if (auto placed = rename_no_replace(*temporary, dest); !placed) {
        ::unlink(temporary->c_str());
        if (placed.error() == std::errc::file_exists) {
            return tl::unexpected(exists_text(dest));
        }
        return tl::unexpected(error_text(placed.error()));
    }
    if (::unlink(src.c_str()) != 0) {
        return tl::unexpected(error_text(last_error()));
    }
    return {};
}

}  // namespace

tl::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return tl::unexpected(last_error());
    }
    // A file system without the flag: a new link fails on an existing name, as the flag would.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return tl::unexpected(last_error());
    }
    if (::unlink(from.c_str()) != 0) {
        auto ec = last_error();
        ::unlink(to.c_str());
        return tl::unexpected(ec);
    }
    return {};
}

tl::expected<fs::path, std::string> rename_file_in_place(const fs::path& src, const std::string& name) {
    common::log::info(kTarget, "file rename src: {}, new_name: {}", text_of(src), name);
    common::log::info(kTarget, "will rename the file");
    if (name.empty() || name == "." || name == ".." || common::text::trim(name).empty()) {
        return tl::unexpected("new name \"" + name + "\" is not a usable file name");
    }
    if (!src.has_parent_path() || !src.has_filename()) {
        return tl::unexpected("path " + text_of(src) + " has no parent folder");
    }
    const std::string kept = extension_of(text_of(src.filename())).value_or("pdf");
    std::string new_name = name;
    const auto ext = extension_of(new_name);
    if (!ext || *ext != kept) {
        if (ext) {
            new_name.resize(new_name.size() - ext->size());
        } else {
            new_name += '.';
        }
        new_name += kept;
    }
    const fs::path dest = src.parent_path() / new_name;
    if (dest == src) {
        return dest;
    }
    common::log::info(kTarget, "mv {} -> {}", text_of(src), text_of(dest));
    if (auto moved = rename_no_replace(src, dest); !moved) {
        const std::string text =
            moved.error() == std::errc::file_exists ? exists_text(dest) : error_text(moved.error());
        common::log::error(kTarget, "rename file error. {}", text);
        return tl::unexpected(text);
    }
    return dest;
}

tl::expected<fs::path, std::string> move_file_to_dir(const fs::path& src, const fs::path& dir) {
    // A relative folder would be taken from wherever the program was started: a user's document must
    // never land there.
    if (!dir.is_absolute()) {
        common::log::error(kTarget, "mv file error. target folder {} is not absolute", text_of(dir));
        return tl::unexpected("target folder must be an absolute path: " + text_of(dir));
    }
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec) {
        common::log::info(kTarget, "target dir {} not exits, create first", text_of(dir));
        // A failure shows in the move below.
        fs::create_directories(dir, ec);
    }
    auto finish = [&](tl::expected<fs::path, std::string> result) {
        if (!result) {
            common::log::error(kTarget, "mv file error. {}", result.error());
        }
        return result;
    };
    if (!src.has_filename()) {
        return finish(tl::unexpected("path " + text_of(src) + " has no file name"));
    }
    const fs::path dest = dir / src.filename();
    common::log::info(kTarget, "mv {} to {}", text_of(src), text_of(dest));
    if (dest.lexically_normal() == src.lexically_normal()) {
        return dest;
    }
    const auto status = fs::status(src, ec);
    if (ec || !fs::exists(status)) {
        return finish(
            tl::unexpected("Path \"" + text_of(src) + "\" does not exist or you don't have access!"));
    }
    if (!fs::is_regular_file(status)) {
        return finish(tl::unexpected("Path \"" + text_of(src) + "\" is not a file!"));
    }
    if (fs::exists(dest, ec) && fs::equivalent(src, dest, ec)) {
        return dest;
    }
    auto moved = rename_no_replace(src, dest);
    if (moved) {
        return dest;
    }
    if (moved.error() == std::errc::file_exists) {
        return finish(tl::unexpected(exists_text(dest)));
    }
    if (moved.error() != std::errc::cross_device_link) {
        return finish(tl::unexpected(error_text(moved.error())));
    }
    if (auto across = move_across(src, dest); !across) {
        return finish(tl::unexpected(across.error()));
    }
    return dest;
}

namespace handlers {

Reply file_rename(const host::Invocation& inv) {
    auto src = inv.arg<std::string>("src");
    if (!src) {
        co_return tl::unexpected(src.error());
    }
    auto name = inv.arg<std::string>("newName");
    if (!name) {
        co_return tl::unexpected(name.error());
    }
    const std::string clean = desktop::sanitize_filename(*name);
    common::log::info(kTarget, "file rename src: {}, new_name: {}", *src, clean);
    auto renamed = rename_file_in_place(*src, clean);
    if (!renamed) {
        co_return tl::unexpected(renamed.error());
    }
    co_return nlohmann::ordered_json(text_of(*renamed));
}

Reply mv_file(const host::Invocation& inv) {
    auto src = inv.arg<std::string>("src");
    if (!src) {
        co_return tl::unexpected(src.error());
    }
    auto target = inv.arg<std::string>("target");
    if (!target) {
        co_return tl::unexpected(target.error());
    }
    common::log::info(kTarget, "mv file {} to {}", *src, *target);
    auto moved = move_file_to_dir(*src, *target);
    if (!moved) {
        co_return tl::unexpected(moved.error());
    }
    co_return nlohmann::ordered_json(text_of(*moved));
}

}  // namespace handlers

}  // namespace command
