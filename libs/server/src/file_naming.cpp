/*
 * Turns a document's text into a suggested file name by asking a chat model. generate_new_name
 * drives the flow: it wraps the text in a prompt, cuts it to a token budget and then to a sentence
 * end, sends it through the caller's ChatCall and hands the reply to extract_new_name, which picks
 * between the reply and the old name. The messages sent and the reply received travel back as
 * debug text beside the name. Settings and the chat function come in as arguments, so calls share
 * no state here.
 */
#include "server/file_naming.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "utils/tokens.hpp"

namespace server {

namespace json = common::json;

namespace {

constexpr std::string_view kTarget = "server::routers::file::rename";

}  // namespace

NamingSettings NamingSettings::of(const conf::BackendConfig& config) {
    // The tokenizer is fixed rather than read from the config, so token limits count Qwen3 tokens
    // whichever model answers.
    return NamingSettings{config.llm_prompt_max_token, config.llm_output_max_token,
                          config.temperature,          config.frequency_penalty,
                          config.max_file_name_length, utils::TokenizerKind::Qwen3};
}

json::Json build_rename_messages(std::string_view text) {
    // json::Json keeps its members sorted, which puts "content" before "role".
    return json::Json::array({json::Json{{"role", "system"}, {"content", kRenameSystemPrompt}},
                              json::Json{{"role", "user"}, {"content", text}}});
}

// Joins the contents in order with no separator and skips the missing ones: "A", nothing, "B"
// gives "AB", and an empty list gives an empty string.
std::string answer_text(const std::vector<std::optional<std::string>>& choice_contents) {
    std::string text;
    for (const auto& content : choice_contents) {
        if (content) {
            text += *content;
        }
    }
    return text;
}

// Returns the chosen name first and the unchanged answer second, so the caller can show what the
// model said even when the old name wins. The length is counted in bytes: "标题" is six bytes in
// UTF-8 and loses against a limit of 5.
std::pair<std::string, std::string> extract_new_name(std::string answer, std::string old_name,
                                                     std::uint64_t max_file_name_length) {
    common::log::debug(kTarget, "[rename_file] Extracting filename from LLM response");
    common::log::debug(kTarget, "[rename_file] LLM generated name: '{}', length: {}", answer, answer.size());
    // A blank answer would name the file with nothing, so it keeps the old name as a long one does.
    if (common::text::trim(answer).empty()) {
        common::log::warn(kTarget, "[rename_file] Generated name is empty, using original name");
        return {std::move(old_name), std::move(answer)};
    }
    if (answer.size() <= max_file_name_length) {
        common::log::info(kTarget, "[rename_file] Successfully generated new name: '{}'", answer);
        // The answer is needed twice, as the name and as the debug text, so it is copied before
        // the move.
        std::string name = answer;
        return {std::move(name), std::move(answer)};
    }
    common::log::warn(kTarget,
                      "[rename_file] Generated name exceeds maximum length ({} > {}), using original name",
                      answer.size(), max_file_name_length);
    return {std::move(old_name), std::move(answer)};
}

boost::asio::awaitable<tl::expected<GeneratedName, RespError>> generate_new_name(RenameFileRequest request,
                                                                                 NamingSettings settings,
                                                                                 ChatCall chat) {
    std::string old_name = request.old_name;
    // Missing and empty content end here without a chat call. A single space is not empty and goes
    // on to the model.
    if (!request.content || request.content->empty()) {
        common::log::info(kTarget, "[rename_file] Content is empty, returning original filename");
        co_return GeneratedName{std::move(old_name), std::string()};
    }
    const std::string& content = *request.content;
    // Text that already opens with the naming-mode prefix brings its own header and is sent as it
    // stands.
    const std::string prompt =
        content.starts_with(kNamingModePrefix) ? content : std::string(kRenamePromptHead) + content;
    common::log::info(kTarget, "max_token: {}", settings.prompt_max_tokens);
    // Tokenizing a whole document (and loading the tokenizer on first use) is CPU and file work: it runs on
    // the blocking pool, on its own copy so that a cancelled request cannot pull the text away.
    auto truncate = [prompt, limit = settings.prompt_max_tokens, kind = settings.tokenizer] {
        return utils::truncate_to_tokens(prompt, limit, kind);
    };
    // The limit covers the prompt head together with the document; the system message comes on top
    // of it.
    const std::string cut = co_await common::blocking(std::move(truncate));
    common::log::info(kTarget, "content: {}", cut);
    const std::string terminal(utils::cut_at_last_sentence_end(cut));
    common::log::info(kTarget, "terminal content: {}", terminal);
    // The count would be computed even for a line that is not logged, hence the check around it.
    if (common::log::enabled(common::log::Level::debug, kTarget)) {
        common::log::debug(
            kTarget,
            "[rename_file] Preparing to generate new filename based on file old name and content "
            "(token count: {})",
            utils::count_tokens(terminal, settings.tokenizer));
    }
    common::log::info(kTarget, "[rename_file] Sending content to LLM for filename generation");
    json::Json messages = build_rename_messages(terminal);
    // Rendered now because the messages are moved into the query next.
    std::string debug_info = "LLM_INPUT:\n" + json::to_string(messages);
    // Named rather than a temporary inside co_await, which GCC 12 destroys twice.
    ChatQuery query{std::move(messages), settings.output_max_tokens, settings.temperature,
                    settings.frequency_penalty};
    auto answer = co_await chat(std::move(query));
    // A failed chat is an error with the chat's own text; there is no falling back to the old
    // name.
    if (!answer) {
        co_return tl::unexpected(RespError::make(500, std::move(answer.error())));
    }
    auto [new_name, text] =
        extract_new_name(std::move(*answer), std::move(old_name), settings.max_file_name_length);
    debug_info += "\nLLM_OUTPUT:\n";
    debug_info += text;
    co_return GeneratedName{std::move(new_name), std::move(debug_info)};
}

}  // namespace server
