/*
 * Pins the exact JSON text of success and failure envelopes, in direct form and in generic form.
 * Replies come from answer or failure_answer and are compared as strings, so a change in key order
 * or escaping fails even when the parsed value would be equal. The last test follows a reply
 * through to_response into the router's own response type.
 */
#include <gtest/gtest.h>

#include <server/response.hpp>

namespace {

using server::ApiResult;
using server::Empty;
using server::RespError;
using server::Success;

// Its field order differs from the alphabetical one: sorted output would put new_name before
// old_name.
struct Renamed {
    std::string old_name;
    std::string new_name;
};
// Must stay in the namespace of Renamed, because the JSON library finds it by argument-dependent
// lookup.
void to_json(common::json::OrderedJson& j, const Renamed& r) {
    j = common::json::OrderedJson::object();
    j["old_name"] = r.old_name;
    j["new_name"] = r.new_name;
}

// Matches the name by exact case and gives an empty string when the header is absent, which then
// fails the comparison.
std::string content_type(const server::Reply& reply) {
    for (const auto& [name, value] : reply.headers) {
        if (name == "Content-Type")
            return value;
    }
    return {};
}

// Covers empty, text and list data, then two failures. In direct form the keys run success, data,
// message, error, and the unused side is written as null instead of being left out.
TEST(Envelope, AnswersInDirectFormWithDeclarationOrder) {
    const struct {
        server::Reply reply;
        std::uint16_t status;
        const char* body;
    } cases[] = {
        {server::answer<Empty>(Success<Empty>{{}, "Success monitor all directories"}), 200,
         R"({"success":true,"data":null,"message":"Success monitor all directories","error":null})"},
        {server::answer<std::string>(Success<std::string>{"text of the file", "ok"}), 200,
         R"({"success":true,"data":"text of the file","message":"ok","error":null})"},
        {server::answer<std::vector<Renamed>>(Success<std::vector<Renamed>>{{{"b.pdf", "a.pdf"}}, "done"}),
         200,
         R"({"success":true,"data":[{"old_name":"b.pdf","new_name":"a.pdf"}],"message":"done","error":null})"},
        {server::answer<Empty>(tl::unexpected(RespError::make(500, "Not a directory"))), 500,
         R"({"success":false,"data":null,"message":"Not a directory","error":{"code":500,"message":"Internal Server Error"}})"},
        {server::answer<std::string>(tl::unexpected(RespError::make(400, "bad input"))), 400,
         R"({"success":false,"data":null,"message":"bad input","error":{"code":400,"message":"Bad Request"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.status, c.status);
        EXPECT_EQ(c.reply.body, c.body);
        EXPECT_EQ(content_type(c.reply), "application/json");
    }
}

TEST(Envelope, MessagesAreEscapedOnlyWhereJsonNeedsIt) {
    const auto reply = server::failure_answer(RespError::make(500, "say \"hi\"\\ \n\x01 \xe4\xb8\xad/"));
    EXPECT_EQ(reply.body,
              "{\"success\":false,\"data\":null,\"message\":\"say \\\"hi\\\"\\\\ \\n\\u0001 \xe4\xb8\xad/\","
              "\"error\":{\"code\":500,\"message\":\"Internal Server Error\"}}");
}

// The cause is attached to the error but must not show up in the message a client receives.
TEST(Envelope, ShowsOnlyTheOutermostErrorText) {
    auto cause = std::make_shared<const server::Error>("disk unplugged");
    const RespError failure{500, server::Error("IO error while saving", cause)};
    EXPECT_EQ(server::failure_envelope(failure).message, "IO error while saving");
}

// Same content as the direct form, but sorted: data, error, message, success.
TEST(Envelope, GenericFormSortsKeysAndKeepsValues) {
    const auto failure = RespError::make(413, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(common::json::to_string(server::generic_value(server::failure_envelope(failure))),
              R"({"data":null,"error":{"code":413,"message":"Payload Too Large"},)"
              R"("message":"Failed to buffer the request body: length limit exceeded","success":false})");
}

// These phrases appear in error.message of the answers, so other wording would change what clients
// read.
TEST(Envelope, ReasonPhrasesUseTheRegisteredWording) {
    const std::pair<std::uint16_t, const char*> cases[] = {{400, "Bad Request"},
                                                           {413, "Payload Too Large"},
                                                           {415, "Unsupported Media Type"},
                                                           {422, "Unprocessable Entity"},
                                                           {500, "Internal Server Error"}};
    for (const auto& [status, phrase] : cases)
        EXPECT_EQ(server::reason_phrase(status), phrase);
}

TEST(Envelope, BecomesARouterResponse) {
    const auto response = server::to_response(server::failure_answer(RespError::make(422, "x")));
    EXPECT_EQ(response.status, 422);
    // The reply stores the name as Content-Type, yet the lookup in lower case must find it.
    EXPECT_EQ(response.headers.get("content-type"), std::optional<std::string_view>("application/json"));
    EXPECT_EQ(
        std::get<std::string>(response.body),
        R"({"success":false,"data":null,"message":"x","error":{"code":422,"message":"Unprocessable Entity"}})");
}

}  // namespace
