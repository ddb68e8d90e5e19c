// File-name generation from a file's content through the chat model: the one definition used by the
// /file rename routes and by the desktop program's rename command. Nothing is renamed on disk.
//
//     server::NamingSettings settings = server::NamingSettings::of(conf::backend_config());
//     auto named = co_await server::generate_new_name(request, settings, chat);
//     if (named) use(named->new_name, named->debug_info);
//
// The chat model is reached through a ChatCall, so the routes (online endpoint) and the desktop program
// (its own local-or-online choice) each pass theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json.hpp"
#include "conf/config.hpp"
#include "server/file_records.hpp"
#include "server/response.hpp"
#include "utils/tokens.hpp"

namespace server {

inline constexpr std::string_view kNamingModePrefix = "命名模式：";
inline constexpr std::string_view kRenamePromptHead = "命名模式：文章标题\n文本：";
inline constexpr std::string_view kRenameSystemPrompt =
    "你是一名标题生成专家。你的任务是为所提供的文本确定最合适的标题。";

// The configuration values one generation reads.
struct NamingSettings {
    std::uint64_t prompt_max_tokens = 0;  // budget of the prompt, in tokens of `tokenizer`
    std::uint64_t output_max_tokens = 0;
    float temperature = 0;
    float frequency_penalty = 0;
    std::uint64_t max_file_name_length = 0;  // in bytes
    // The routes budget with Qwen3; the desktop program's rename command with Qwen2.5.
    utils::TokenizerKind tokenizer = utils::TokenizerKind::Qwen3;

    static NamingSettings of(const conf::BackendConfig& config);
};

// One chat completion: the messages array and the sampling values in; the answer text (the contents
// of all choices joined, see answer_text) or the chat error's display text out.
struct ChatQuery {
    common::json::Json messages;
    std::uint64_t max_tokens = 0;
    float temperature = 0;
    float frequency_penalty = 0;
};
using ChatCall =
    std::function<boost::asio::awaitable<tl::expected<std::string, std::string>>(ChatQuery query)>;

struct GeneratedName {
    std::string new_name;
    std::string debug_info;  // "LLM_INPUT:\n" messages "\nLLM_OUTPUT:\n" answer; empty without content
};

// [{"content": system prompt, "role": "system"}, {"content": text, "role": "user"}]; object members in
// sorted order, so "content" comes before "role" when written.
common::json::Json build_rename_messages(std::string_view text);

// The message contents of the choices in order, joined without separator; absent contents add nothing.
std::string answer_text(const std::vector<std::optional<std::string>>& choice_contents);

// (new name, answer text): the answer unchanged when it is at most max_file_name_length bytes long,
// else the old name.
std::pair<std::string, std::string> extract_new_name(std::string answer, std::string old_name,
                                                     std::uint64_t max_file_name_length);

// The proposed name and its debug text. Absent or empty content gives the old name without asking the
// model; an empty, blank or over-long answer keeps the old name too. A failed chat call is a 500
// RespError carrying the chat error's text.
[[nodiscard]] boost::asio::awaitable<tl::expected<GeneratedName, RespError>> generate_new_name(
    RenameFileRequest request, NamingSettings settings, ChatCall chat);

}  // namespace server
