/*
 * Checks the file categorization without a model or a real cache. A scripted source maps exact
 * texts to small vectors, stores what the code under test caches, and records each text it is
 * asked to embed. The tests run the coroutines to their end with block_on and check the chosen
 * directory, the score and, where it matters, the recorded calls. Because vectors are found by
 * exact text, the helper that spells out a directory text has to match the production format
 * character by character.
 */
#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "fake_profile_sync.hpp"
#include "server/file_categorize.hpp"
#include "utils/tokens.hpp"

namespace {

// Scripted vectors by text, an in-memory cache and a record of every embedding call.
struct FakeEmbeddings {
    // A text without an entry here makes its embedding fail, which is how the tests script a
    // failure.
    std::map<std::string, std::vector<float>> vectors;
    std::map<std::string, std::vector<float>> cache;
    std::vector<std::string> embedded;

    server::EmbeddingSource source() {
        server::EmbeddingSource s;
        // The three callbacks hold a pointer to this object, so it must outlive the source and any
        // coroutine using it.
        s.lookup = [this](std::string text) -> boost::asio::awaitable<std::optional<std::vector<float>>> {
            auto it = cache.find(text);
            co_return it == cache.end() ? std::nullopt : std::optional(it->second);
        };
        s.store = [this](std::string text, std::vector<float> v) -> boost::asio::awaitable<void> {
            cache[std::move(text)] = std::move(v);
            co_return;
        };
        s.embed =
            [this](
                std::string text) -> boost::asio::awaitable<tl::expected<std::vector<float>, std::string>> {
            // Recorded before the lookup, so failed attempts are in the list too.
            embedded.push_back(text);
            auto it = vectors.find(text);
            if (it == vectors.end()) {
                co_return tl::unexpected(std::string("http error: refused"));
            }
            co_return it->second;
        };
        return s;
    }
};

server::DirectoryInfo dir(std::string name, std::string file_content) {
    return server::DirectoryInfo{std::move(name), {server::FileInfo{"x.txt", std::move(file_content)}}};
}

// Spells out what build_directory_texts makes of a directory from dir. If the two drift apart, the
// scripted vectors are no longer found and the embeddings fail.
std::string dir_text(const std::string& name, const std::string& file_content) {
    return "Directory: " + name + "\nFile: x.txt - " + file_content;
}

server::DirectoryCategorization only(const std::vector<server::CategorizeFileResponse>& answers) {
    EXPECT_EQ(answers.size(), 1U);
    // A failed EXPECT_EQ does not stop the test, so at is used: on an empty list it throws instead
    // of reading past the end.
    return answers.at(0).categorization_results;
}

}  // namespace

TEST(FileCategorize, CosineSimilarityCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    // Besides same, orthogonal and opposite directions, the list covers unequal lengths, empty
    // vectors and a zero vector, which all give 0.
    const std::vector<Case> cases = {
        {{1, 0}, {1, 0}, 1.0F},          {{1, 0}, {0, 1}, 0.0F}, {{1, 0}, {-1, 0}, -1.0F},
        {{1, 2}, {1, 2, 3}, 0.0F},       {{}, {}, 0.0F},         {{0, 0}, {1, 1}, 0.0F},
        {{3, 4}, {4, 3}, 24.0F / 25.0F},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(server::calculate_cosine_similarity(c.a, c.b), c.expected);
    }
    // NaN equals nothing, itself included, so it cannot be a row of the table above. It also
    // passes the zero-norm check, since NaN == 0 is false.
    EXPECT_TRUE(std::isnan(
        server::calculate_cosine_similarity(std::vector<float>{nan, 1}, std::vector<float>{1, 1})));
}

TEST(FileCategorize, PicksTheBestDirectoryAndPrefersTheEarlierOnATie) {
    FakeEmbeddings fake;
    // Against the query (1, 0), "dogs" scores 0, while "cats" and "felines" share one vector and
    // both score about 0.994. Index 1 therefore shows that the earlier of two equal directories
    // wins.
    fake.vectors = {{"a.txt: cats", {1, 0}},
                    {dir_text("dogs", "woof"), {0, 1}},
                    {dir_text("cats", "meow"), {0.9F, 0.1F}},
                    {dir_text("felines", "purr"), {0.9F, 0.1F}}};
    server::CategorizeFileRequest request{{{"a.txt", "cats"}},
                                          {dir("dogs", "woof"), dir("cats", "meow"), dir("felines", "purr")}};
    const auto result = only(common::block_on(server::categorize_files(request, 0.5F, fake.source())));
    EXPECT_EQ(result.name, "cats");
    EXPECT_EQ(result.index, 1);
    EXPECT_DOUBLE_EQ(result.score, static_cast<double>(server::calculate_cosine_similarity(
                                       std::vector<float>{1, 0}, std::vector<float>{0.9F, 0.1F})));
}

