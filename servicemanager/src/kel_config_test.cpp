/*
 * Checks that a written configuration reads back equal, and which JSON forms the reader takes or
 * refuses. The second test is driven by a table in which a case holds either the expected record
 * or the start of the expected error.
 */
#include <gtest/gtest.h>

#include <servicemanager/kel_config.hpp>

#include "test_read.hpp"

namespace service_manager {
namespace {

TEST(KelConfig, WrittenConfigurationReadsBack) {
    const KelConfig small{"/h",
                          {{ServiceType::plain(ServiceKind::Redis), 6379},
                           {ServiceType::kel_agent(std::nullopt), std::nullopt}},
                          "0.0.1"};
    // Fixes the layout to the byte: two-space indent, key order, no final newline, and null for an
    // absent port or sock.
    EXPECT_EQ(kel_config_text(small), R"({
  "kel_home": "/h",
  "services": [
    [
      {
        "type": "Redis"
      },
      6379
    ],
    [
      {
        "type": "KelAgent",
        "config": {
          "sock": null
        }
      },
      null
    ]
  ],
  "version": "0.0.1"
})");

    // Port 0 and no port at all appear side by side, since they must stay different after a round
    // trip. The version is absent too, so its null has to read back as nullopt.
    const KelConfig config{"/home/u/.tessary",
                           {{ServiceType::plain(ServiceKind::Redis), 6379},
                            {ServiceType::packed_wasm_edge("/opt/w"), 11434},
                            {ServiceType::packed_tessary("/run/t.sock", "/opt/t"), 0},
                            {ServiceType::packed_quenda("/opt/q"), std::nullopt}},
                           std::nullopt};
    const auto back = read_kel_config(kel_config_text(config));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
}

TEST(KelConfig, ReaderForms) {
    const KelConfig home_only{"/h", {}, std::nullopt};
    // The record may be an object or an array by position. Unknown keys are skipped, but a
    // repeated known key is an error. As an object it may omit "version"; as an array it needs all
    // three elements, so ["/h",[]] fails with length 2.
    const struct {
        const char* text;
        std::optional<KelConfig> read;
        const char* error;
    } cases[] = {
        {R"({"kel_home":"/h","services":[]})", home_only, ""},
        {R"({"kel_home":"/h","services":[],"version":null,"extra":{"a":[1]}})", home_only, ""},
        {R"({"kel_home":"/h","services":[],"version":"0.0.1"})", KelConfig{"/h", {}, "0.0.1"}, ""},
        {R"(["/h",[],null])", home_only, ""},
        {R"({"kel_home":"/h","services":[[{"type":"Redis"},6379],[["Qdrant",null],null]]})",
         KelConfig{"/h",
                   {{ServiceType::plain(ServiceKind::Redis), 6379},
                    {ServiceType::plain(ServiceKind::Qdrant), std::nullopt}},
                   std::nullopt},
         ""},
        {R"(["/h",[]])", std::nullopt, "invalid length 2, expected struct KelConfig with 3 elements"},
        {R"(["/h",[],null,1])", std::nullopt, "trailing characters"},
        {R"({"kel_home":"/h","services":[],"services":[]})", std::nullopt, "duplicate field `services`"},
        {R"({"kel_home":"/h"})", std::nullopt, "missing field `services`"},
        {R"({})", std::nullopt, "missing field `kel_home`"},
        {R"(5)", std::nullopt, "invalid type: integer `5`, expected struct KelConfig"},
        {"", std::nullopt, "EOF while parsing a value"},
        // The file's own faults carry no path, only their position.
        {R"({"kel_home":"/h","services":[[{"type":"Redis"}]]})", std::nullopt,
         "invalid length 1, expected a tuple of size 2"},
        {R"({"kel_home":"/h","services":[[{"type":"Redis"},70000]]})", std::nullopt,
         "invalid value: integer `70000`, expected u16"},
        {R"({"kel_home":"/h","services":[[{"type":"Redis"},1.5]]})", std::nullopt,
         "invalid type: floating point `1.5`, expected u16"},
        {R"({"kel_home":"/h","services":[[{"type":"redis"},null]]})", std::nullopt,
         "unknown variant `redis`"},
    };
    for (const auto& c : cases) {
        const auto read = read_kel_config(c.text);
        if (c.read) {
            // Stops the test before *read is used on a result that holds no value.
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.read) << c.text;
            continue;
        }
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().path, "") << c.text;
        // rfind with start 0 can only match at the beginning, so this is a prefix test; the reader
        // may add more, such as the list of known variants.
        EXPECT_EQ(read.error().message.rfind(c.error, 0), 0U) << c.text << ": " << read.error().message;
        // With the path cleared, the position is what is left to locate the fault.
        EXPECT_TRUE(read.error().position) << c.text;
    }
    // The lone "[" ends after column 1, and that position must survive into the ConfigParse text.
    EXPECT_EQ(config_parse_error(read_kel_config("[").error()).to_string(),
              "ConfigParse: EOF while parsing a list at line 1 column 1");
}

}  // namespace
}  // namespace service_manager
