/*
 * Reads environment files and sets the variables they name without replacing ones already set.
 * load_nearest walks up from a directory and hands the first matching file to load, which reads it
 * and passes the text to parse. parse splits the text into lines, and parse_line with parse_value
 * turns each into an entry, a skip or an error, joining lines while a quote stays open. Parsing
 * stops at the first error but keeps the entries before it, and load still applies those before
 * returning the error.
 */
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/fs.hpp"

namespace common::env {
namespace {

enum class Outcome { skip, entry, bad, open_quote };

// Key and value are filled only for an entry; the other outcomes leave them empty. For an open
// quote the index is the length of the text read so far.
struct LineResult {
    Outcome outcome;
    std::string key;
    std::string value;
    std::size_t index = 0;  // of the offending character when bad
};

bool blank(char c) {
    return c == ' ' || c == '\t';
}
bool key_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool key_char(char c) {
    return key_start(c) || (c >= '0' && c <= '9') || c == '.';
}

// Reads the value as a small state machine over quotes and escapes. Quoted and bare pieces join
// without a gap, so a"b c"d gives ab cd. The whole line comes in with an offset, so that an error
// index counts from the start of the line and not of the value.
LineResult parse_value(std::string_view input, std::size_t offset, LineResult result) {
    bool single = false;
    bool dbl = false;
    bool escaped = false;
    bool expecting_end = false;
    for (std::size_t i = offset; i < input.size(); ++i) {
        char c = input[i];
        // The first blank outside quotes ends the value; after it only blanks or a comment may
        // follow. "A=a b" therefore fails at index 4, while in "a#b" the # is part of the value
        // because no blank precedes it.
        if (expecting_end) {
            if (blank(c)) {
                continue;
            }
            if (c == '#') {
                break;
            }
            return {Outcome::bad, {}, {}, i};
        }
        // Must come before the quote checks, or an escaped quote would close the string. Inside
        // single quotes this state is never entered, so backslashes there stay literal.
        if (escaped) {
            escaped = false;
            switch (c) {
                case '\\':
                case '\'':
                case '"':
                case '$':
                case ' ':
                    result.value.push_back(c);
                    break;
                case 'n':
                    result.value.push_back('\n');
                    break;
                default:
                    return {Outcome::bad, {}, {}, i};
            }
        } else if (single) {
            if (c == '\'') {
                single = false;
            } else {
                result.value.push_back(c);
            }
        } else if (dbl) {
            if (c == '"') {
                dbl = false;
            } else if (c == '\\') {
                escaped = true;
            } else {
                result.value.push_back(c);
            }
        } else if (c == '\'') {
            single = true;
        } else if (c == '"') {
            dbl = true;
        } else if (c == '\\') {
            escaped = true;
        } else if (blank(c)) {
            expecting_end = true;
        } else {
            result.value.push_back(c);
        }
    }
    // Tested before the dangling escape, since dbl stays set during an escape. A line ending in a
    // backslash inside double quotes thus counts as open, and the newline joined next is then
    // rejected as an unknown escape.
    if (single || dbl) {
        return {Outcome::open_quote, {}, {}, input.size()};
    }
    if (escaped) {
        return {Outcome::bad, {}, {}, input.size()};
    }
    result.outcome = Outcome::entry;
    return result;
}

LineResult parse_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) {
        ++i;
    }
    if (i == line.size() || line[i] == '#') {
        return {Outcome::skip, {}, {}, 0};
    }
    // The size check guards the read of line[i + 6]. The word counts as a prefix only when a blank
    // follows: "export=1" sets a variable called export, and a lone "export" is read as a key and
    // fails at index 6 for lack of "=".
    if (line.substr(i).starts_with("export") && i + 6 < line.size() && blank(line[i + 6])) {
        i += 6;
        while (i < line.size() && blank(line[i])) {
            ++i;
        }
    }
    if (i == line.size() || !key_start(line[i])) {
        return {Outcome::bad, {}, {}, i};
    }
    auto key_begin = i;
    while (i < line.size() && key_char(line[i])) {
        ++i;
    }
    LineResult result{Outcome::entry, std::string(line.substr(key_begin, i - key_begin)), {}, 0};
    while (i < line.size() && blank(line[i])) {
        ++i;
    }
    if (i == line.size() || line[i] != '=') {
        return {Outcome::bad, {}, {}, i};
    }
    ++i;
    while (i < line.size() && blank(line[i])) {
        ++i;
    }
    return parse_value(line, i, std::move(result));
}

// The name a line sets, as far as it can be read; empty when it starts with something else.
std::string key_of(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) {
        ++i;
    }
    if (line.substr(i).starts_with("export") && i + 6 < line.size() && blank(line[i + 6])) {
        i += 6;
        while (i < line.size() && blank(line[i])) {
            ++i;
        }
    }
    const std::size_t begin = i;
    // The first character must satisfy the stricter key_start; digits and dots are accepted only
    // after it.
    while (i < line.size() && key_char(line[i]) && (i > begin || key_start(line[i]))) {
        ++i;
    }
    return std::string(line.substr(begin, i - begin));
}

// Serialises the setenv calls of concurrent loads, because setenv need not be thread safe.
std::mutex g_load_mutex;

// Environment files are a few lines; anything this large is not one.
constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;

}  // namespace

