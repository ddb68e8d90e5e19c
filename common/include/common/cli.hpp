// A table-driven command-line parser for the console programs, with the usual help, version and error
// screens:
//
//   using common::cli::Option;
//   constexpr Option kOptions[] = {
//       Option('i', "input").value("INPUT").must().text("Input"),
//       Option('m', "markdown").text("Convert to markdown"),   // a flag
//       Option('c', "min-chars").value("MIN_CHARS").number().or_default("500").text("Minimum characters"),
//   };
//   constexpr auto kCommand = common::cli::Command("tool", "0.1.0", kOptions).describe("What it does");
//   auto parsed = common::cli::parse(command, argv);   // Matches, or the screen and exit status
//
// Options come in any order; a value follows its option as the next argument or is attached to it (after
// "=" for the long form, directly or after "=" for the short form); short flags may be clustered. Defaults
// are text and go through the same checks as typed values. An option given twice, an unknown option, a
// positional argument, a missing value or required option are usage errors (status 2, standard error);
// help and version requests give status 0 and their screen on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common::cli {

enum class Kind {
    text,  // any UTF-8 text
    u64,   // an unsigned 64-bit decimal number: optional "+", then digits
};

struct Option {
    char short_name = 0;          // 0 for none
    std::string_view long_name;   // without the leading "--"
    std::string_view value_name;  // empty for a flag, which takes no value
    bool required = false;
    Kind kind = Kind::text;
    std::string_view default_value;  // empty for none
    std::string_view help;           // may be empty

    // A flag until value() names its value.
    constexpr Option(char short_form, std::string_view long_form)
        : short_name(short_form), long_name(long_form) {}
    constexpr Option& value(std::string_view name) { return value_name = name, *this; }
    constexpr Option& must() { return required = true, *this; }
    constexpr Option& number() { return kind = Kind::u64, *this; }
    constexpr Option& or_default(std::string_view text) { return default_value = text, *this; }
    constexpr Option& text(std::string_view line) { return help = line, *this; }
};

struct Command {
    std::string_view name;
    std::string_view version;
    std::string_view author;  // shown under the name and version line when the header is on
    std::string_view about;
    // Whether the help screen starts with "<name> <version>" and the author line before the about text.
    bool name_version_header = false;
    std::span<const Option> options;

    constexpr Command(std::string_view command_name, std::string_view command_version,
                      std::span<const Option> table)
        : name(command_name), version(command_version), options(table) {}
    constexpr Command& describe(std::string_view line) { return about = line, *this; }
    constexpr Command& header(std::string_view by) { return author = by, name_version_header = true, *this; }
};

// How parsing ended when it did not give matches.
struct ParseExit {
    int status = 0;    // 0 for help and version, 2 for a usage error
    std::string text;  // the whole screen, ending with a line feed
};

class Matches {
  public:
    // The option's value (typed or default), nothing when it has none. LONG_NAME names a value option.
    [[nodiscard]] const std::optional<std::string>& value(std::string_view long_name) const;
    // A u64 option's value; present whenever value() is.
    [[nodiscard]] std::optional<std::uint64_t> u64(std::string_view long_name) const;
    // Whether a flag was given.
    [[nodiscard]] bool flag(std::string_view long_name) const;

  private:
    friend std::variant<Matches, ParseExit> parse(const Command& command,
                                                  const std::vector<std::string>& argv);
    std::span<const Option> options_;
    std::vector<std::optional<std::string>> values_;
    std::vector<bool> flags_;
    [[nodiscard]] std::size_t index_of(std::string_view long_name) const;
};

// ARGV[0] names the program in the usage line (its last path component).
[[nodiscard]] std::variant<Matches, ParseExit> parse(const Command& command,
                                                     const std::vector<std::string>& argv);

// The help screen of a program started as PROGRAM.
[[nodiscard]] std::string help(const Command& command, std::string_view program);
// "<name> <version>\n"
[[nodiscard]] std::string version_line(const Command& command);
// The usage error screen: "error: MESSAGE", the usage line and the pointer to --help.
[[nodiscard]] std::string error_screen(const Command& command, std::string_view program,
                                       std::string_view message);
// The last component of ARGV[0], or the command's name when there is none.
[[nodiscard]] std::string program_name(const Command& command, const std::vector<std::string>& argv);

}  // namespace common::cli
