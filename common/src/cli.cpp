/*
 * Parses a command line against a table of options and builds the help, version and error texts.
 * parse goes through the words once, hands each option to take, which checks and stores it, then
 * looks for missing required options and fills in defaults. It yields either a Matches or a
 * ParseExit with an exit code and the text to show. Nothing here prints or ends the process, save
 * for a lookup of an option missing from the table, which aborts.
 */
#include "common/cli.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/text.hpp"

namespace common::cli {
namespace {

// An option without a value name takes no value; parsing and help both rest on this.
bool is_flag(const Option& o) {
    return o.value_name.empty();
}

std::string option_spec(const Option& o) {
    std::string spec = "--" + std::string(o.long_name);
    if (!is_flag(o)) {
        spec += " <" + std::string(o.value_name) + ">";
    }
    return spec;
}

std::string usage(const Command& command, std::string_view program) {
    std::string u(program);
    u += " [OPTIONS]";
    // Only required options are spelled out; the rest are covered by [OPTIONS].
    for (const auto& o : command.options) {
        if (o.required) {
            u += " " + option_spec(o);
        }
    }
    return u;
}

std::string quote_arg(std::string_view arg) {
    return "'" + common::text::decode_lossy(arg) + "'";
}

// The reason a value is refused for its option's kind, nothing when it is fine.
std::optional<std::string> check_value(const Option& o, const std::string& value) {
    if (o.kind == Kind::u64) {
        auto parsed = common::text::parse_u64(value);
        if (!parsed) {
            return parsed.error();
        }
    }
    return std::nullopt;
}

}  // namespace

std::string program_name(const Command& command, const std::vector<std::string>& argv) {
    // Falls back to the command's name when there is no program path; otherwise /usr/bin/tool
    // gives tool.
    if (argv.empty() || argv[0].empty()) {
        return std::string(command.name);
    }
    const std::size_t slash = argv[0].find_last_of('/');
    return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

std::string version_line(const Command& command) {
    return std::string(command.name) + " " + std::string(command.version) + "\n";
}

std::string error_screen(const Command& command, std::string_view program, std::string_view message) {
    return "error: " + std::string(message) + "\n\nUsage: " + usage(command, program) +
           "\n\nFor more information, try '--help'.\n";
}

std::string help(const Command& command, std::string_view program) {
    struct Row {
        std::string left;
        std::string help;
    };
    std::vector<Row> rows;
    for (const auto& o : command.options) {
        // Four spaces take the place of a short name such as '-n, ', so that the long names line
        // up.
        std::string left = o.short_name != 0 ? "-" + std::string(1, o.short_name) + ", " : "    ";
        std::string text(o.help);
        if (!o.default_value.empty()) {
            text +=
                (text.empty() ? "" : " ") + std::string("[default: ") + std::string(o.default_value) + "]";
        }
        rows.push_back({left + option_spec(o), text});
    }
    rows.push_back({"-h, --help", "Print help"});
    rows.push_back({"-V, --version", "Print version"});
    // Measured over all rows, the built-in two included, so the help texts share one column: the
    // longest left side gets two spaces, one that is 5 shorter gets 7.
    std::size_t width = 0;
    for (const auto& r : rows) {
        width = std::max(width, r.left.size());
    }
    std::string all_args = "Options:";
    for (const auto& r : rows) {
        all_args += "\n  " + r.left;
        // A row without help text gets no padding, so its line does not end in blanks.
        if (!r.help.empty()) {
            all_args += std::string(width - r.left.size() + 2, ' ') + r.help;
        }
    }
    std::string head;
    if (command.name_version_header) {
        head = version_line(command);
        if (!command.author.empty()) {
            head += std::string(command.author) + "\n";
        }
    }
    if (!command.about.empty()) {
        head += std::string(command.about) + "\n\n";
    }
    return head + "Usage: " + usage(command, program) + "\n\n" + all_args + "\n";
}

std::size_t Matches::index_of(std::string_view long_name) const {
    for (std::size_t k = 0; k < options_.size(); ++k) {
        if (options_[k].long_name == long_name) {
            return k;
        }
    }
    // Asking for an option the table does not have is a mistake in the program itself.
    std::abort();
}

const std::optional<std::string>& Matches::value(std::string_view long_name) const {
    return values_[index_of(long_name)];
}

std::optional<std::uint64_t> Matches::u64(std::string_view long_name) const {
    const auto& text = value(long_name);
    if (!text) {
        return std::nullopt;
    }
    auto parsed = common::text::parse_u64(*text);
    // Text that is not a number gives nothing, just like an absent option; for options of kind u64
    // parse has already refused it.
    return parsed ? std::optional<std::uint64_t>(*parsed) : std::nullopt;
}

bool Matches::flag(std::string_view long_name) const {
    return flags_[index_of(long_name)];
}

std::variant<Matches, ParseExit> parse(const Command& command, const std::vector<std::string>& argv) {
    const std::string program = program_name(command, argv);
    // Usage errors end with exit code 2, help and version with 0.
    const auto fail = [&](const std::string& message) {
        return ParseExit{2, error_screen(command, program, message)};
    };
    const auto options = command.options;
    Matches m;
    m.options_ = options;
    m.values_.assign(options.size(), std::nullopt);
    m.flags_.assign(options.size(), false);
    std::vector<bool> seen(options.size(), false);

    const auto find_long = [&](std::string_view name) -> const Option* {
        for (const auto& o : options) {
            if (o.long_name == name) {
                return &o;
            }
        }
        return nullptr;
    };
    const auto find_short = [&](char c) -> const Option* {
        for (const auto& o : options) {
            if (o.short_name != 0 && o.short_name == c) {
                return &o;
            }
        }
        return nullptr;
    };
    // Stores one option and returns nothing on success, or the exit that ends the parse.
    const auto take = [&](const Option& o, std::optional<std::string> value) -> std::optional<ParseExit> {
        // The position in the table indexes seen, values_ and flags_ alike. The subtraction works
        // only because o refers to an element of options itself, not to a copy.
        const auto k = static_cast<std::size_t>(&o - options.data());
        if (seen[k]) {
            return fail("the argument '" + option_spec(o) + "' cannot be used multiple times");
        }
        seen[k] = true;
        if (is_flag(o)) {
            m.flags_[k] = true;
            return std::nullopt;
        }
        if (!value) {
            return fail("a value is required for '" + option_spec(o) + "' but none was supplied");
        }
        if (!common::text::is_valid_utf8(*value)) {
            return fail("invalid UTF-8 was detected in one or more arguments");
        }
        if (auto reason = check_value(o, *value)) {
            // A refused value names the option and the reason; there is no usage line on this screen.
            return ParseExit{2, "error: invalid value " + quote_arg(*value) + " for '" + option_spec(o) +
                                    "': " + *reason + "\n\nFor more information, try '--help'.\n"};
        }
        m.values_[k] = std::move(value);
        return std::nullopt;
    };

    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        const auto next_value = [&]() -> std::optional<std::string> {
            // A following word that looks like an option is not taken as a value, so '-5' is left
            // alone, but a lone '-' or an empty word is accepted. Taking one moves i on, so the
            // main loop does not read it again.
            if (i + 1 < argv.size() && (argv[i + 1].size() < 2 || argv[i + 1][0] != '-')) {
                return argv[++i];
            }
            return std::nullopt;
        };
        if (arg == "--") {
            // Positional arguments are not accepted, so '--' may only come last.
            if (i + 1 < argv.size()) {
                return fail("unexpected argument " + quote_arg(argv[i + 1]) + " found");
            }
            break;
        }
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            // For '--size=10' eq is 6 and the name is the 4 characters from position 2.
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const Option* o = find_long(name);
            // The table comes first: an option of its own named help or version replaces the
            // built-in one.
            const bool builtin = o == nullptr && (name == "help" || name == "version");
            if (eq != std::string::npos && (builtin || (o != nullptr && is_flag(*o)))) {
                return fail("unexpected value " + quote_arg(arg.substr(eq + 1)) + " for '--" + name +
                            "' found; no more were expected");
            }
            if (builtin) {
                // Ends the parse at once, so help works even when required options are missing,
                // but an error in an earlier word comes first.
                return name == "help" ? ParseExit{0, help(command, program)}
                                      : ParseExit{0, version_line(command)};
            }
            if (o == nullptr) {
                return fail("unexpected argument " + quote_arg(arg) + " found");
            }
            std::optional<std::string> value;
            if (!is_flag(*o)) {
                // '--name=' gives an empty value, which counts as supplied, while a missing word
                // gives none.
                value =
                    eq == std::string::npos ? next_value() : std::optional<std::string>(arg.substr(eq + 1));
            }
            if (auto exit = take(*o, std::move(value))) {
                return *exit;
            }
            continue;
        }
        // A lone '-' is too short to be a cluster and is refused below.
        if (arg.size() >= 2 && arg[0] == '-') {
            // A cluster of short flags, where a value option takes the rest of the word or the next one.
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const char c = arg[k];
                const Option* o = find_short(c);
                if (o == nullptr && c == 'h') {
                    return ParseExit{0, help(command, program)};
                }
                if (o == nullptr && c == 'V') {
                    return ParseExit{0, version_line(command)};
                }
                if (o == nullptr) {
                    // Quotes the whole character, not one byte of it, and takes at least one byte
                    // so that malformed text still shows something.
                    const std::size_t len = std::max<std::size_t>(1, common::text::char_len_at(arg, k));
                    return fail("unexpected argument " + quote_arg("-" + arg.substr(k, len)) + " found");
                }
                if (is_flag(*o)) {
                    if (auto exit = take(*o, std::nullopt)) {
                        return *exit;
                    }
                    continue;
                }
                std::optional<std::string> value;
                if (k + 1 < arg.size()) {
                    // '-n5' and '-n=5' both give 5; with '-n' at the end of the word the next word
                    // is tried.
                    value = arg.substr(arg[k + 1] == '=' ? k + 2 : k + 1);
                } else {
                    value = next_value();
                }
                if (auto exit = take(*o, std::move(value))) {
                    return *exit;
                }
                // The value used up the rest of the word, so no more flags are read from it.
                break;
            }
            continue;
        }
        return fail("unexpected argument " + quote_arg(arg) + " found");
    }

    std::string missing;
    for (std::size_t k = 0; k < options.size(); ++k) {
        // Runs before defaults are filled in and asks only what was typed, so a default does not
        // satisfy a required option.
        if (options[k].required && !seen[k]) {
            missing += "\n  " + option_spec(options[k]);
        }
    }
    if (!missing.empty()) {
        return fail("the following required arguments were not provided:" + missing);
    }
    // Defaults are text and pass the same checks as typed values.
    for (std::size_t k = 0; k < options.size(); ++k) {
        if (!seen[k] && !options[k].default_value.empty()) {
            std::string value(options[k].default_value);
            if (auto reason = check_value(options[k], value)) {
                return fail("invalid default " + quote_arg(value) + " for '" + option_spec(options[k]) +
                            "': " + *reason);
            }
            m.values_[k] = std::move(value);
        }
    }
    return m;
}

}  // namespace common::cli
