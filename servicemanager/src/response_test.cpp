/*
 * Pins the JSON that the service manager writes in its response envelopes and the release records
 * it reads and writes. Envelopes are compared as whole strings, so a change in key order, spacing
 * or null handling fails here. The release records are checked by value, by error text and by a
 * round trip through the written text.
 */
#include <gtest/gtest.h>

#include <servicemanager/release.hpp>
#include <servicemanager/response.hpp>

#include "test_read.hpp"

namespace service_manager {
namespace {

TEST(SvcResponse, EnvelopeBytes) {
    EXPECT_EQ(
        to_body(SvcResponse<std::string>::ok("Shutdown command received", "shutdown command received")),
        R"({"success":true,"data":"Shutdown command received","message":"shutdown command received","error":null})");
    // Without data the key is still written, as null. The next two cases show that false and an
    // empty list are data of their own and do not turn into null.
    EXPECT_EQ(to_body(SvcResponse<std::string>::ok(std::nullopt, "started")),
              R"({"success":true,"data":null,"message":"started","error":null})");
    EXPECT_EQ(to_body(SvcResponse<bool>::ok(false, "alive")),
              R"({"success":true,"data":false,"message":"alive","error":null})");
    EXPECT_EQ(to_body(SvcResponse<std::vector<ModelFile>>::ok(std::vector<ModelFile>{}, "none")),
              R"({"success":true,"data":[],"message":"none","error":null})");
    const std::vector<ModelFile> installed = {{"q.gguf", "ab", 12, ModelType::Embedding}};
    EXPECT_EQ(to_body(SvcResponse<std::vector<ModelFile>>::ok(installed, "List Installed Models Success")),
              R"({"success":true,"data":[{"name":"q.gguf","sha256":"ab","size":12,"type":"Embedding"}],)"
              R"("message":"List Installed Models Success","error":null})");
    EXPECT_EQ(to_body(SvcResponse<std::string>::ok("x", "q\"b\\l\n\x1b\xc3\xa9")),
              R"({"success":true,"data":"x","message":"q\"b\\l\n\u001b)"
              "\xc3\xa9"
              R"(","error":null})");
}

TEST(SvcResponse, FailureEnvelopeOfEveryErrorKind) {
    // One plain error, one with text and one wrapping an archive error. All give the same code
    // 500; the message alone differs.
    const SvcError errors[] = {
        SvcError::plain(SvcError::Kind::ModelNotInstalled),
        SvcError::with_text(SvcError::Kind::RemoveError,
                            io_error_text(std::make_error_code(std::errc::permission_denied))),
        SvcError::archive(SvcArchiveError::signal_error()),
    };
    for (const SvcError& error : errors) {
        // The text is pasted into the expected JSON unescaped, so an error added to this list must
        // have a message without quotes, backslashes or control characters.
        const std::string text = error.to_string();
        EXPECT_EQ(to_body(error_response(error)),
                  R"({"success":false,"data":null,"message":")" + text +
                      R"(","error":{"code":500,"message":"Internal Server Error"}})");
    }
}

TEST(ReleaseRecords, ReadAndWrite) {
    // The unknown "url" is ignored, and a null label reads as an empty optional.
    const auto release = common::json::from_str<Release>(
        R"({"url":"u","tag_name":"v1.2","assets":[{"id":7,"name":"a.tar.gz","size":99,"created_at":"2024-01-01T00:00:00Z","label":null}]})");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(*release, (Release{"v1.2", {Assets{7, "a.tar.gz", 99, "2024-01-01T00:00:00Z", std::nullopt}}}));

    // Each row pairs a faulty release with its shortened error.
    const struct {
        const char* text;
        const char* error;
    } faults[] = {
        {R"({"assets":[]})", "missing field `tag_name`"},
        {R"({"tag_name":"a","tag_name":"b","assets":[]})", "duplicate field `tag_name`"},
        {R"("v1")", R"(invalid type: string "v1", expected struct Release)"},
        {R"({"tag_name":"a","assets":[5]})", "assets[0]: invalid type: integer `5`, expected struct Assets"},
    };
    for (const auto& f : faults) {
        const auto read = common::json::from_str<Release>(f.text);
        // Asserted first, because error() may be called only on a failed read.
        ASSERT_FALSE(read) << f.text;
        EXPECT_EQ(testing::brief(read.error()), f.error);
    }

    const GithubConfig cache = {{"kelagent", GhConfig{"kelagent.tar.gz", "v0.2", 1024}}};
    // The cache text is indented by two spaces per level and must read back to an equal map.
    const std::string text = github_config_text(cache);
    EXPECT_EQ(text,
              "{\n  \"kelagent\": {\n    \"assets\": \"kelagent.tar.gz\",\n    \"tag\": \"v0.2\",\n"
              "    \"size\": 1024\n  }\n}");
    EXPECT_EQ(common::json::from_str<GithubConfig>(text).value(), cache);
    // The array form takes its values in the order assets, tag, size.
    EXPECT_EQ(common::json::from_str<GithubConfig>(R"({"k":["a","t",3]})").value().at("k"),
              (GhConfig{"a", "t", 3}));
    // The error path starts with the map key, here k.
    EXPECT_EQ(testing::brief(common::json::from_str<GithubConfig>(R"({"k":true})").error()),
              "k: invalid type: boolean `true`, expected struct GhConfig");
}

}  // namespace
}  // namespace service_manager
