// Reading and writing the records of the chat-completion API.
#include <array>
#include <utility>

#include "model_hub/llm.hpp"

namespace model_hub {

namespace {

using common::json::field;
using common::json::Json;
using common::json::OrderedJson;

// The position in each of these tables is the enumerator's value, used both for reading and for
// writing. A new or moved enumerator needs the same change here: "assistant" is at index 2 because
// Role::Assistant is 2.
constexpr std::array<std::string_view, 5> kRoles{"system", "user", "assistant", "tool", "function"};
constexpr std::array<std::string_view, 5> kFinishReasons{"stop", "length", "tool_calls", "content_filter",
                                                         "function_call"};
constexpr std::array<std::string_view, 2> kServiceTiers{"scale", "default"};

// Looks the name up in the table and casts its index to the enum. Without a match the output keeps
// its old value, so callers must look at the reader's state and not at the value.
template <class Enum, std::size_t N>
void read_enum_value(common::json::Reader& r, Enum& out, const std::array<std::string_view, N>& names) {
    if (auto index = r.read_unit_variant(names)) {
        out = static_cast<Enum>(*index);
    }
}

// Message content: a text or an array of content parts (kept as given).
struct Content {
    Json value;
};

// Takes the whole value first and then checks its shape, so a number, an object or null is
// refused. The parts of an array are not looked into. The check on the reader keeps an earlier
// error from being followed by a second one.
void json_read(common::json::Reader& r, Content& out) {
    out.value = r.read_value();
    if (r.ok() && !out.value.is_string() && !out.value.is_array()) {
        r.fail("data did not match any variant of untagged enum ChatCompletionRequestMessageContent");
    }
}

// A JSON value that must be an array (tool calls) or an object (a function call).
template <bool Array>
struct Shaped {
    Json value;
};

// The flag picks both the accepted shape and the wording of the error. Only the outermost type is
// checked: the elements of a tool call list and the keys of a function call go through as given.
template <bool Array>
void json_read(common::json::Reader& r, Shaped<Array>& out) {
    out.value = r.read_value();
    if (r.ok() && (Array ? !out.value.is_array() : !out.value.is_object())) {
        r.fail(std::string("invalid type: ") + out.value.type_name() + ", expected " +
               (Array ? "a sequence" : "struct FunctionCall"));
    }
}

// The fields of every role; each role reads its own subset.
struct MessageFields {
    // The key "content" has three members because its rule depends on the role: required text or
    // parts, the same but optional, or optional plain text. The name likewise has an optional and
    // a required form.
    Content content;
    std::optional<Content> optional_content;
    std::optional<std::string> name;
    std::string required_name;
    std::optional<std::string> refusal;
    std::optional<Shaped<true>> tool_calls;
    std::optional<Shaped<false>> function_call;
    std::string tool_call_id;
    std::optional<std::string> function_content;
};

// Unwraps the checked value; an absent one stays absent, so that writing the message leaves the
// key out again.
std::optional<Json> value_of(const std::optional<Content>& content) {
    return content ? std::optional<Json>(content->value) : std::nullopt;
}

template <bool Array>
std::optional<Json> value_of(const std::optional<Shaped<Array>>& shaped) {
    return shaped ? std::optional<Json>(shaped->value) : std::nullopt;
}

// Adds nothing to the fields. It gives each role a type of its own, so that overload resolution
// finds the reader with that role's list of keys.
template <Role R>
struct RoleFields : MessageFields {};

// Whether a key may be missing follows from the type of its member: the content is a plain value
// and has to be there, the name is an optional.
void json_read(common::json::Reader& r, RoleFields<Role::System>& out) {
    using F = MessageFields;
    r.read_struct("ChatCompletionRequestSystemMessage", out, field("content", &F::content),
                  field("name", &F::name));
}

void json_read(common::json::Reader& r, RoleFields<Role::User>& out) {
    using F = MessageFields;
    r.read_struct("ChatCompletionRequestUserMessage", out, field("content", &F::content),
                  field("name", &F::name));
}

// Every member here is optional, so a message with nothing but its role is accepted, for example
// one that carries neither text nor calls.
void json_read(common::json::Reader& r, RoleFields<Role::Assistant>& out) {
    using F = MessageFields;
    r.read_struct("ChatCompletionRequestAssistantMessage", out, field("content", &F::optional_content),
                  field("refusal", &F::refusal), field("name", &F::name), field("tool_calls", &F::tool_calls),
                  field("function_call", &F::function_call));
}

void json_read(common::json::Reader& r, RoleFields<Role::Tool>& out) {
    using F = MessageFields;
    r.read_struct("ChatCompletionRequestToolMessage", out, field("content", &F::content),
                  field("tool_call_id", &F::tool_call_id));
}

// The content is read as a string here, so an array of parts, which the other roles accept, is
// refused. The name goes to the required member.
void json_read(common::json::Reader& r, RoleFields<Role::Function>& out) {
    using F = MessageFields;
    r.read_struct("ChatCompletionRequestFunctionMessage", out, field("content", &F::function_content),
                  field("name", &F::required_name));
}

// Decodes the object by the rules of the role and moves the result into the common record. Members
// that the role does not have stay empty, which is what write_message relies on to leave them out.
template <Role R>
[[nodiscard]] tl::expected<ChatMessage, common::json::Error> read_fields(const Json& object) {
    // The object still contains "role", which none of the key lists name; it is passed over and
    // set from the template argument instead.
    auto fields = common::json::from_value<RoleFields<R>>(object);
    if (!fields) {
        return tl::unexpected(fields.error());
    }
    ChatMessage message;
    message.role = R;
    if constexpr (R == Role::System || R == Role::User) {
        message.content = std::move(fields->content.value);
        message.name = std::move(fields->name);
    } else if constexpr (R == Role::Assistant) {
        message.content = value_of(fields->optional_content);
        message.refusal = std::move(fields->refusal);
        message.name = std::move(fields->name);
        message.tool_calls = value_of(fields->tool_calls);
        message.function_call = value_of(fields->function_call);
    } else if constexpr (R == Role::Tool) {
        // Both were required, so the record's optionals are always filled here, even when the tool
        // call id is an empty string.
        message.content = std::move(fields->content.value);
        message.tool_call_id = std::move(fields->tool_call_id);
    } else {
        // The record holds content as JSON for all roles, so the text is wrapped. Without text it
        // stays empty, and write_message turns that into null.
        if (fields->function_content) {
            message.content = Json(std::move(*fields->function_content));
        }
        message.name = std::move(fields->required_name);
    }
    return message;
}

// One element of the messages array: an object tagged by its "role".
struct TaggedMessage {
    // A type of its own, so that reading a vector of these calls the reader below for each
    // element.
    ChatMessage message;
};

// Reads in two passes: the element is taken as a whole to find its role, which may stand after the
// other keys, and is then decoded again by that role's rules. Each failure is reported through the
// outer reader, and the output is set only at the end.
void json_read(common::json::Reader& r, TaggedMessage& out) {
    const Json value = r.read_value();
    // The reader already carries the error, so there is nothing to add.
    if (!r.ok()) {
        return;
    }
    if (!value.is_object()) {
        r.fail(std::string("invalid type: ") + value.type_name() +
               ", expected internally tagged enum ChatCompletionRequestMessage");
        return;
    }
    const auto tag = value.find("role");
    if (tag == value.end()) {
        r.fail("missing field `role`");
        return;
    }
    Role role{};
    // Goes through the reader of Role, so a tag that is not a string or not one of the five names
    // ends here.
    auto named = common::json::from_value<Role>(*tag);
    if (!named) {
        r.fail(named.error().reason());
        return;
    }
    role = *named;
    // Starts as a success with an empty user message. The switch must therefore assign it for
    // every role: a new role without a case would pass as that empty message.
    tl::expected<ChatMessage, common::json::Error> read;
    // Turns the role known at run time into the template argument that selects the key list.
    switch (role) {
        case Role::System:
            read = read_fields<Role::System>(value);
            break;
        case Role::User:
            read = read_fields<Role::User>(value);
            break;
        case Role::Assistant:
            read = read_fields<Role::Assistant>(value);
            break;
        case Role::Tool:
            read = read_fields<Role::Tool>(value);
            break;
        case Role::Function:
            read = read_fields<Role::Function>(value);
            break;
    }
    if (!read) {
        r.fail(read.error().to_string());
        return;
    }
    out.message = std::move(*read);
}

// Leaves the key out when there is no value, so that absent and null stay different. Keys that
// must appear as null are written by the callers themselves.
template <class T>
void put_optional(OrderedJson& object, const char* key, const std::optional<T>& value) {
    if (value) {
        object[key] = *value;
    }
}

}  // namespace

// The three counts are required once the object is there; the two details are kept as raw JSON, so
// their inner keys are not checked.
void json_read(common::json::Reader& r, TokenUsage& out) {
    using T = TokenUsage;
    r.read_struct("CompletionUsage", out, field("prompt_tokens", &T::prompt_tokens),
                  field("completion_tokens", &T::completion_tokens), field("total_tokens", &T::total_tokens),
                  field("prompt_tokens_details", &T::prompt_tokens_details),
                  field("completion_tokens_details", &T::completion_tokens_details));
}

// Unlike in a request, the content of an answer is read as plain text only, and the tool calls are
// taken without a check of their shape.
void json_read(common::json::Reader& r, ChatCompletionMessage& out) {
    using M = ChatCompletionMessage;
    r.read_struct("ChatCompletionResponseMessage", out, field("role", &M::role),
                  field("content", &M::content), field("refusal", &M::refusal),
                  field("tool_calls", &M::tool_calls), field("function_call", &M::function_call));
}

void json_read(common::json::Reader& r, ChatCompletionChoice& out) {
    using C = ChatCompletionChoice;
    r.read_struct("ChatChoice", out, field("index", &C::index), field("message", &C::message),
                  field("finish_reason", &C::finish_reason), field("logprobs", &C::logprobs));
}

void json_read(common::json::Reader& r, Role& out) {
    read_enum_value(r, out, kRoles);
}

void json_read(common::json::Reader& r, FinishReason& out) {
    read_enum_value(r, out, kFinishReasons);
}

void json_read(common::json::Reader& r, ServiceTier& out) {
    read_enum_value(r, out, kServiceTiers);
}

// Nested records are read through the overloads above. "usage" may be missing, but when present it
// has to hold its three counts, or the whole answer is refused.
void json_read(common::json::Reader& r, ChatCompletion& out) {
    using C = ChatCompletion;
    r.read_struct("CreateChatCompletionResponse", out, field("id", &C::id), field("choices", &C::choices),
                  field("created", &C::created), field("model", &C::model),
                  field("service_tier", &C::service_tier),
                  field("system_fingerprint", &C::system_fingerprint), field("object", &C::object),
                  field("usage", &C::usage));
}

// The value must be one of the enumerators, as the index is not checked. The view points to a
// string literal and stays valid for the whole run; the same holds for the two functions below.
std::string_view to_string(Role role) {
    return kRoles[static_cast<std::size_t>(role)];
}

std::string_view to_string(FinishReason reason) {
    return kFinishReasons[static_cast<std::size_t>(reason)];
}

std::string_view to_string(ServiceTier tier) {
    return kServiceTiers[static_cast<std::size_t>(tier)];
}

// All or nothing: one bad message refuses the whole list, and no partial result is returned. The
// order of the messages is kept.
tl::expected<std::vector<ChatMessage>, common::json::Error> decode_messages(const Json& messages) {
    auto tagged = common::json::from_value<std::vector<TaggedMessage>>(messages);
    if (!tagged) {
        return tl::unexpected(tagged.error());
    }
    std::vector<ChatMessage> out;
    out.reserve(tagged->size());
    for (auto& element : *tagged) {
        out.push_back(std::move(element.message));
    }
    return out;
}

// One fixed key order serves every role, because members that a role does not use are empty and
// skipped. A tool message, for example, comes out as "role", "content", "tool_call_id".
OrderedJson write_message(const ChatMessage& message) {
    OrderedJson out = OrderedJson::object();
    out["role"] = to_string(message.role);
    if (message.role == Role::Function) {
        out["content"] = message.content ? OrderedJson(*message.content) : OrderedJson(nullptr);
    } else {
        put_optional(out, "content", message.content);
    }
    put_optional(out, "refusal", message.refusal);
    put_optional(out, "name", message.name);
    put_optional(out, "tool_calls", message.tool_calls);
    put_optional(out, "function_call", message.function_call);
    put_optional(out, "tool_call_id", message.tool_call_id);
    return out;
}

OrderedJson write_completion(const ChatCompletion& completion) {
    OrderedJson out = OrderedJson::object();
    out["id"] = completion.id;
    // Written even when there are no choices, then as an empty array.
    OrderedJson choices = OrderedJson::array();
    for (const auto& choice : completion.choices) {
        OrderedJson message = OrderedJson::object();
        message["role"] = to_string(choice.message.role);
        // The content and the finish reason appear as null when absent, while the other optional
        // keys are left out.
        message["content"] =
            choice.message.content ? OrderedJson(*choice.message.content) : OrderedJson(nullptr);
        put_optional(message, "refusal", choice.message.refusal);
        put_optional(message, "tool_calls", choice.message.tool_calls);
        put_optional(message, "function_call", choice.message.function_call);
        OrderedJson item = OrderedJson::object();
        item["index"] = choice.index;
        item["message"] = std::move(message);
        item["finish_reason"] =
            choice.finish_reason ? OrderedJson(to_string(*choice.finish_reason)) : OrderedJson(nullptr);
        put_optional(item, "logprobs", choice.logprobs);
        choices.push_back(std::move(item));
    }
    out["choices"] = std::move(choices);
    out["created"] = completion.created;
    out["model"] = completion.model;
    // Written by its wire name, which is why it does not go through put_optional: that would pass
    // on the enum value itself.
    if (completion.service_tier) {
        out["service_tier"] = to_string(*completion.service_tier);
    }
    put_optional(out, "system_fingerprint", completion.system_fingerprint);
    out["object"] = completion.object;
    // Without usage the whole key is missing, so an answer that reported zero tokens can be told
    // from one that reported nothing.
    if (completion.usage) {
        const auto& usage = *completion.usage;
        OrderedJson u = OrderedJson::object();
        u["prompt_tokens"] = usage.prompt_tokens;
        u["completion_tokens"] = usage.completion_tokens;
        u["total_tokens"] = usage.total_tokens;
        put_optional(u, "prompt_tokens_details", usage.prompt_tokens_details);
        put_optional(u, "completion_tokens_details", usage.completion_tokens_details);
        out["usage"] = std::move(u);
    }
    return out;
}

}  // namespace model_hub
