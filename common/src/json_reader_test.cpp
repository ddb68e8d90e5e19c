/*
 * Checks decoding of JSON into typed records, from text and from Json value trees, largely by
 * comparing whole error strings with path, reason, line and column. The json_read overloads bind
 * the sample records to their keys, and from_str, from_prefix and from_value use them for the
 * requested type. Tables of input and expected result drive the fault tests. The rest cover
 * accepted forms, float rounding, nesting limits, escapes and the kinds that numbers get.
 */
#include <gtest/gtest.h>

#include <limits>

#include <common/json.hpp>

namespace {

using common::json::Category;
using common::json::field;
using common::json::Reader;

struct FileInfo {
    std::string name;
    std::optional<std::string> content;
};
struct Request {
    std::vector<FileInfo> files;
    std::string target;
};
struct Limits {
    std::uint16_t port = 0;
    std::int32_t page = 0;
    float score = 0;
    std::optional<bool> flag;
    std::map<std::string, std::string> tags;
};
enum class Role { Llm, Embedding, Reranker };

void json_read(Reader& r, FileInfo& out) {
    // Only name has to be present: or_default lets the array form stop after one element, as
    // ["a.pdf"] does.
    r.read_struct("FileInfo", out, field("name", &FileInfo::name),
                  field("content", &FileInfo::content).or_default());
}
void json_read(Reader& r, Request& out) {
    r.read_struct("Request", out, field("files", &Request::files), field("target", &Request::target));
}
void json_read(Reader& r, Limits& out) {
    // flag has no or_default, yet a missing flag passes because its type is optional; port is the
    // only field that must be given.
    r.read_struct("Limits", out, field("port", &Limits::port), field("page", &Limits::page).or_default(),
                  field("score", &Limits::score).or_default(), field("flag", &Limits::flag),
                  field("tags", &Limits::tags).or_default());
}
void json_read(Reader& r, Role& out) {
    // The order must match the enumerators, since the index found here is cast to Role.
    static constexpr std::string_view kNames[] = {"Llm", "Embedding", "Reranker"};
    if (auto index = r.read_unit_variant(kNames))
        out = static_cast<Role>(*index);
}

template <class T>
std::string text_error(std::string_view text) {
    auto result = common::json::from_str<T>(text);
    return result ? "ok" : result.error().to_string();
}

struct Case {
    const char* text;
    const char* error;
};

TEST(JsonReader, RecordFaultsNamePathReasonAndPosition) {
    // A fault of the record as a whole is placed after its closing bracket, so {} lacks files at
    // column 2 and [[]] is too short at column 4. A wrong scalar is read before it is reported:
    // the 5 in the third file ends at column 45. A wrong container is not entered, so files given
    // as a map is reported at column 9, just before the brace. A repeated key is reported at once,
    // at the end of its second name.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"null", "invalid type: null, expected struct Request at line 1 column 4"},
        {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected struct Request at line 1 column 6"},
        {"{}", "missing field `files` at line 1 column 2"},
        {"{\"files\":[]}", "missing field `target` at line 1 column 12"},
        {"{\"target\":\"t\",\"files\":[],\"target\":\"u\"}", "duplicate field `target` at line 1 column 33"},
        {"{\"files\":[{\"name\":\"a\"},{\"name\":\"b\"},{\"name\":5}],\"target\":\"t\"}",
         "files[2].name: invalid type: integer `5`, expected a string at line 1 column 45"},
        {"{\"files\":[{}],\"target\":\"t\"}", "files[0]: missing field `name` at line 1 column 12"},
        {"{\"files\":{},\"target\":\"t\"}",
         "files: invalid type: map, expected a sequence at line 1 column 9"},
        {"{\"files\":[],\n\"target\":true}",
         "target: invalid type: boolean `true`, expected a string at line 2 column 13"},
        {"[[]]", "invalid length 1, expected struct Request with 2 elements at line 1 column 4"},
        {"[]", "invalid length 0, expected struct Request with 2 elements at line 1 column 2"},
        {"[[],\"t\",3]", "trailing characters at line 1 column 9"},
        {"{\"files\":[],\"target\":\"t\"} x", "trailing characters at line 1 column 27"},
        {"{\"files\":[],\"target\":\"t\",}", "trailing comma at line 1 column 26"},
        {"{\"files\" []}", "files: expected `:` at line 1 column 10"},
        {"{\"x\":[1 2]}", "x: expected `,` or `]` at line 1 column 9"},
        {"{\"files\":[", "files[0]: EOF while parsing a list at line 1 column 10"},
        {"{\"files\":[],\"target\":\"t", "target: EOF while parsing a string at line 1 column 23"},
        {"{\"files\":[], 5:1}", "key must be a string at line 1 column 14"},
        {"{\"x\":[1,{\"y\":nul}],\"files\":[],\"target\":\"t\"}", "x: expected ident at line 1 column 17"},
        {"{\"x\":01}", "x: invalid number at line 1 column 7"},
        {"{\"x\":\"\x01\"}",
         "x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{\"x\":\"\\q\"}", "x: invalid escape at line 1 column 8"},
        {"{\"files\":[],\"target\":\"\xff\"}", "target: invalid unicode code point at line 1 column 24"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<Request>(c.text), c.error) << c.text;
}

TEST(JsonReader, AcceptsBothFormsSkipsUnknownKeysAndDefaultsTrailingFields) {
    // The nested arrays sit under an unknown key and are skipped. The first file uses the array
    // form with its last field left out; the second gives null, which reads the same as a missing
    // content.
    auto request = common::json::from_str<Request>(
        R"({"extra":{"deep":[[[{"a":null}]]]},"files":[["a.pdf"],{"name":"b","content":null},{"name":"c","content":"x"}],"target":"t"})");
    ASSERT_TRUE(request) << request.error();
    ASSERT_EQ(request->files.size(), 3U);
    EXPECT_EQ(request->files[0].name, "a.pdf");
    EXPECT_FALSE(request->files[0].content);
    EXPECT_FALSE(request->files[1].content);
    EXPECT_EQ(request->files[2].content, "x");
    EXPECT_EQ(request->target, "t");

    // from_prefix stops after one value, so the malformed rest goes unnoticed.
    auto prefix = common::json::from_prefix<Request>(R"([[],"t"] {unbalanced)");
    ASSERT_TRUE(prefix) << prefix.error();
    EXPECT_EQ(prefix->target, "t");
}

TEST(JsonReader, NumbersAreRangeCheckedByFieldType) {
    // A number of the right kind but out of range is an invalid value, as 65536 for u16; one with
    // a decimal point is an invalid type even when whole, as 8.0. The 1e400 fails earlier, in the
    // text reader itself, so no field type is named. Repeated keys are accepted in the tags map,
    // unlike repeated fields of a record.
    const Case cases[] = {
        {R"({"port":65535,"flag":null})", "ok"},
        {R"({"port":65536,"flag":null})",
         "port: invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {R"({"port":-1,"flag":null})", "port: invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {R"({"port":8.0,"flag":null})",
         "port: invalid type: floating point `8.0`, expected u16 at line 1 column 11"},
        {R"({"port":1,"page":3000000000,"flag":null})",
         "page: invalid value: integer `3000000000`, expected i32 at line 1 column 27"},
        {R"({"port":1,"page":1e400})", "page: number out of range at line 1 column 22"},
        {R"({"port":1,"score":null,"flag":null})",
         "score: invalid type: null, expected f32 at line 1 column 22"},
        {R"({"port":1})", "ok"},
        {R"({"flag":null})", "missing field `port` at line 1 column 13"},
        {R"({"port":1,"flag":1})", "flag: invalid type: integer `1`, expected a boolean at line 1 column 18"},
        {R"({"port":1,"flag":true,"tags":{"a":"b","a":"c"}})", "ok"},
        {R"({"port":1,"flag":true,"tags":[]})",
         "tags: invalid type: sequence, expected a map at line 1 column 29"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<Limits>(c.text), c.error) << c.text;

    auto limits =
        common::json::from_str<Limits>(R"({"port":80,"score":-0.7,"flag":false,"tags":{"a":"b","a":"c"}})");
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->score, -0.7F);
    EXPECT_EQ(limits->tags.at("a"), "c");
}

TEST(JsonReader, FloatsBeyondTheirRangeRoundToTheLargestOrToInfinity) {
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // FLT_MAX is about 3.40282347e38 and the turning point about 3.40282357e38. So 3.4028235e38
    // and 3.40282356e38 round down to the largest float, while 3.4028236e38 and the midpoint
    // itself, given with a minus sign, become infinite.
    const std::pair<const char*, float> cases[] = {
        {"1e39", kInf},          {"-1e39", -kInf},       {"3.4028235e38", kMax},
        {"3.40282356e38", kMax}, {"3.4028236e38", kInf}, {"-3.4028235677973366e38", -kInf},
        {"1e-50", 0.0F},         {"0.1", 0.1F},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(common::json::from_str<float>(text).value_or(-1.0F), expected) << text;
}

TEST(JsonReader, EnumerationsFromNamesAndOneKeyObjects) {
    // Names are matched by case. The object form has to hold one key, so the second key of the
    // last input is refused right after the null, at column 12, where a closing brace was due.
    const Case cases[] = {
        {R"(["Llm",{"Reranker":null}])", "ok"},
        {R"(["Llm","llm"])",
         "[1]: unknown variant `llm`, expected one of `Llm`, `Embedding`, `Reranker` at line 1 column 12"},
        {R"([{"Llm":5}])", "[0].Llm: invalid type: integer `5`, expected unit at line 1 column 9"},
        {R"([5])", "[0]: expected value at line 1 column 2"},
        {R"([{"Llm":null,"x":1}])", "[0]: expected value at line 1 column 12"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<std::vector<Role>>(c.text), c.error) << c.text;
}

TEST(JsonReader, ValueTreesReadWithoutPositions) {
    using common::json::Json;
    // The extra array element is counted here, since a tree knows its length; the text reader
    // calls the same thing trailing characters.
    const struct {
        Json value;
        const char* error;
    } cases[] = {
        {Json::parse(R"({"files":[{"name":1}],"target":"t"})"),
         "files[0].name: invalid type: integer `1`, expected a string"},
        {Json::parse(R"([[],"t","extra"])"), "invalid length 3, expected fewer elements in array"},
        {Json::parse(R"({"target":"t"})"), "missing field `files`"},
        {Json::parse(R"({"files":[{"name":2.5}],"target":"t"})"),
         "files[0].name: invalid type: floating point `2.5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto result = common::json::from_value<Request>(c.value);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error().to_string(), c.error);
        EXPECT_FALSE(result.error().position);
    }
    // Two keys are reported as a fault of the whole map, while the text reader stumbles over the
    // comma after the first.
    EXPECT_EQ(common::json::from_value<std::vector<Role>>(Json::parse(R"([{"Llm":null,"Reranker":null}])"))
                  .error()
                  .to_string(),
              "[0]: invalid value: map, expected map with a single key");
}

TEST(JsonReader, CategoriesSeparateTextFaultsFromShapeFaults) {
    auto category = [](std::string_view text) {
        return common::json::from_str<Request>(text).error().category;
    };
    EXPECT_EQ(category(""), Category::Eof);
    EXPECT_EQ(category("{\"files\":[}"), Category::Syntax);
    EXPECT_EQ(category("{}"), Category::Data);
    EXPECT_EQ(category("[[],\"t\",1]"), Category::Syntax);
}

TEST(JsonReader, NestingIsBoundedExceptInsideSkippedValues) {
    // The 128 levels are one more than fit: enter takes one from the budget at each bracket and
    // refuses the bracket that brings it to zero. Under the unknown key x the same text passes, as
    // skipping keeps its own stack.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    auto value = common::json::parse(deep);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().reason(), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(common::json::parse(std::string(127, '[') + std::string(127, ']')));
    EXPECT_TRUE(common::json::from_str<Request>("{\"x\":" + deep + ",\"files\":[],\"target\":\"\"}"));
}

TEST(JsonReader, ParsesEscapesAndNumberKinds) {
    auto value =
        common::json::parse(R"({"s":"\u00e9\ud83d\ude00\n","u":18446744073709551615,"i":-5,"f":1.5,"z":-0})");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ((*value)["s"], "\xc3\xa9\xf0\x9f\x98\x80\n");
    EXPECT_TRUE((*value)["u"].is_number_unsigned());
    EXPECT_TRUE((*value)["i"].is_number_integer());
    // -0 becomes a float because an integer would lose the sign.
    EXPECT_TRUE((*value)["z"].is_number_float());
    // A high surrogate needs a second escape; the closing quote at column 8 stands in its place.
    EXPECT_EQ(common::json::parse(R"("\ud83d")").error().to_string(),
              "unexpected end of hex escape at line 1 column 8");
}

}  // namespace
