// `file_rename` and `mv_file`: one file renamed in its folder or moved into another, never onto an
// existing name.
#include "common/fs.hpp"
#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "desktop/utils.hpp"
#include "handlers.hpp"

namespace command {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tessary_lib::command::fs";

std::string text_of(const fs::path& path) {
    return common::fs::path_text(path);
}

std::string quoted(const fs::path& path) {
    return "\"" + text_of(path) + "\"";
}

std::string exists_text(const fs::path& path) {
    return "Path " + quoted(path) + " exists";
}

// The number goes beside the system's message, so that a report still identifies the error when
// the message is in another language.
std::string error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The text after the last dot of a file name.
std::optional<std::string> extension_of(const std::string& name) {
    // A name without a dot has no extension, while "a." has an empty one. A leading dot counts
    // too, so ".pdf" yields "pdf", unlike the extension that the standard path class would give.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

// Surrounding white space, leading dots (a hidden file is never what the user asked for) and trailing
// copies of ".<ext>" in any letter case, until none is left.
std::string clean_stem(std::string stem, const std::string& ext) {
    const std::string suffix = "." + ext;
    // One pass can uncover new work for the next, so the passes repeat until nothing changes. With
    // "pdf", "X.Pdf " is trimmed to "X.Pdf", cut to "X", and a second pass leaves it alone. A pass
    // can only shorten the text, so the loop ends, at the latest with an empty stem.
    while (true) {
        std::string next(common::text::trim(stem));
        // A stem made of dots alone has no other character to stop at and is erased whole.
        next.erase(
            0, next.find_first_not_of('.') == std::string::npos ? next.size() : next.find_first_not_of('.'));
        if (next.size() >= suffix.size() &&
            common::text::ascii_iequals(std::string_view(next).substr(next.size() - suffix.size()), suffix)) {
            next.resize(next.size() - suffix.size());
        }
        if (next == stem) {
            return stem;
        }
        stem = std::move(next);
    }
}

}  // namespace

// The status follows symbolic links, so a link to a regular file passes. Folders are tested before
// the general case to get their own message; what is left, such as a pipe or a device, is refused
// last.
tl::expected<void, std::string> check_regular_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        return tl::unexpected("Path " + quoted(path) + " does not exist or you don't have access!");
    }
    if (fs::is_directory(status)) {
        return tl::unexpected("Path " + quoted(path) + " is not a file!");
    }
    if (!fs::is_regular_file(status)) {
        return tl::unexpected("Path " + quoted(path) + " is not a regular file!");
    }
    return {};
}

tl::expected<std::string, std::string> renamed_file_name(const fs::path& src, const std::string& name) {
    // A source without a dot in its name is given "pdf".
    const std::string kept = extension_of(text_of(src.filename())).value_or("pdf");
    std::string stem = name;
    if (const auto ext = extension_of(name)) {
        // The extra one is the dot: "Report.PDF" has 10 characters, minus 3 and 1 leaves the 6 of
        // "Report".
        stem.resize(name.size() - ext->size() - 1);
    }
    stem = clean_stem(std::move(stem), kept);
    if (stem.empty()) {
        return tl::unexpected("the new name \"" + name + "\" of " + quoted(src) +
                              " is empty once white space and dots are removed");
    }
    return stem + "." + kept;
}

tl::expected<fs::path, std::string> rename_file_in_place(const fs::path& src, const std::string& name) {
    common::log::info(kTarget, "file rename src: {}, new_name: {}", text_of(src), name);
    common::log::info(kTarget, "will rename the file");
    // Failures pass through this helper so that the text in the log and the text returned are the
    // same.
    auto fail = [](std::string text) -> tl::expected<fs::path, std::string> {
        common::log::error(kTarget, "rename file error. {}", text);
        return tl::unexpected(std::move(text));
    };
    // A bare "a.pdf" has no parent part and is refused instead of being looked up in the working
    // directory.
    if (!src.has_parent_path() || !src.has_filename()) {
        return fail("path " + text_of(src) + " has no parent folder");
    }
    if (auto file = check_regular_file(src); !file) {
        return fail(file.error());
    }
    auto new_name = renamed_file_name(src, name);
    if (!new_name) {
        return fail(new_name.error());
    }
    const fs::path dest = src.parent_path() / *new_name;
    // An unchanged name is a success. It has to be answered before the rename, which would
    // otherwise find the file's own name taken and refuse it.
    if (dest == src) {
        return dest;
    }
    common::log::info(kTarget, "mv {} -> {}", text_of(src), text_of(dest));
    // Whether the name is taken is learned from the rename itself. A separate check beforehand
    // would leave a gap in which another program could create the file.
    if (auto moved = common::fs::rename_no_replace(src, dest); !moved) {
        return fail(moved.error() == std::errc::file_exists
                        ? exists_text(dest)
                        : "cannot rename " + quoted(src) + " to " + quoted(dest) + ": " +
                              error_text(moved.error()));
    }
    return dest;
}