std::string to_string(const Error& error) {
    switch (error.kind) {
        case Error::Kind::not_found:
            return fmt::format("environment file {} not found", error.path.string());
        case Error::Kind::io:
            return fmt::format("cannot read {}: {}", error.path.string(), error.text);
        case Error::Kind::parse:
        case Error::Kind::nul_byte:
            break;
    }
    // parse leaves the path empty, so text parsed from memory is reported by line number alone.
    auto where = error.path.empty() ? fmt::format("line {}", error.line)
                                    : fmt::format("{}:{}", error.path.string(), error.line);
    // The value may be an access key, and this text is printed and logged: only the name part is shown.
    if (error.kind == Error::Kind::nul_byte) {
        if (error.text.empty()) {
            return fmt::format("{}: a NUL byte at line index {}", where, error.index);
        }
        return fmt::format("{}: a NUL byte in the line of {} at line index {}", where, error.text,
                           error.index);
    }
    std::string shown = error.text;
    // "A=b c" is shown as "A=***". A line with nothing after the "=" has no value to hide and is
    // shown as it is.
    if (const auto eq = shown.find('='); eq != std::string::npos && eq + 1 < shown.size()) {
        shown = shown.substr(0, eq + 1) + "***";
    }
    return fmt::format("{}: error parsing line: '{}', error at line index: {}", where, shown, error.index);
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
    return os << to_string(error);
}

Parsed parse(std::string_view text) {
    Parsed parsed;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Without a newline nl is npos, and substr then takes the rest of the text. A final
        // newline adds no empty line at the end.
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    // A NUL byte would silently cut the value where the environment stores it.
    const auto nul_in = [&](std::size_t n, std::size_t first) {
        const auto at = lines[n].find('\0');
        if (at == std::string_view::npos) {
            return false;
        }
        // The position and line number are those of the line holding the NUL byte, but the name
        // comes from the line where the entry began, as a continuation line has no name of its
        // own.
        parsed.error = Error{Error::Kind::nul_byte, {}, n + 1, at, key_of(lines[first])};
        return true;
    };
    for (std::size_t n = 0; n < lines.size(); ++n) {
        // n moves forward over continuation lines, so the starting line is kept for the error
        // report.
        auto first = n;
        if (nul_in(n, first)) {
            break;
        }
        std::string joined(lines[n]);
        auto result = parse_line(joined);
        // An open quote carries the value on over the following lines.
        bool stopped = false;
        while (result.outcome == Outcome::open_quote && n + 1 < lines.size()) {
            if (nul_in(n + 1, first)) {
                stopped = true;
                break;
            }
            joined.push_back('\n');
            joined.append(lines[++n]);
            // Parses the joined text again from its start, so an index counts across the joined
            // lines: B="open followed by C=1 ends unclosed at 7 + 1 + 3 = 11.
            result = parse_line(joined);
        }
        if (stopped) {
            break;
        }
        if (result.outcome == Outcome::skip) {
            continue;
        }
        // A quote still open at the end of the text also lands here and is reported as a parse
        // error.
        if (result.outcome != Outcome::entry) {
            parsed.error = Error{Error::Kind::parse, {}, first + 1, result.index, std::string(lines[first])};
            break;
        }
        parsed.entries.emplace_back(std::move(result.key), std::move(result.value));
    }
    return parsed;
}

tl::expected<std::filesystem::path, Error> load(const std::filesystem::path& file) {
    // A FIFO or a device would block or stream for ever; the reader refuses both before reading.
    auto read = fs::read_file(file, kMaxFileBytes);
    if (!read) {
        const fs::ReadError& e = read.error();
        switch (e.kind) {
            case fs::ReadError::Kind::system:
                return tl::make_unexpected(Error{
                    e.code == std::errc::no_such_file_or_directory ? Error::Kind::not_found : Error::Kind::io,
                    file, 0, 0, e.code.message()});
            case fs::ReadError::Kind::not_regular_file:
                return tl::make_unexpected(Error{Error::Kind::io, file, 0, 0, "not a regular file"});
            case fs::ReadError::Kind::too_large:
                return tl::make_unexpected(Error{Error::Kind::io, file, 0, 0,
                                                 fmt::format("{} bytes, more than {}", e.size, e.limit)});
        }
    }
    const std::string& content = *read;
    auto parsed = parse(content);
    std::lock_guard lock(g_load_mutex);
    // Runs before the error check, so entries ahead of a bad line take effect even when load
    // fails. If a file names a variable twice, the first one wins, because the second setenv finds
    // it set.
    for (const auto& [key, value] : parsed.entries) {
        ::setenv(key.c_str(), value.c_str(), 0);  // 0: a variable that is set keeps its value
    }
    if (parsed.error) {
        parsed.error->path = file;
        return tl::make_unexpected(*parsed.error);
    }
    return file;
}

// An empty start means the current directory. The path is made absolute so that the walk can reach
// the root. The nearest file decides the result: if it fails to load, its error is returned and no
// higher directory is tried.
tl::expected<std::filesystem::path, Error> load_nearest(std::string_view name,
                                                        const std::filesystem::path& start) {
    std::error_code ec;
    auto dir = start.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(start, ec);
    if (ec) {
        return tl::make_unexpected(Error{Error::Kind::io, std::filesystem::path(name), 0, 0, ec.message()});
    }
    while (true) {
        auto candidate = dir / name;
        // A missing candidate or a directory of that name gives false, and the search goes on
        // upwards; ec is not looked at here.
        if (std::filesystem::is_regular_file(candidate, ec)) {
            return load(candidate);
        }
        // Tested after the candidate, so the root directory is searched too before the loop ends.
        if (!dir.has_relative_path()) {
            break;
        }
        dir = dir.parent_path();
    }
    return tl::make_unexpected(Error{Error::Kind::not_found, std::filesystem::path(name), 0, 0, {}});
}

}  // namespace common::env