TEST(FileCategorize, ThresholdRule) {
    FakeEmbeddings fake;
    fake.vectors = {{"a.txt: q", {1, 0}}, {dir_text("d", "c"), {1, 1}}};
    // The score is 1 / sqrt(2), about 0.707. It is computed with the production function so that
    // the threshold equals it to the last bit.
    const float score =
        server::calculate_cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 1});
    server::CategorizeFileRequest request{{{"a.txt", "q"}}, {dir("d", "c")}};
    const auto kept = only(common::block_on(server::categorize_files(request, score, fake.source())));
    EXPECT_EQ(kept.name, "d");
    EXPECT_EQ(kept.index, 0);
    // nextafter gives the smallest float above the score, so the two calls test both sides of the
    // boundary. The rejected answer still carries the real score.
    const auto other =
        only(common::block_on(server::categorize_files(request, std::nextafter(score, 2.0F), fake.source())));
    EXPECT_EQ(other.name, "other");
    EXPECT_EQ(other.index, -1);
    EXPECT_DOUBLE_EQ(other.score, static_cast<double>(score));
}

TEST(FileCategorize, EachDirectoryTextIsEmbeddedOnce) {
    FakeEmbeddings fake;
    fake.vectors = {
        {"a: 1", {1, 0}}, {"b: 2", {0, 1}}, {dir_text("d", "c"), {1, 0}}, {dir_text("e", "f"), {0, 1}}};
    // The third file repeats the first, so even its query text comes from the cache.
    server::CategorizeFileRequest request{{{"a", "1"}, {"b", "2"}, {"a", "1"}},
                                          {dir("d", "c"), dir("e", "f")}};
    const auto answers = common::block_on(server::categorize_files(request, 0.1F, fake.source()));
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_EQ(answers[0].categorization_results.index, 0);
    EXPECT_EQ(answers[1].categorization_results.index, 1);
    EXPECT_EQ(answers[2].categorization_results.index, 0);
    // Three files against two directories need nine vectors, but only four texts differ. The order
    // shows that the directories are embedded while the first file is handled and are not asked
    // for again.
    EXPECT_EQ(fake.embedded,
              (std::vector<std::string>{"a: 1", dir_text("d", "c"), dir_text("e", "f"), "b: 2"}));
}

TEST(FileCategorize, FailuresAndEmptyDirectoryLists) {
    FakeEmbeddings fake;
    // Only this query has a vector; the text of directory "d" and the query "z: 9" both fail to
    // embed.
    fake.vectors = {{"a: 1", {1, 0}}};
    // No directories, a threshold of 0: nothing at position 0 to name.
    const auto none =
        only(common::block_on(server::categorize_files({{{"a", "1"}}, {}}, 0.0F, fake.source())));
    EXPECT_EQ(none.name, "other");
    EXPECT_EQ(none.index, -1);
    EXPECT_EQ(none.score, 0.0);
    // A failed directory embedding leaves it unscored; with threshold 0 the first directory is named.
    const auto unscored = only(
        common::block_on(server::categorize_files({{{"a", "1"}}, {dir("d", "c")}}, 0.0F, fake.source())));
    // The failed directory leaves the start values, index 0 and score 0, and a threshold of 0 is
    // not above that score.
    EXPECT_EQ(unscored.name, "d");
    EXPECT_EQ(unscored.score, 0.0);
    // A failed query embedding asks for no directory at all.
    fake.embedded.clear();
    const auto failed = only(
        common::block_on(server::categorize_files({{{"z", "9"}}, {dir("d", "c")}}, 0.5F, fake.source())));
    EXPECT_EQ(failed.name, "other");
    EXPECT_EQ(fake.embedded, std::vector<std::string>{"z: 9"});
}

TEST(FileCategorize, DirectoryTextsAreCutToTheEmbeddingBudget) {
    std::string long_content;
    for (int i = 0; i < 3000; ++i) {
        long_content += "word ";
    }
    // The first directory holds 3000 words and the second a single letter, so one call covers both
    // a long and a short text.
    const auto texts = server::build_directory_texts({dir("big", long_content), dir("small", "c")});
    ASSERT_EQ(texts.texts.size(), 2U);
    EXPECT_EQ(texts.positions, (std::vector<std::size_t>{0, 1}));
    // The count uses the same tokenizer as the cut, as another one could split the text
    // differently.
    EXPECT_LE(utils::count_tokens(texts.texts[0], utils::TokenizerKind::BgeM3), server::kDirectoryTextTokens);
    // The cut takes from the end, so the directory name and the start of the first file survive.
    EXPECT_TRUE(texts.texts[0].starts_with("Directory: big\nFile: x.txt - word word"));
    EXPECT_EQ(texts.texts[1], dir_text("small", "c"));
}
