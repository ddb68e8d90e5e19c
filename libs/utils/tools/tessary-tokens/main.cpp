// tessary-tokens --kind qwen25|qwen3|bgem3 [FILE]
// Prints, for each line of FILE (or standard input), its token count with special tokens added. The
// escapes \n, \r, \t and \\ in a line stand for those characters.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "utils/tokens.hpp"

namespace {

// Counts the tokens of each input line with the tokenizer that --kind selects. main settles the
// arguments first, then picks the file or standard input, restores each line's real text with
// decode_escapes and passes it to utils::count_tokens. The counts are held in memory until the
// input ends, so a read error prints none of them. Exit code 2 means a usage mistake, 1 an input
// or output failure.
constexpr const char* kUsage = "usage: tessary-tokens --kind qwen25|qwen3|bgem3 [FILE]\n";

// A known escape consumes both characters, so an escaped backslash cannot begin another escape:
// \\n gives a backslash and the letter n, not a newline. An unknown pair such as \x, or a lone
// backslash at the end, passes through unchanged.
std::string decode_escapes(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            const char next = line[i + 1];
            const char decoded = next == 'n'    ? '\n'
                                 : next == 'r'  ? '\r'
                                 : next == 't'  ? '\t'
                                 : next == '\\' ? '\\'
                                                : 0;
            if (decoded != 0) {
                out.push_back(decoded);
                ++i;
                continue;
            }
        }
        out.push_back(line[i]);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<utils::TokenizerKind> kind;
    std::optional<std::string> file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--kind" && i + 1 < argc) {
            kind = utils::parse_tokenizer_kind(argv[++i]);
            if (!kind) {
                std::cerr << "tessary-tokens: unknown kind \"" << argv[i] << "\"\n" << kUsage;
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (!file && !arg.starts_with("-")) {
            // One file at most: a second name fails the !file test and ends in the usage error.
            file = std::string(arg);
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (!kind) {
        std::cerr << kUsage;
        return 2;
    }

    std::ifstream in_file;
    if (file) {
        in_file.open(*file, std::ios::binary);
        if (!in_file) {
            std::cerr << "tessary-tokens: cannot open " << *file << "\n";
            return 1;
        }
    }
    std::istream& in = file ? static_cast<std::istream&>(in_file) : std::cin;
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line))
        out << utils::count_tokens(decode_escapes(line), *kind) << '\n';
    // getline stops the loop both at the end of input and on a failure; bad() tells the two apart.
    if (in.bad()) {
        std::cerr << "tessary-tokens: read error\n";
        return 1;
    }
    std::cout << out.str();
    return std::cout.good() ? 0 : 1;
}
