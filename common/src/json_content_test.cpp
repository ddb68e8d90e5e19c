/*
 * Checks how JSON values kept as Content behave when they are read later than they appear in the
 * text. Tagged reads its "tag" and holds "later" back, then read_names walks the kept object
 * through a second reader. The tests compare decoded names and exact error texts, including path
 * and column. They also cover the nesting limit and the cases where an empty object counts as the
 * unit value.
 */
#include <gtest/gtest.h>

#include <common/json.hpp>

namespace {

using common::json::Category;
using common::json::Content;
using common::json::Reader;

// A record read member-wise whose "later" member is kept and read once "tag" has been seen.
struct Tagged {
    std::string tag;
    std::vector<std::string> names;  // from the kept "later" object's keys, repeats included
    bool operator==(const Tagged&) const = default;
};

void read_names(Reader& r, std::vector<std::string>& names) {
    const auto form = r.begin("names", false, true);
    std::string key;
    while (form != Reader::Form::None && r.next_member(key)) {
        // The expecting text names the key, so a fault reads "expected null for a".
        r.read_null("null for " + key);
        names.push_back(key);
        r.leave();
        if (!r.ok())
            break;
    }
    // end undoes what a successful begin opened; after None nothing is open, so it must not be
    // called.
    if (form != Reader::Form::None)
        r.end(form);
}

void json_read(Reader& r, Tagged& out) {
    const auto form = r.begin("struct Tagged", true, true);
    if (form == Reader::Form::None)
        return;
    // The "tag" may follow "later" in the text, so the value is held until the whole object has
    // been read.
    std::optional<Content> later;
    std::string key;
    if (form == Reader::Form::Array) {
        for (std::size_t i = 0; r.next_element(i); ++i) {
            if (i == 0)
                out.tag = r.read_string("a tag");
            else
                r.fail("one element only");
            r.leave();
            if (!r.ok())
                break;
        }
    } else {
        while (r.next_member(key)) {
            if (key == "tag")
                out.tag = r.read_string("a tag");
            else if (key == "later")
                later = r.read_content();
            else
                r.skip();
            r.leave();
            if (!r.ok())
                break;
        }
    }
    // Runs before end, so a fault takes the outer reader's position just before the closing
    // bracket: column 26 in the first case of the fault test.
    if (r.ok() && later)
        r.read_kept(*later, [&out](Reader& inner) { read_names(inner, out.names); });
    r.end(form);
}

std::string error_of(std::string_view text) {
    const auto read = common::json::from_str<Tagged>(text);
    return read ? "ok" : read.error().to_string();
}

TEST(JsonContent, KeptValueKeepsOrderAndRepeatedKeys) {
    const auto read = common::json::from_str<Tagged>(R"({"later":{"b":null,"a":null,"b":null},"tag":"t"})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (Tagged{"t", {"b", "a", "b"}}));

    const auto content = common::json::from_str<Content>(R"({"k":[1,-2,1.5,"s",true,null],"k":{}})");
    ASSERT_TRUE(content);
    ASSERT_EQ(content->members.size(), 2U);
    // to_json assigns by key, so the later "k" replaces the earlier one, while members still holds
    // both.
    EXPECT_EQ(content->to_json().dump(), R"({"k":{}})");
    EXPECT_EQ(content->members[0].value.to_json().dump(), R"([1,-2,1.5,"s",true,null])");
    EXPECT_EQ(Content::from_json(content->members[0].value.to_json()).to_json(),
              content->members[0].value.to_json());
}

TEST(JsonContent, FaultsOfKeptValuesStandWhereTheyAreRead) {
    // Reported at the record that reads the kept value, with the kept reader's message.
    EXPECT_EQ(error_of(R"({"later":{"a":1},"tag":"t"})"),
              "invalid type: integer `1`, expected null for a at line 1 column 26");
    EXPECT_EQ(error_of(R"([{"x":[5]}])"), R"([0]: invalid type: map, expected a tag at line 1 column 1)");
    EXPECT_EQ(error_of(R"(["t","u"])"), "[1]: one element only at line 1 column 5");
    EXPECT_EQ(error_of(R"({"tag":"t","later":{"a":[}})"), "later.a[0]: expected value at line 1 column 26");
    const auto trailing = common::json::from_str<Tagged>(R"(["t" 1])");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().category, Category::Syntax);
}

TEST(JsonContent, KeptValuesUseTheNestingBudget) {
    const auto nested = [](std::size_t depth) {
        return R"({"later":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"tag":"t"})";
    };
    // The record's object takes one level of the 128, so 127 arrays reach the limit and 126 just
    // fit.
    EXPECT_NE(error_of(nested(127)).find("recursion limit exceeded"), std::string::npos);
    EXPECT_EQ(error_of(nested(126)).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonContent, UnitFromAKeptValueMayBeAnEmptyObject) {
    Content empty = Content::object({});
    auto reader = common::json::detail::content_reader(empty);
    reader->read_unit();
    EXPECT_TRUE(reader->ok());
    reader = common::json::detail::content_reader(empty);
    reader->read_null("a plain value");
    ASSERT_FALSE(reader->ok());
    EXPECT_EQ(reader->error()->message, "invalid type: map, expected a plain value");
    // The text reader refuses the empty object that kept content accepts.
    auto text = common::json::detail::text_reader("{}");
    text->read_unit();
    EXPECT_EQ(text->error()->message, "invalid type: map, expected unit");
}

}  // namespace
