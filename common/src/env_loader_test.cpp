/*
 * Tests the environment file reader at two levels. Parameterised suites feed text straight to
 * parse and check entries or error positions, without touching the process environment. The
 * EnvLoad fixture writes real files into a temporary directory, calls load or load_nearest, and
 * reads the outcome back through getenv. Its tests share three variable names, which are cleared
 * before and after each test so that no result leaks into the next.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "test_support/temp_dir.hpp"

namespace common::env {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct ValueCase {
    std::string_view text;
    Entries entries;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValueCase. It makes a failing case print its input text.
void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class EnvParse : public ::testing::TestWithParam<ValueCase> {};

// The assertion on the error comes first, so a parse failure reports its message and not just a
// difference in entries.
TEST_P(EnvParse, ReadsTheValue) {
    auto parsed = parse(GetParam().text);
    ASSERT_FALSE(parsed.error) << to_string(*parsed.error);
    EXPECT_EQ(parsed.entries, GetParam().entries);
}

// Entries are compared in file order, and a repeated key yields two entries: parse does not merge
// duplicates, that is left to the step that sets variables. The rows also cover Windows line ends,
// a missing final newline, blanks around "=" and a quote running over two lines.
INSTANTIATE_TEST_SUITE_P(
    Lines, EnvParse,
    ::testing::Values(ValueCase{"A=1\nB = two \n", {{"A", "1"}, {"B", "two"}}},
                      ValueCase{"# comment\n\n   \nexport  PORT=8080\r\n", {{"PORT", "8080"}}},
                      ValueCase{"EMPTY=\nQ=\"\"", {{"EMPTY", ""}, {"Q", ""}}},
                      // The directory escaping that the desktop's template relies on.
                      ValueCase{R"(APP_DATA=C:\\Data\\my\ files\\)", {{"APP_DATA", R"(C:\Data\my files\)"}}},
                      ValueCase{R"(D="a \"quoted\" \\ \n line" # note)", {{"D", "a \"quoted\" \\ \n line"}}},
                      ValueCase{R"(S='C:\raw "kept" $HOME')", {{"S", R"(C:\raw "kept" $HOME)"}}},
                      ValueCase{"U=a#b\nV=a #b", {{"U", "a#b"}, {"V", "a"}}},
                      ValueCase{"MIX=a\"b c\"d'e f'", {{"MIX", "ab cde f"}}},
                      ValueCase{"M=\"first\nsecond\"\nN=3", {{"M", "first\nsecond"}, {"N", "3"}}},
                      ValueCase{"_x.y9=1", {{"_x.y9", "1"}}},
                      ValueCase{"A=1\nA=2", {{"A", "1"}, {"A", "2"}}}));

// The line counts from 1 and the index from 0. entries_before is the number of entries kept from
// the lines ahead of the error.
struct BadCase {
    std::string_view text;
    std::size_t line;
    std::size_t index;
    std::size_t entries_before;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class EnvParseError : public ::testing::TestWithParam<BadCase> {};

TEST_P(EnvParseError, StopsAtTheFirstBadLine) {
    const auto& c = GetParam();
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->line, c.line);
    EXPECT_EQ(parsed.error->index, c.index);
    EXPECT_EQ(parsed.entries.size(), c.entries_before);
}

// In "A=C:\Data" the backslash is at 4, and the index 5 points at the D after it, the character
// that makes the escape unknown. The NUL rows give explicit lengths, as a literal would be cut at
// the NUL. In the last row the NUL is on the second line at index 1, so the index counts within
// that line and not across the joined text.
INSTANTIATE_TEST_SUITE_P(Lines, EnvParseError,
                         ::testing::Values(BadCase{"A=1\nnot a pair\nB=2", 2, 4, 1},  // key then no "="
                                           BadCase{"A=1\nB=2\n1X=3\nC=4", 3, 0,
                                                   2},                        // key starts with a digit
                                           BadCase{"A=a b", 1, 4, 0},         // text after white space
                                           BadCase{R"(A=C:\Data)", 1, 5, 0},  // unknown escape
                                           BadCase{"A=ok\nB=\"open\nC=1", 2, 11, 1},  // quote never closed
                                           BadCase{"=1", 1, 0, 0}, BadCase{"export", 1, 6, 0},
                                           BadCase{std::string_view("A=1\nB=qwen\0x\nC=2", 16), 2, 6, 1},
                                           BadCase{std::string_view("A=\"x\ny\0\"", 8), 2, 1, 0}));

class EnvLoad : public ::testing::Test {
  protected:
    // Clears the names first, because a value inherited from the calling environment would be kept
    // by load and change the results.
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "a" / "b");
        for (auto name : kNames) {
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (auto name : kNames) {
            ::unsetenv(name);
        }
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before load
    // reads it.
    void write(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }
    // Tells an unset variable from an empty one, which getenv separates only by a null pointer.
    static std::string get(const char* name) {
        const char* v = std::getenv(name);
        return v == nullptr ? "(unset)" : v;
    }

    static constexpr const char* kNames[] = {"TESSARY_ENV_T1", "TESSARY_ENV_T2", "TESSARY_ENV_T3"};
    test_support::TempDir tmp_{"tessary-env-"};
    // Must be declared after tmp_, since members are initialised in declaration order and this one
    // reads tmp_.
    std::filesystem::path dir_ = tmp_.path();
};

// A variable set to the empty string counts as set, so T2 stays empty although the file gives it a
// value.
TEST_F(EnvLoad, VariablesAlreadySetKeepTheirValues) {
    ::setenv("TESSARY_ENV_T1", "from process", 1);
    ::setenv("TESSARY_ENV_T2", "", 1);
    write(dir_ / ".env", "TESSARY_ENV_T1=\"from file\"\nTESSARY_ENV_T2=file\nTESSARY_ENV_T3=added\n");
    auto loaded = load(dir_ / ".env");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, dir_ / ".env");
    EXPECT_EQ(get("TESSARY_ENV_T1"), "from process");
    EXPECT_EQ(get("TESSARY_ENV_T2"), "");
    EXPECT_EQ(get("TESSARY_ENV_T3"), "added");
}

// The comment line counts, which makes the bad line number 3. Its key fills indexes 0 to 13 and
// the blank is 14, so the error is at 15, where "=" was expected. The variable before it is set,
// the one after it is not.
TEST_F(EnvLoad, FirstBadLineStopsAndIsReportedWithItsNumber) {
    write(dir_ / ".env", "TESSARY_ENV_T1=1\n# fine\nTESSARY_ENV_T2 2\nTESSARY_ENV_T3=3\n");
    auto loaded = load(dir_ / ".env");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, Error::Kind::parse);
    EXPECT_EQ(loaded.error().line, 3u);
    EXPECT_EQ(
        to_string(loaded.error()),
        (dir_ / ".env").string() + ":3: error parsing line: 'TESSARY_ENV_T2 2', error at line index: 15");
    EXPECT_EQ(get("TESSARY_ENV_T1"), "1");
    EXPECT_EQ(get("TESSARY_ENV_T2"), "(unset)");
    EXPECT_EQ(get("TESSARY_ENV_T3"), "(unset)");
}

// The blank inside the unquoted value makes the line bad, and everything after the "=" is masked
// in the message.
TEST_F(EnvLoad, ABadLineShowsItsNameButNotItsValue) {
    write(dir_ / ".env", "TESSARY_ENV_T1=sk-secret value\n");
    auto loaded = load(dir_ / ".env");
    ASSERT_FALSE(loaded);
    const std::string text = to_string(loaded.error());
    EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("error parsing line: 'TESSARY_ENV_T1=***'"), std::string::npos) << text;
}

TEST_F(EnvLoad, ANulByteStopsAtItsLineNamingTheVariableNotTheValue) {
    // The length 61 is 17 + 27 + 17 bytes for the three lines. In the second, the name, "=" and
    // "qwen" take 19 bytes, which puts the NUL at index 19.
    write(dir_ / ".env",
          std::string_view("TESSARY_ENV_T1=1\nTESSARY_ENV_T2=qwen\0secret\nTESSARY_ENV_T3=3\n", 61));
    auto loaded = load(dir_ / ".env");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, Error::Kind::nul_byte);
    EXPECT_EQ(to_string(loaded.error()),
              (dir_ / ".env").string() + ":2: a NUL byte in the line of TESSARY_ENV_T2 at line index 19");
    EXPECT_EQ(get("TESSARY_ENV_T1"), "1");
    EXPECT_EQ(get("TESSARY_ENV_T2"), "(unset)");
    EXPECT_EQ(get("TESSARY_ENV_T3"), "(unset)");
}

// The search passes over the directory called .env in b and stops at the file in a. T2 stays unset
// because the file further up is not merged in.
TEST_F(EnvLoad, NearestFileUpwardsIsTheOnlyOneRead) {
    write(dir_ / ".env", "TESSARY_ENV_T1=top\nTESSARY_ENV_T2=top\n");
    write(dir_ / "a" / ".env", "TESSARY_ENV_T1=middle\n");
    std::filesystem::create_directories(dir_ / "a" / "b" / ".env");  // a directory is not a file
    auto loaded = load_nearest(".env", dir_ / "a" / "b");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, dir_ / "a" / ".env");
    EXPECT_EQ(get("TESSARY_ENV_T1"), "middle");
    EXPECT_EQ(get("TESSARY_ENV_T2"), "(unset)");
}

TEST_F(EnvLoad, MissingFileIsNotFound) {
    auto direct = load(dir_ / "absent.env");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, Error::Kind::not_found);
    // The search climbs past the temporary directory to the root, so the name has to be one that
    // exists nowhere above. The error then carries just this name, as no single path was tried.
    auto searched = load_nearest(".env.tessary-absent", dir_ / "a" / "b");
    ASSERT_FALSE(searched);
    EXPECT_EQ(searched.error().kind, Error::Kind::not_found);
    EXPECT_EQ(to_string(searched.error()), "environment file .env.tessary-absent not found");
}

// A directory opens or reads with a system error and a FIFO is refused as not regular; both must
// come back as io errors rather than as a successful load of nothing.
TEST_F(EnvLoad, UnreadableFileIsAnErrorNotAnEmptyFile) {
    std::filesystem::create_directories(dir_ / "dir.env");
    auto loaded = load(dir_ / "dir.env");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, Error::Kind::io);
    EXPECT_EQ(to_string(loaded.error()), "cannot read " + (dir_ / "dir.env").string() + ": Is a directory");
    // A FIFO without a writer would block the read for ever.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.env").c_str(), 0600), 0);
    auto fifo = load(dir_ / "fifo.env");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(to_string(fifo.error()),
              "cannot read " + (dir_ / "fifo.env").string() + ": not a regular file");
}

}  // namespace
}  // namespace common::env
