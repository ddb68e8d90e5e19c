#include "ombrel/cli.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "common/async.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ombrel/ombrel_mapper.hpp"

namespace ombrel {
namespace {

constexpr std::string_view kName = "ombrel";
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kAuthor = "Halvcrest";
constexpr std::string_view kAbout = "Ombrel analysis and management";

struct OptionSpec {
    char short_name;
    std::string_view long_name;
    std::string_view value_name;
    bool required;
    std::string_view help;
};

constexpr std::array<OptionSpec, 4> kOptions = {{
    {'s', "style", "STYLE", true, ""},
    {'c', "citation", "CITATION", true, "Citation text file path"},
    {'r', "references", "REFERENCES", true, "References text file path"},
    {'o', "output", "OUTPUT", false, "Output file path (optional)"},
}};

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) {
        return std::string(kName);
    }
    const std::size_t slash = argv[0].find_last_of('/');
    return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

std::string option_spec(const OptionSpec& o) {
    return "--" + std::string(o.long_name) + " <" + std::string(o.value_name) + ">";
}

std::string usage(std::string_view program) {
    std::string u(program);
    u += " [OPTIONS]";
    for (const auto& o : kOptions) {
        if (o.required) {
            u += " " + option_spec(o);
        }
    }
    return u;
}

std::string error_screen(std::string_view program, const std::string& message) {
    return "error: " + message + "\n\nUsage: " + usage(program) + "\n\nFor more information, try '--help'.\n";
}

std::string version_line() {
    return std::string(kName) + " " + std::string(kVersion) + "\n";
}

const OptionSpec* find_long(std::string_view name) {
    for (const auto& o : kOptions) {
        if (o.long_name == name) {
            return &o;
        }
    }
    return nullptr;
}

const OptionSpec* find_short(char c) {
    for (const auto& o : kOptions) {
        if (o.short_name == c) {
            return &o;
        }
    }
    return nullptr;
}

std::string quote_arg(std::string_view arg) {
    return "'" + common::text::decode_lossy(arg) + "'";
}

}  // namespace

std::string ombrel_help(std::string_view program) {
    struct Row {
        std::string left;
        std::string_view help;
    };
    std::vector<Row> rows;
    for (const auto& o : kOptions) {
        rows.push_back({"-" + std::string(1, o.short_name) + ", " + option_spec(o), o.help});
    }
    rows.push_back({"-h, --help", "Print help"});
    rows.push_back({"-V, --version", "Print version"});
    std::size_t width = 0;
    for (const auto& r : rows) {
        width = std::max(width, r.left.size());
    }
    std::string all_args = "Options:";
    for (const auto& r : rows) {
        all_args += "\n  " + r.left;
        if (!r.help.empty()) {
            all_args += std::string(width - r.left.size() + 2, ' ') + std::string(r.help);
        }
    }
    return version_line() + std::string(kAuthor) + "\n" + std::string(kAbout) +
           "\n\nUsage: " + usage(program) + "\n\n" + all_args + "\n";
}

std::variant<Args, ParseExit> ombrel_args_from_command_line(const std::vector<std::string>& argv) {
    const std::string program = program_name(argv);
    const auto fail = [&](const std::string& message) {
        return ParseExit{2, error_screen(program, message)};
    };
    std::array<std::optional<std::string>, kOptions.size()> values;

    const auto take = [&](const OptionSpec& o, std::optional<std::string> value) -> std::optional<ParseExit> {
        if (!value) {
            return fail("a value is required for '" + option_spec(o) + "' but none was supplied");
        }
        if (!common::text::is_valid_utf8(*value)) {
            return fail("invalid UTF-8 was detected in one or more arguments");
        }
        auto& slot = values[static_cast<std::size_t>(&o - kOptions.data())];
        if (slot) {
            return fail("the argument '" + option_spec(o) + "' cannot be used multiple times");
        }
        slot = std::move(value);
        return std::nullopt;
    };

    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        const auto next_value = [&]() -> std::optional<std::string> {
            if (i + 1 < argv.size() && (argv[i + 1].size() < 2 || argv[i + 1][0] != '-')) {
                return argv[++i];
            }
            return std::nullopt;
        };
        if (arg == "--") {
            if (i + 1 < argv.size()) {
                return fail("unexpected argument " + quote_arg(argv[i + 1]) + " found");
            }
            break;
        }
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (name == "help" || name == "version") {
                if (eq != std::string::npos) {
                    return fail("unexpected value " + quote_arg(arg.substr(eq + 1)) + " for '--" + name +
                                "' found; no more were expected");
                }
                return name == "help" ? ParseExit{0, ombrel_help(program)} : ParseExit{0, version_line()};
            }
            const OptionSpec* o = find_long(name);
            if (o == nullptr) {
                return fail("unexpected argument " + quote_arg(arg) + " found");
            }
            auto value =
                eq == std::string::npos ? next_value() : std::optional<std::string>(arg.substr(eq + 1));
            if (auto exit = take(*o, std::move(value))) {
                return *exit;
            }
            continue;
        }
        if (arg.size() >= 2 && arg[0] == '-') {
            // A cluster of short flags, where a value option takes the rest of the word or the next one.
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const char c = arg[k];
                if (c == 'h') {
                    return ParseExit{0, ombrel_help(program)};
                }
                if (c == 'V') {
                    return ParseExit{0, version_line()};
                }
                const OptionSpec* o = find_short(c);
                if (o == nullptr) {
                    const std::size_t len = std::max<std::size_t>(1, common::text::char_len_at(arg, k));
                    return fail("unexpected argument " + quote_arg("-" + arg.substr(k, len)) + " found");
                }
                std::optional<std::string> value;
                if (k + 1 < arg.size()) {
                    value = arg.substr(arg[k + 1] == '=' ? k + 2 : k + 1);
                } else {
                    value = next_value();
                }
                if (auto exit = take(*o, std::move(value))) {
                    return *exit;
                }
                break;
            }
            continue;
        }
        return fail("unexpected argument " + quote_arg(arg) + " found");
    }

    std::string missing;
    for (std::size_t k = 0; k < kOptions.size(); ++k) {
        if (kOptions[k].required && !values[k]) {
            missing += "\n  " + option_spec(kOptions[k]);
        }
    }
    if (!missing.empty()) {
        return fail("the following required arguments were not provided:" + missing);
    }
    return Args{*values[0], *values[1], *values[2], values[3]};
}

namespace {

// Citation files are text; anything larger is refused before it is read.
constexpr std::uint64_t kMaxTextFileBytes = 64ull * 1024 * 1024;

[[nodiscard]] tl::expected<std::string, std::string> read_text_file(const std::string& path) {
    auto bytes = common::fs::read_file(path, kMaxTextFileBytes);
    if (!bytes) {
        if (bytes.error().kind == common::fs::ReadError::Kind::system) {
            return tl::unexpected(os_error_text(bytes.error().code.value()));
        }
        return tl::unexpected(common::fs::to_string(bytes.error()));
    }
    std::string data = std::move(*bytes);
    if (!common::text::is_valid_utf8(data)) {
        return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return data;
}

}  // namespace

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
    const auto write_checked = [&](auto&& write) {
        errno = 0;
        write();
        out.flush();
        if (!out) {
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
        common::Runtime::global();
    } catch (const std::exception& e) {
        err << "Failed building the Runtime: " << e.what() << "\n";
        return 101;
    }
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
