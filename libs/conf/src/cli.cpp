/*
 * Turns the process's arguments into a verbosity count, or into a text and exit status.
 * `parse_cli` does no input or output and reports help and errors alike through its error value;
 * `process_cli` fetches the arguments, calls it, and is the one place that prints and exits.
 * `ignore_process_arguments` sets a process-wide flag that `process_cli` reads, so it has to be
 * called first to have an effect. `verbosity_for` then maps the count to a level.
 */
#include <atomic>
#include <conf/cli.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace conf {

namespace {

constexpr std::string_view kUsage = "Usage: Tessary [OPTIONS]";

CliExit usage_error(const std::string& reason) {
    return CliExit{
        2, "error: " + reason + "\n\n" + std::string(kUsage) + "\n\nFor more information, try '--help'.\n"};
}

// Reads the arguments from Linux's /proc, so callers need not hand down `argv`. Each argument
// there ends with a NUL byte, which keeps empty arguments too. If the file cannot be opened the
// list is empty, as if no options were given.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (const char ch : all) {
        if (ch == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    if (!args.empty())
        args.erase(args.begin());
    return args;
}

}  // namespace

std::string cli_help() {
    return "Tessary is an intelligent file management system capable of smart file naming and "
           "categorization\n"
           "\n" +
           std::string(kUsage) +
           "\n"
           "\n"
           "Options:\n"
           "  -v, --verbose...  Verbose mode\n"
           "  -h, --help        Print help\n";
}

tl::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args) {
    unsigned count = 0;
    bool seen = false;
    auto add = [&] {
        seen = true;
        // Stops at 255 so the cast to eight bits cannot wrap: 300 occurrences give 255, not 44.
        if (count < 255)
            ++count;
    };
    bool options_done = false;
    // Arguments are taken left to right and the first help request or error decides: "-vh" gives
    // help, while "-xh" is an error about "-x".
    for (const std::string_view arg : args) {
        // No positional argument is accepted, so a lone "-", an empty string and anything after
        // "--" all end here.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            return tl::unexpected(usage_error("unexpected argument '" + std::string(arg) + "' found"));
        }
        if (arg == "--") {
            options_done = true;
        } else if (arg == "--help") {
            return tl::unexpected(CliExit{0, cli_help()});
        } else if (arg == "--verbose") {
            add();
        } else if (arg.starts_with("--verbose=")) {
            return tl::unexpected(usage_error("unexpected value '" + std::string(arg.substr(10)) +
                                              "' for '--verbose' found; no more were expected"));
        } else if (arg.starts_with("--")) {
            return tl::unexpected(usage_error("unexpected argument '" + std::string(arg) + "' found"));
        } else {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                if (arg[k] == 'v') {
                    add();
                } else if (arg[k] == 'h') {
                    return tl::unexpected(CliExit{0, cli_help()});
                } else if (arg[k] == '=' && k > 1 && arg[k - 1] == 'v') {
                    return tl::unexpected(usage_error("unexpected value '" + std::string(arg.substr(k + 1)) +
                                                      "' for '--verbose' found; no more were expected"));
                } else {
                    return tl::unexpected(
                        usage_error("unexpected argument '-" + std::string(1, arg[k]) + "' found"));
                }
            }
        }
    }
    return Cli{static_cast<std::uint8_t>(seen ? count : 3)};
}

namespace {

std::atomic<bool>& arguments_ignored() {
    static std::atomic<bool> ignored{false};
    return ignored;
}

}  // namespace

void ignore_process_arguments() {
    arguments_ignored().store(true);
}

Cli process_cli() {
    std::vector<std::string> args;
    // The variable counts as set even when its value is empty.
    if (std::getenv("TESSARY_TEST") == nullptr && !arguments_ignored().load())
        args = own_arguments();
    // The views point into the strings of `args`, which must stay unchanged until parsing is done.
    const std::vector<std::string_view> views(args.begin(), args.end());
    auto cli = parse_cli(views);
    if (cli)
        return *cli;
    std::FILE* stream = cli.error().status == 0 ? stdout : stderr;
    std::fputs(cli.error().text.c_str(), stream);
    std::fflush(stream);
    std::exit(cli.error().status);
}

// The cast relies on the enumerators 1 to 4 matching the counts. `parse_cli` never yields 0, as a
// seen option counts at least one, but other callers may pass it.
Verbosity verbosity_for(std::uint8_t count) {
    if (count >= 1 && count <= 4)
        return static_cast<Verbosity>(count);
    return Verbosity::trace;
}

}  // namespace conf
