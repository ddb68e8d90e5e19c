/*
 * Runs the naming flow against a fake chat function that records the queries it gets and returns a
 * preset answer, so the tests can check both what would reach the model and what comes back.
 * generate() blocks on the coroutine with small fixed settings and the old name "old.pdf", which
 * makes a fallback easy to recognise. A test builds a fresh fake, sets its answer where "Title"
 * will not do, calls generate() and then looks at the result or the recorded queries.
 */
#include <gtest/gtest.h>

#include "fake_profile_sync.hpp"
#include "server/file_naming.hpp"
#include "test_support/matchers.hpp"

namespace {

// The function returned by call() captures this, so the fake has to outlive the coroutine.
// generate() finishes the coroutine before it returns, which keeps a local fake valid.
struct FakeChat {
    std::vector<server::ChatQuery> queries;
    tl::expected<std::string, std::string> answer = std::string("Title");

    server::ChatCall call() {
        return
            [this](
                server::ChatQuery query) -> boost::asio::awaitable<tl::expected<std::string, std::string>> {
                queries.push_back(std::move(query));
                co_return answer;
            };
    }
};

server::NamingSettings settings(std::uint64_t max_len = 64) {
    return server::NamingSettings{512, 64, 0.7F, 0.0F, max_len};
}

[[nodiscard]] tl::expected<server::GeneratedName, server::RespError> generate(
    FakeChat& chat, std::optional<std::string> content, std::uint64_t max_len = 64) {
    return common::block_on(server::generate_new_name(
        server::RenameFileRequest{"old.pdf", std::move(content)}, settings(max_len), chat.call()));
}

// Message 1 is the user's, after the system prompt. at(0) throws when no query was recorded, which
// fails the test instead of reading past the end.
std::string user_text(const FakeChat& chat) {
    return chat.queries.at(0).messages[1]["content"].get<std::string>();
}

}  // namespace

TEST(FileNaming, DebugTextShowsTheMessagesAndTheAnswer) {
    FakeChat chat;
    auto named = generate(chat, "abc");
    ASSERT_THAT(named, test_support::IsOk());
    EXPECT_EQ(named->new_name, "Title");
    // The line break inside the prompt head appears as an escaped \n because it sits in a JSON
    // string; the breaks around LLM_OUTPUT are real ones.
    EXPECT_EQ(
        named->debug_info,
        "LLM_INPUT:\n[{\"content\":\"你是一名标题生成专家。你的任务是为所提供的文本确定最合适的标题。\","
        "\"role\":\"system\"},{\"content\":\"命名模式：文章标题\\n文本：abc\",\"role\":\"user\"}]"
        "\nLLM_OUTPUT:\nTitle");
    ASSERT_EQ(chat.queries.size(), 1U);
    EXPECT_EQ(chat.queries[0].max_tokens, 64U);
    EXPECT_FLOAT_EQ(chat.queries[0].temperature, 0.7F);
}

TEST(FileNaming, EmptyContentKeepsTheNameWithoutAsking) {
    for (const std::optional<std::string>& content :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        FakeChat chat;
        auto named = generate(chat, content);
        ASSERT_THAT(named, test_support::IsOk());
        EXPECT_EQ(named->new_name, "old.pdf");
        EXPECT_EQ(named->debug_info, "");
        // An empty list shows that the chat function was not reached.
        EXPECT_TRUE(chat.queries.empty());
    }
}

TEST(FileNaming, PromptHeadAndSentenceCut) {
    // The 512-token limit is far above these texts, so a difference between content and sent comes
    // from the head or the sentence cut. Text with no sentence end is sent whole.
    struct Case {
        std::string content;
        std::string sent;
    };
    const std::string head(server::kRenamePromptHead);
    const std::vector<Case> cases = {
        {" ", head + " "},
        {"命名模式：", "命名模式："},                            // exactly the prefix: sent as it is
        {"命名模式：图片\n文本：x", "命名模式：图片\n文本：x"},  // own header kept
        {"命名", head + "命名"},                                 // shorter than the prefix
        {"One. Two", head + "One."},                             // cut after the last terminator
        {"第一句。第二句", head + "第一句。"},
    };
    for (const Case& c : cases) {
        FakeChat chat;
        ASSERT_TRUE(generate(chat, c.content));
        EXPECT_EQ(user_text(chat), c.sent) << c.content;
    }
}

TEST(FileNaming, AnswerLengthAndBlankAnswers) {
    // Trimming serves the blank test alone: the quoted answer keeps its quotes and its line break,
    // while " \n\t" falls back to the old name.
    struct Case {
        std::string answer;
        std::uint64_t max_len;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"12345", 5, "12345"},               // exactly the maximum
        {"123456", 5, "old.pdf"},            // one byte more
        {"标题", 5, "old.pdf"},              // six bytes
        {"", 5, "old.pdf"},                  // nothing to name the file with
        {" \n\t", 5, "old.pdf"},             // blank
        {"\"A.pdf\"\n", 64, "\"A.pdf\"\n"},  // returned exactly as received
    };
    for (const Case& c : cases) {
        FakeChat chat;
        chat.answer = c.answer;
        auto named = generate(chat, "text", c.max_len);
        ASSERT_THAT(named, test_support::IsOk());
        EXPECT_EQ(named->new_name, c.name) << c.answer;
        // A rejected answer still has to show up in the debug text.
        EXPECT_TRUE(named->debug_info.ends_with("\nLLM_OUTPUT:\n" + c.answer)) << c.answer;
    }
}

TEST(FileNaming, FailedChatIsA500WithTheChatError) {
    FakeChat chat;
    chat.answer = tl::unexpected(std::string("http error: connection refused"));
    auto named = generate(chat, "text");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().status_code, 500);
    EXPECT_EQ(named.error().error.to_string(), "http error: connection refused");
}

TEST(FileNaming, AnswerTextJoinsChoices) {
    EXPECT_EQ(server::answer_text({std::string("A"), std::nullopt, std::string("B")}), "AB");
    EXPECT_EQ(server::answer_text({}), "");
}
