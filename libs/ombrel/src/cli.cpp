/*
 * Turns a command line into one citation lookup and an exit status. ombrel_main brings up the
 * shared runtime and blocks on a task in which ombrel_run installs the logger, parses the
 * arguments and calls ombrel_async_main, which reads the citation file, selects a mapper for its
 * text and prints the result. A file that can't be read gives status 1, a parse exit keeps its own
 * status, and a failed write or an escaped exception gives 101. A text without a match is a normal
 * outcome with status 0.
 */
#include "ombrel/cli.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "common/async.hpp"
#include "common/cli.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ombrel/ombrel_mapper.hpp"

namespace ombrel {
namespace {

using common::cli::Option;

// The three options marked must() are dereferenced without a check in
// ombrel_args_from_command_line, so the mark and that code have to change together.
constexpr Option kOptions[] = {
    Option('s', "style").value("STYLE").must(),
    Option('c', "citation").value("CITATION").must().text("Citation text file path"),
    Option('r', "references").value("REFERENCES").must().text("References text file path"),
    Option('o', "output").value("OUTPUT").text("Output file path (optional)"),
};

constexpr auto kCommand = common::cli::Command("ombrel", "0.1.0", kOptions)
                              .describe("Ombrel analysis and management")
                              .header("Halvcrest");

// Code 2 gives "No such file or directory (os error 2)" on Linux. The text is copied at once
// because strerror may reuse its buffer.
std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::string ombrel_help(std::string_view program) {
    return common::cli::help(kCommand, program);
}

// Help and version requests come back as a ParseExit just like errors do; the caller tells them
// apart by the status, which is 0 for the former.
std::variant<Args, ParseExit> ombrel_args_from_command_line(const std::vector<std::string>& argv) {
    auto parsed = common::cli::parse(kCommand, argv);
    if (auto* exit = std::get_if<common::cli::ParseExit>(&parsed)) {
        return ParseExit{exit->status, std::move(exit->text)};
    }
    const auto& m = std::get<common::cli::Matches>(parsed);
    return Args{*m.value("style"), *m.value("citation"), *m.value("references"), m.value("output")};
}

namespace {

// Citation files are text; anything larger is refused before it is read.
constexpr std::uint64_t kMaxTextFileBytes = 64ull * 1024 * 1024;

// Returns the content or a message ready for the user. System errors are worded from their code,
// while other refusals, such as a file over the size limit, keep the reader's own text.
[[nodiscard]] tl::expected<std::string, std::string> read_text_file(const std::string& path) {
    auto bytes = common::fs::read_file(path, kMaxTextFileBytes);
    if (!bytes) {
        if (bytes.error().kind == common::fs::ReadError::Kind::system) {
            return tl::unexpected(os_error_text(bytes.error().code.value()));
        }
        return tl::unexpected(common::fs::to_string(bytes.error()));
    }
    std::string data = std::move(*bytes);
    // The mappers step through the text by UTF-8 characters, so malformed bytes have to be stopped
    // here.
    if (!common::text::is_valid_utf8(data)) {
        return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return data;
}

}  // namespace

// Returns an error only when the citation file can't be read. A failed write to `out` isn't
// reported here; the caller has to look at the stream afterwards.
tl::expected<void, std::string> ombrel_async_main(const Args& args, std::ostream& out) {
    const auto text = read_text_file(args.citation);
    if (!text) {
        return tl::unexpected(text.error());
    }
    std::optional<CitationReference> found;
    {
        const CitationMap map = select_citation_mapper(*text);
        found = find_citation_reference(map, *text);
    }
    if (!found) {
        out << "No citation map found\n";
    } else {
        out << "Citation: " << found->citation << "\nReference: " << found->reference << "\n";
    }
    return {};
}

namespace {

// The steps of one run after the runtime is up; gives the exit status.
int ombrel_run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    // Installed before the command line is looked at, so every later step can log. Filter directives come
    // from OMBREL_LOG; without a valid one only errors pass.
    common::log::init({.filter = common::log::Filter::from_env("OMBREL_LOG", common::log::Level::error),
                       .sinks = {common::log::console_sink(common::log::Stream::standard_output,
                                                           common::log::Color::unless_no_color)},
                       .format = {}});
    // Flushing inside the check brings out failures that buffering would hide until later. errno
    // is cleared first so that a stale value isn't reported as the cause; if it is still 0 after a
    // failure, the message falls back to "write error".
    const auto write_checked = [&](auto&& write) {
        errno = 0;
        write();
        out.flush();
        if (!out) {
            // Saved before anything goes to `err`, since that output may change errno.
            const int code = errno;
            err << "failed printing to stdout: " << (code != 0 ? os_error_text(code) : "write error") << "\n";
            return false;
        }
        return true;
    };

    auto parsed = ombrel_args_from_command_line(argv);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        if (exit->status != 0) {
            err << exit->text;
            return exit->status;
        }
        return write_checked([&] { out << exit->text; }) ? 0 : 101;
    }
    // The lookup prints its own result, so all of it runs inside the checked write. A broken
    // output stream therefore takes precedence over an error of the lookup: 101 is returned before
    // `result` is looked at.
    tl::expected<void, std::string> result;
    if (!write_checked([&] { result = ombrel_async_main(std::get<Args>(parsed), out); })) {
        return 101;
    }
    if (!result) {
        err << "Error: " << result.error() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int ombrel_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    try {
        // Built ahead of the task so that a failed start gets its own message.
        common::Runtime::global();
    } catch (const std::exception& e) {
        err << "Failed building the Runtime: " << e.what() << "\n";
        return 101;
    }
    // The task holds argv, out and err by reference; they stay valid because this call doesn't
    // return before the task has ended.
    try {
        // The body has nothing to wait on; it runs as one task while the calling thread blocks on it.
        return common::block_on(
            [&]() -> boost::asio::awaitable<int> { co_return ombrel_run(argv, out, err); });
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return 101;
    }
}

}  // namespace ombrel
