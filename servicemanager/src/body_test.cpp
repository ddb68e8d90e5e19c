/*
 * Checks how a JSON request body becomes a typed record or a rejection, and what a job id looks
 * like. The body tests build a request with request(), pass it through read_json_body and flatten
 * the outcome with answer(), so a status and its message are compared as one string. Cases are
 * tables of input and expected answer. The last two tests cover the response made from a rejection
 * and the format of the ids.
 */
#include <gtest/gtest.h>

#include <servicemanager/body.hpp>
#include <servicemanager/requests.hpp>

#include <set>

namespace service_manager {
namespace {

// With nullopt the header is left out altogether, which is a different case from an empty or wrong
// value.
common::http::Request request(std::optional<std::string> content_type, std::string body) {
    common::http::Request r = common::http::Request::from_target("POST", "/api/v1/service/install");
    if (content_type)
        r.headers.set("content-type", *content_type);
    r.body = std::move(body);
    return r;
}

// "<status> <text>" of a rejection, or "ok".
template <class T>
std::string answer(std::optional<std::string> content_type, std::string body) {
    // T can't be deduced from the arguments, so each call names the record type it wants to read.
    const auto record = read_json_body<T>(request(std::move(content_type), std::move(body)));
    if (record)
        return "ok";
    return std::to_string(record.error().status) + " " + record.error().message;
}

// Gives balanced brackets, for example "[[]]" for depth 2, so that only the depth can make the
// text fail.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

const std::string kJson = "application/json";
const std::string kMismatch = "422 Failed to deserialize the JSON body into the target type: ";
const std::string kMalformed = "400 Failed to parse the request body as JSON: ";

TEST(RequestBody, MediaTypeIsCheckedBeforeTheBody) {
    const std::string wrong = "415 Expected request with `Content-Type: application/json`";
    // The match ignores case and parameters and takes a "+json" suffix, but "jsonx" or a stray
    // control byte after "json" is refused.
    const struct {
        std::optional<std::string> content_type;
        std::string answer;
    } cases[] = {
        {std::nullopt, wrong},
        {"text/plain", wrong},
        {"application/jsonx", wrong},
        {"application/json\x01", wrong},
        {"Application/JSON; charset=utf-8", "ok"},
        {"application/vnd.api+json", "ok"},
        {kJson, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answer<InstallRequest>(c.content_type, R"({"services":[]})"), c.answer)
            << c.content_type.value_or("(none)");
    // The body "{" is malformed as well; getting 415 and not 400 shows that the media type is
    // looked at first.
    EXPECT_EQ(answer<InstallRequest>("text/plain", "{"), wrong);
}

TEST(RequestBody, SizeLimitIsTwoMebibytes) {
    std::string body = R"({"services":[]})";
    // Trailing spaces are legal after a JSON value, so the padding changes the length and nothing
    // else. A body of exactly kBodyLimit bytes passes, and one more byte gives 413.
    body.resize(kBodyLimit, ' ');
    EXPECT_EQ(answer<InstallRequest>(kJson, body), "ok");
    body.push_back(' ');
    EXPECT_EQ(answer<InstallRequest>(kJson, body),
              "413 Failed to buffer the request body: length limit exceeded");
}

TEST(RequestBody, FaultsAreAnsweredByClassWithTheirPath) {
    struct Case {
        std::string body;
        std::string answer;  // prefix of the answer
    };
    // Broken text is answered with 400 and well-formed JSON of the wrong shape with 422, though a
    // number where a variant name belongs also gives 400. Text after the closing brace is ignored.
    // A "config" that comes before its "type" is reported at the entry, "services[0]", and one
    // that comes after it at "services[0].config".
    const Case install[] = {
        {"", kMalformed + "EOF while parsing a value at line 1 column 0"},
        {R"({"services":[]} }}} trailing)", "ok"},
        {R"({"services":[{"type":"Quasar"}]})",
         kMismatch + "services[0].type: unknown variant `Quasar`, expected one of"},
        {R"({"services":[{"type":5}]})", kMalformed + "services[0].type: expected value"},
        {R"({"port":[1]})", kMismatch + "missing field `services`"},
        {R"({"services":[],"port":[1,2,70000]})", kMismatch + "port[2]: invalid value: integer `70000`"},
        {R"({"services":[{"config":{},"type":"PackedQuenda"}]})",
         kMismatch + "services[0]: missing field `path`"},
        {R"({"services":[{"type":"PackedQuenda","config":{}}]})",
         kMismatch + "services[0].config: missing field `path`"},
        {R"({"services":[],"x":)" + nested(127) + "}", "ok"},
        // A "config" kept until its "type" is read counts against the nesting limit.
        {R"({"services":[{"config":{"x":)" + nested(123) + R"(},"type":"Redis"}]})",
         kMismatch + "services[0]: invalid type: map, expected unit variant ServiceType::Redis"},
        {R"({"services":[{"config":{"x":)" + nested(124) + R"(},"type":"Redis"}]})",
         kMalformed + "services[0].config.x"},
        {"{\"services\":[],\"s\":\"\x01\"}", kMalformed + "s: control character"},
        {R"({"services":[],"port":[1e400]})", kMalformed + "port[0]: number out of range"},
    };
    // Expected answers are prefixes, so the actual answer is cut to the same length before
    // comparing; substr copes with an answer that is shorter.
    for (const Case& c : install)
        EXPECT_EQ(answer<InstallRequest>(kJson, c.body).substr(0, c.answer.size()), c.answer) << c.body;

    // The nesting limit bites one level earlier here than for an unknown field of InstallRequest:
    // 126 arrays inside the object pass and 127 fail.
    const Case service[] = {
        {R"({"type":"Redis","x":)" + nested(126) + "}", "ok"},
        {R"({"type":"Redis","x":)" + nested(127) + "}", kMalformed + "x"},
        {R"({"type":"PackedWasmEdge","config":{}})", kMismatch + "missing field `path`"},
        {R"({"type":"Redis","models":[{"name":"a","type":"llm"},{"name":"b"}]})",
         kMismatch + "models[1]: missing field `type`"},
    };
    for (const Case& c : service)
        EXPECT_EQ(answer<ServiceRequest>(kJson, c.body).substr(0, c.answer.size()), c.answer) << c.body;
    // The table above only pins the path "x"; this looks for the reason anywhere in the message.
    EXPECT_NE(answer<ServiceRequest>(kJson, R"({"type":"Redis","x":)" + nested(127) + "}")
                  .find("recursion limit exceeded"),
              std::string::npos);

    // The 8 extra characters are the path "[0].Llm:", an array index followed by a map key.
    EXPECT_EQ(answer<ModelTypeList>(kJson, R"([{"Llm":5}])").substr(0, kMismatch.size() + 8),
              kMismatch + "[0].Llm:");
}

TEST(RequestBody, RejectionIsAnsweredInPlainText) {
    const auto rejected = read_json_body<RemoveModel>(request(kJson, "{"));
    ASSERT_FALSE(rejected);
    const common::http::Response response = rejection_response(rejected.error());
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(std::get<std::string>(response.body), rejected.error().message);
}

TEST(JobId, ThirtyTwoHexDigitsOfAVersionFourUuid) {
    EXPECT_EQ(remove_dashes("a-b--c-"), "abc");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = new_job_id();
        // This must stop the test on failure, because the checks below index positions 12 and 16.
        ASSERT_EQ(id.size(), 32U);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // With the dashes gone, digit 12 is the high half of byte 6, which holds the version, and
        // digit 16 the high half of byte 8, whose variant bits allow only 8, 9, a or b.
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64U);
}

}  // namespace
}  // namespace service_manager
