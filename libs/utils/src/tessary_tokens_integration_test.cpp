// tessary-tokens against the golden counts the reference implementation gives for the corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// getline drops the line break and adds no empty line after a final one: "a\n" and "a" both give
// one line. Empty lines in between are kept, so indexes stay aligned between files.
std::vector<std::string> lines_of(std::istream& in) {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Returns one string for each line the program prints. No lines come back when the pipe cannot be
// opened, and the caller's size check then fails.
std::vector<std::string> run_counts(const std::string& kind, const std::string& file) {
    const std::string command =
        "'" + std::string(TESSARY_TOKENS_PROGRAM) + "' --kind " + kind + " '" + file + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // pclose waits for the program to end; 0 means it exited normally with code 0.
    EXPECT_EQ(pclose(pipe), 0) << command;
    std::istringstream in(out);
    return lines_of(in);
}

TEST(TessaryTokens, MatchesTheReferenceOnTheCorpus) {
    const std::string data = TESSARY_UTILS_TESTDATA;
    std::ifstream golden_file(data + "/golden_counts.tsv");
    std::ifstream corpus_file(data + "/corpus.txt");
    auto golden = lines_of(golden_file);
    const auto corpus = lines_of(corpus_file);
    ASSERT_FALSE(golden.empty());
    ASSERT_EQ(golden.front(), "# qwen25\tqwen3\tbgem3");
    // Without the header, golden[i] belongs to corpus[i].
    golden.erase(golden.begin());
    ASSERT_GE(corpus.size(), 300U);
    ASSERT_EQ(golden.size(), corpus.size());

    const char* kinds[] = {"qwen25", "qwen3", "bgem3"};
    for (std::size_t k = 0; k < 3; ++k) {
        const auto counts = run_counts(kinds[k], data + "/corpus.txt");
        ASSERT_EQ(counts.size(), corpus.size()) << kinds[k];
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            std::istringstream row(golden[i]);
            std::string expected;
            // Each read overwrites the last, so column k remains: for k = 1 the row "5\t6\t7"
            // leaves "6".
            for (std::size_t column = 0; column <= k; ++column)
                std::getline(row, expected, '\t');
            // Every mismatch is counted, but only the first ten are printed.
            if (counts[i] != expected && ++mismatches <= 10) {
                ADD_FAILURE() << kinds[k] << " line " << i + 1 << " \"" << corpus[i] << "\": " << counts[i]
                              << " tokens, the reference gives " << expected;
            }
        }
        EXPECT_EQ(mismatches, 0U) << kinds[k];
    }
}

TEST(TessaryTokens, RejectsAnUnknownKind) {
    // Input comes from /dev/null, so the program cannot sit waiting for text.
    const std::string command =
        "'" + std::string(TESSARY_TOKENS_PROGRAM) + "' --kind gpt2 </dev/null 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0);
}

}  // namespace