// Refusals come in a fixed order: the target folder, the source's name, the source file, then the
// right to remove it. Only after these may a folder be created, and the move comes last. `journal`
// is handed on to the move untouched.
tl::expected<fs::path, std::string> move_file_to_dir(const fs::path& src, const fs::path& dir,
                                                     const fs::path& journal) {
    auto fail = [](std::string text) -> tl::expected<fs::path, std::string> {
        common::log::error(kTarget, "mv file error. {}", text);
        return tl::unexpected(std::move(text));
    };
    // A relative folder would be taken from wherever the program was started: a user's document must
    // never land there.
    if (!dir.is_absolute()) {
        return fail("target folder must be an absolute path: " + text_of(dir));
    }
    // A path that ends in a slash has no file name, and without one there would be nothing to
    // append to the target folder.
    if (!src.has_filename()) {
        return fail("path " + text_of(src) + " has no file name");
    }
    // The source first: a refused move makes no folder. Any move, a rename too, removes the name from
    // the source's folder.
    if (auto file = check_regular_file(src); !file) {
        return fail(file.error());
    }
    if (auto removable = common::fs::check_removable(src); !removable) {
        return fail("cannot move " + quoted(src) + " to " + quoted(dir) + ": " +
                    common::fs::to_string(common::fs::MoveError{common::fs::MoveError::Kind::not_removable,
                                                                "", src, removable.error()}));
    }
    // A missing folder is reported through the error code as well, and that leads into the
    // creation branch. The call there makes missing parents too, so "out/deep" works when "out"
    // does not exist yet.
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec) {
        common::log::info(kTarget, "target dir {} not exits, create first", text_of(dir));
        // A failure shows in the move below.
        fs::create_directories(dir, ec);
    }
    const fs::path dest = dir / src.filename();
    common::log::info(kTarget, "mv {} to {}", text_of(src), text_of(dest));
    // Compares the spelling alone, after dots and doubled slashes are folded, and so needs no
    // access to the disk.
    if (dest.lexically_normal() == src.lexically_normal()) {
        return dest;
    }
    // Catches two spellings of one file, for example through a linked folder. Without this the
    // move would find the source itself at the destination and refuse it as existing.
    if (fs::exists(dest, ec) && fs::equivalent(src, dest, ec)) {
        return dest;
    }
    auto moved = common::fs::move_file(src, dest, journal);
    if (!moved) {
        // A taken name gets the same text as in a rename; other failures name both ends and the
        // reason given by the move.
        if (moved.error().kind == common::fs::MoveError::Kind::exists) {
            return fail(exists_text(dest));
        }
        return fail("cannot move " + quoted(src) + " to " + quoted(dir) + ": " +
                    common::fs::to_string(moved.error()));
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
    // The name is sanitized here and not in `rename_file_in_place`, so a direct caller of that
    // function has to do this first.
    const std::string clean = desktop::sanitize_filename(*name);
    common::log::info(kTarget, "file rename src: {}, new_name: {}", *src, clean);
    // The closure owns copies of both strings, because the work runs away from this coroutine's
    // thread.
    auto rename = [source = *src, clean] { return rename_file_in_place(source, clean); };
    auto renamed = co_await common::blocking(std::move(rename));
    if (!renamed) {
        co_return tl::unexpected(renamed.error());
    }
    const std::string result = text_of(*renamed);
    // A report about this document finds its naming exchange under the new path.
    carry_rename_debug(*src, result);
    co_return nlohmann::ordered_json(result);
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
    // A copy to another disk may take long: never on a thread that runs tasks.
    auto move = [source = *src, dir = *target, journal = desktop::moves_journal_dir(inv.app)] {
        // The strings become paths in this call. The journal folder was already looked up when the
        // closure was made, so the blocking work does not touch the application.
        return move_file_to_dir(source, dir, journal);
    };
    auto moved = co_await common::blocking(std::move(move));
    if (!moved) {
        co_return tl::unexpected(moved.error());
    }
    const std::string result = text_of(*moved);
    // This also runs when the file was in the target folder already; both paths then name the same
    // document.
    carry_rename_debug(*src, result);
    co_return nlohmann::ordered_json(result);
}

}  // namespace handlers

}  // namespace command
