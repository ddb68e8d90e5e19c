/*
 * Checks token counting, cutting a text to a token limit and cutting after the last sentence
 * terminator, first with texts whose results are known and then, for counting, from several
 * threads at once. The threaded tests compare the counts of each thread with those of one thread
 * alone, so they do not depend on exact token numbers.
 */
#include "utils/tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "carried_tokenizers.hpp"

namespace {

using utils::TokenizerKind;

TEST(Tokens, EmptyTextCountsOnlyTheSpecialTokens) {
    EXPECT_EQ(utils::count_tokens("", TokenizerKind::Qwen25), 0U);
    EXPECT_EQ(utils::count_tokens("", TokenizerKind::Qwen3), 0U);
    EXPECT_EQ(utils::count_tokens("", TokenizerKind::BgeM3), 2U);
}

// BgeM3 limits include its two special tokens, so a limit of 3 leaves room for one more, "Hello".
// Where even empty text is over the limit the result is still empty, as the search in
// truncate_to_tokens starts from length 0 and never tests it.
TEST(Tokens, TruncatesToTheLongestFittingCharacterPrefix) {
    const struct {
        std::string text;
        std::size_t limit;
        TokenizerKind kind;
        std::string expected;
    } cases[] = {
        {"", 0, TokenizerKind::Qwen3, ""},
        {"", 1, TokenizerKind::BgeM3, ""},
        {"", 100, TokenizerKind::BgeM3, ""},
        {"Hello world", 0, TokenizerKind::Qwen3, ""},
        {"Hello world", 0, TokenizerKind::Qwen25, ""},
        {"Hello world", 1, TokenizerKind::BgeM3, ""},  // even the empty prefix counts 2
        {"Hello world", 3, TokenizerKind::BgeM3, "Hello"},
        {"Hello world", 2, TokenizerKind::Qwen3, "Hello world"},  // the count equals the limit
        {"Hello world", 1, TokenizerKind::Qwen3, "Hello"},
        {"你好世界", 1, TokenizerKind::Qwen3, "你好"},
        // One of these characters takes two byte-level tokens: a limit of 3 must not keep half of the second.
        {"龘龘", 3, TokenizerKind::Qwen3, "龘"},
        {"龘龘", 1, TokenizerKind::Qwen25, ""},
    };
    for (const auto& c : cases) {
        const std::string cut = utils::truncate_to_tokens(c.text, c.limit, c.kind);
        EXPECT_EQ(cut, c.expected) << "\"" << c.text << "\" limit " << c.limit << " kind "
                                   << static_cast<int>(c.kind);
    }
}

// The terminator that starts last wins, so the dot inside 1.5 cuts too. In "wait" with two
// ellipses the pair is found at byte 4 and the single one at byte 7; both end at byte 10, so the
// pair is kept whole.
TEST(Tokens, CutsAfterTheLastSentenceTerminator) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"First sentence. More words", "First sentence."},
        {"no terminator here", "no terminator here"},
        {"ends with a terminator!", "ends with a terminator!"},
        {"para one\n\npara two", "para one\n\n"},
        {"line one\nline two", "line one\nline two"},
        {"version 1.5 is out now", "version 1."},
        {".leading only", "."},
        {"wait\u2026\u2026 then more", "wait\u2026\u2026"},
        {"a (term) and more", "a (term)"},
        {"中文句子。后面还有", "中文句子。"},
        {"问题？答案", "问题？"},
        {"a.b\n\nc", "a.b\n\n"},
        {"{json} tail", "{json}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utils::cut_at_last_sentence_end(c.text), c.expected) << c.text;
}

TEST(Tokens, TheCutIsAViewIntoTheSameText) {
    const std::string text = "One. Two";
    const std::string_view cut = utils::cut_at_last_sentence_end(text);
    EXPECT_EQ(cut.data(), text.data());
    EXPECT_EQ(cut.size(), 4U);
}

