/*
 * Defines the command line, turns parsed options into Args, and fills in environment variables
 * that the user has not set. The option table feeds both the parser and the conversion, so a name
 * or default changed in one has to be matched in the other. The environment step is separate from
 * parsing: it loads a local settings file first and then adds built-in defaults.
 */
#include <cstdlib>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "quenda/cli.hpp"

#ifndef QUENDA_DEFAULT_URL
#define QUENDA_DEFAULT_URL "http://127.0.0.1:8000"
#endif

namespace quenda {
namespace {

using common::cli::Option;

// The conversion to Args dereferences every numeric option without a check, which relies on the
// defaults given here. OUTPUT has neither a default nor must(), so it stays optional.
constexpr Option kOptions[] = {
    Option('i', "input").value("INPUT").must().text("Input document path or directory"),
    Option('o', "output").value("OUTPUT").text("Output file path or directory (optional)"),
    Option('m', "markdown").text("Convert to markdown"),
    Option('c', "min-chars")
        .value("MIN_CHARS")
        .number()
        .or_default("500")
        .text("Minimum character count for markdown conversion"),
    Option('p', "min-pages")
        .value("MIN_PAGES")
        .number()
        .or_default("1")
        .text("Minimum number of pages to read"),
    Option('n', "max-concurrent")
        .value("MAX_CONCURRENT")
        .number()
        .or_default("10")
        .text("Maximum number of concurrent tasks"),
    Option('t', "timeout-seconds")
        .value("TIMEOUT_SECONDS")
        .number()
        .or_default("600")
        .text("Task timeout in seconds"),
};

constexpr auto kCommand = common::cli::Command("quenda", "0.1.0", kOptions)
                              .describe(
                                  "Turns PDF and Word documents into document trees, locally or through "
                                  "the document-analysis service");

// A variable whose bytes are not UTF-8 counts as missing, so the default overwrites it.
bool has_valid_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && common::text::is_valid_utf8(value);
}

}  // namespace

const common::cli::Command& quenda_args_command() {
    return kCommand;
}

std::variant<Args, common::cli::ParseExit> quenda_args_from_command_line(
    const std::vector<std::string>& argv) {
    auto parsed = common::cli::parse(kCommand, argv);
    // The parser can end the run instead of giving matches; that exit is handed to the caller
    // unchanged.
    if (auto* exit = std::get_if<common::cli::ParseExit>(&parsed)) {
        return std::move(*exit);
    }
    const auto& m = std::get<common::cli::Matches>(parsed);
    Args args;
    // INPUT is declared with must(), so a successful parse holds a value to dereference.
    args.input = *m.value("input");
    args.output = m.value("output");
    args.markdown = m.flag("markdown");
    args.min_chars = *m.u64("min-chars");
    args.min_pages = *m.u64("min-pages");
    args.max_concurrent = *m.u64("max-concurrent");
    args.timeout_seconds = *m.u64("timeout-seconds");
    return args;
}

// This changes the process environment, which setenv does not guard against concurrent getenv
// calls, so it belongs before other threads start.
void set_default_env_vars() {
    // A missing, unreadable or malformed file is no failure: the lines before a bad one stay applied.
    (void)common::env::load_nearest(".env.local");
    // The login default is built from this compiled-in base, not from a QUENDA_URL already in the
    // environment; pointing at another host means setting both variables.
    const std::string url = QUENDA_DEFAULT_URL;
    const std::pair<const char*, std::string> defaults[] = {
        {"QUENDA_URL", url},
        {"QUENDA_LOGIN_URL", url + "/api/auth/login"},
        {"QUENDA_ACCOUNT", ""},
        {"QUENDA_PWD", ""},
        {"HOLLIN_RESP_METADATA_KEY", "quenda_resp"},
        {"QUENDA_POLL_INTERVAL", "2000"},
        {"QUENDA_MAX_RETRIES", "500"},
    };
    for (const auto& [name, value] : defaults) {
        if (!has_valid_value(name)) {
            ::setenv(name, value.c_str(), 1);
            common::log::info("quenda", "Set default value for {}: {}", name, value);
        }
    }
}

}  // namespace quenda