TEST(Tokens, ThreadsMeetingAnUnloadedKindLoadItOnceAndCountAlike) {
    // Different texts per thread, so that shared state inside the tokenizer (the regex, the word cache)
    // is used from several threads at once.
    std::vector<std::string> texts;
    for (int i = 0; i < 16; ++i) {
        texts.push_back("Tessary sorts documents " + std::to_string(i * 7919) +
                        " 按内容 into folders, don't " + std::string(static_cast<std::size_t>(i), ' ') +
                        "worry \u2026 v1." + std::to_string(i));
    }
    // The rows are sized before the threads start and each thread writes only its own, so no lock
    // is needed.
    std::vector<std::vector<std::size_t>> counts(8, std::vector<std::size_t>(texts.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // Thread t starts at text t and wraps round: thread 3 takes 3 to 15, then 0 to
                    // 2.
                    const std::size_t k = (i + t) % texts.size();
                    counts[t][k] = utils::count_tokens(texts[k], TokenizerKind::Qwen25);
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(utils::detail::load_count(TokenizerKind::Qwen25), 1U);
    // This holds only when nothing earlier in the process has used BgeM3, which other tests here
    // do, so the test needs a process of its own.
    EXPECT_EQ(utils::detail::load_count(TokenizerKind::BgeM3), 0U);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::size_t alone = utils::count_tokens(texts[i], TokenizerKind::Qwen25);
        EXPECT_GT(alone, 10U);
        for (const auto& per_thread : counts)
            EXPECT_EQ(per_thread[i], alone) << texts[i];
    }
}

TEST(Tokens, ThreadsFillingTheWordCachePastItsSizeCountAsOneThreadAlone) {
    // Far more distinct words than the cache holds, so that its shards are emptied while other threads read
    // them; each text counted by four threads at once must count as when counted alone.
    std::vector<std::string> texts;
    std::uint64_t seed = 1;
    for (int t = 0; t < 2000; ++t) {
        std::string text;
        for (int w = 0; w < 60; ++w) {
            // Unsigned arithmetic wraps, so the fixed seed gives the same words in each run. The
            // shift below keeps the top 24 bits, a number from 0 to 16777215.
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            text += " w" + std::to_string(seed >> 40) + (w % 7 == 0 ? "\u00e9" : "");
        }
        texts.push_back(std::move(text));
    }
    for (const auto kind : {TokenizerKind::Qwen3, TokenizerKind::BgeM3}) {
        std::vector<std::size_t> alone;
        for (const auto& text : texts)
            alone.push_back(utils::count_tokens(text, kind));
        std::vector<std::vector<std::size_t>> counts(4, std::vector<std::size_t>(texts.size()));
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < counts.size(); ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // Each thread in an order of its own: the steps are prime to the number of texts.
                    const std::size_t step[] = {1, 3, 7, 11};
                    // 2000 is 2^4 * 5^3, so a step of 3, 7 or 11 still reaches each text once; a
                    // step of 5 would reach only 400 and leave the other counts 0.
                    const std::size_t k = (i * step[t]) % texts.size();
                    counts[t][k] = utils::count_tokens(texts[k], kind);
                }
            });
        }
        for (auto& t : threads)
            t.join();
        for (const auto& per_thread : counts)
            EXPECT_EQ(per_thread, alone);
    }
}

TEST(Tokens, IllFormedUtf8CountsAsReplacementCharacters) {
    // The literal is split because a hex escape takes in the hex digits that follow it: written
    // together, the b would join the escape.
    EXPECT_EQ(utils::count_tokens("a\xFF"
                                  "b",
                                  TokenizerKind::Qwen3),
              utils::count_tokens("a\uFFFD"
                                  "b",
                                  TokenizerKind::Qwen3));
    // Even under the limit the result is the repaired text: 2 bytes go in and 4 come out.
    EXPECT_EQ(utils::truncate_to_tokens("a\xFF", 100, TokenizerKind::Qwen3), "a\uFFFD");
}

}  // namespace
