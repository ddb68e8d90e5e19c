/*
 * Tests the configuration record from parsing to logging. Most cases start from a shared valid
 * environment, change a few variables in a map and run from_env() over that map, so they leave the
 * real environment alone. The process-wide record is the exception: its test sets real variables,
 * writes a ".env" file and changes the working directory. The last test covers how backend logging
 * is installed.
 */
#include <gtest/gtest.h>

#include <common/log.hpp>
#include <conf/config.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include "test_support/backend_env.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using conf::BackendConfig;
using conf::ServerMode;

// The lambda holds `env` by reference, which works because from_env() calls the lookup only before
// it returns.
tl::expected<BackendConfig, conf::ConfigError> build(const std::map<std::string, std::string>& env) {
    return BackendConfig::from_env([&env](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        // A name missing from the map is an unset variable; a name mapped to "" is set but empty.
        if (it == env.end())
            return std::nullopt;
        return it->second;
    });
}

// Takes the environment by value, so one case's changes cannot leak into the next. A null value in
// `changes` removes the variable and any other value replaces it; the result is "ok" or the
// error's text.
std::string build_error(std::map<std::string, std::string> env,
                        const std::map<std::string, const char*>& changes) {
    for (const auto& [name, value] : changes) {
        if (value == nullptr) {
            env.erase(name);
        } else {
            env[name] = value;
        }
    }
    auto config = build(env);
    return config ? "ok" : config.error().to_string();
}

TEST(BackendConfig, ReadsEveryVariableWithItsType) {
    const auto config = build(test_support::valid_backend_env());
    // Stops the test on failure, since the lines below dereference `config`.
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->port, 8080);
    EXPECT_EQ(config->llm_endpoint, "http://llm");
    EXPECT_EQ(config->temperature, 0.7F);
    EXPECT_EQ(config->llm_prompt_max_token, 4096U);
    EXPECT_EQ(config->server_mode, ServerMode::Local);
    EXPECT_FALSE(config->host);
    EXPECT_FALSE(config->base_uri);
    EXPECT_EQ(config->quenda_lite_url, std::optional<std::string>(""));  // set but empty: present
}

// Pairs of faults pin the reading order: with a bad TEMPERATURE and no SERVER_MODE, the float
// error wins because TEMPERATURE is read earlier. Single faults pin the limits: 65535 fits PORT
// and 65536 does not, and 18446744073709551616 is 2^64, one more than a 64-bit unsigned value can
// hold. The byte 0xff never occurs in UTF-8, so it makes a required variable count as missing but
// does no harm to the optional HOST.
TEST(BackendConfig, FirstFaultInReadingOrderIsReported) {
    const std::map<std::string, const char*> none;
    const struct {
        std::map<std::string, const char*> changes;
        const char* error;
    } cases[] = {
        {none, "ok"},
        {{{"PORT", "65535"}}, "ok"},
        {{{"PORT", "+80"}}, "ok"},
        {{{"PORT", "65536"}}, "number too large to fit in target type"},
        {{{"PORT", "-1"}}, "invalid digit found in string"},
        {{{"PORT", " 80"}}, "invalid digit found in string"},
        {{{"PORT", ""}}, "cannot parse integer from empty string"},
        {{{"PORT", "+"}}, "invalid digit found in string"},
        {{{"PORT", nullptr}, {"LLM_ENDPOINT", nullptr}}, "Environment variable PORT not found"},
        // Reading order, not declaration order: LLM_MODEL_NAME is read before RERANKER_ENDPOINT.
        {{{"RERANKER_ENDPOINT", nullptr}, {"LLM_MODEL_NAME", nullptr}},
         "Environment variable LLM_MODEL_NAME not found"},
        {{{"EMBEDDING_THRESHOLD", "x"}, {"RERANKER_THRESHOLD", nullptr}},
         "Environment variable RERANKER_THRESHOLD not found"},
        {{{"TEMPERATURE", "0,7"}, {"SERVER_MODE", nullptr}}, "invalid float literal"},
        {{{"LLM_OUTPUT_MAX_TOKEN", "18446744073709551616"}}, "number too large to fit in target type"},
        {{{"SERVER_MODE", "local"}}, "Invalid server mode: local"},
        {{{"SERVER_MODE", nullptr}}, "Environment variable SERVER_MODE not found"},
        {{{"LLM_API_KEY", "bad\xff"}}, "Environment variable LLM_API_KEY not found"},
        {{{"HOST", "bad\xff"}}, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_error(test_support::valid_backend_env(), c.changes), c.error) << c.error;

    auto env = test_support::valid_backend_env();
    env["SERVER_MODE"] = "Server";
    EXPECT_EQ(build(env)->server_mode, ServerMode::Server);
    // The table only shows that a badly encoded HOST is no error; this checks that it ends up
    // absent and the bytes are not kept.
    env["HOST"] = "bad\xff";
    EXPECT_FALSE(build(env)->host);
}

// An empty `value` means the text must be rejected. HUGE_VALF is float infinity, so "1e50" must
// overflow to it, while "1e-50" must come out as zero.
TEST(BackendConfig, FloatsFollowTheStrictDecimalForm) {
    const struct {
        const char* text;
        std::optional<float> value;
    } cases[] = {
        {"0.7", 0.7F},         {"-1.5e3", -1500.0F},     {"+.5", 0.5F},
        {"5.", 5.0F},          {"1E-2", 0.01F},          {"1e50", HUGE_VALF},
        {"1e-50", 0.0F},       {"inf", HUGE_VALF},       {"-Infinity", -HUGE_VALF},
        {"0,7", std::nullopt}, {" 1", std::nullopt},     {"1e", std::nullopt},
        {".", std::nullopt},   {"nan(1)", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = conf::parse_f32(c.text);
        // Compared first and fatally, so that *parsed is read only when there is a value.
        ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.text;
        if (c.value) {
            EXPECT_EQ(*parsed, *c.value) << c.text;
        }
    }
    // Kept out of the table because NaN compares unequal to itself, so EXPECT_EQ could not match
    // it.
    EXPECT_TRUE(std::isnan(*conf::parse_f32("NaN")));
    EXPECT_EQ(conf::parse_f32("").error().to_string(), "cannot parse float from empty string");
}

// The doubled slashes in the expected results are intended: no base stands for "/", and "/api/"
// keeps its own slash in front of "/file".
TEST(BackendConfig, BaseUriJoinIsPlainConcatenation) {
    const struct {
        std::optional<std::string> base_uri;
        const char* joined;
    } cases[] = {{std::nullopt, "//file"}, {"", "/file"}, {"/api", "/api/file"}, {"/api/", "/api//file"}};
    for (const auto& c : cases) {
        BackendConfig config;
        config.base_uri = c.base_uri;
        EXPECT_EQ(conf::base_uri_join(config, "/file"), c.joined);
    }
}

TEST(BackendConfig, DescriptionListsAllFieldsInOrderAndMasksKeys) {
    const auto text = conf::describe(*build(test_support::valid_backend_env()));
    EXPECT_EQ(text.find("infinity-secret"), std::string::npos);
    EXPECT_EQ(text.find("llm-secret"), std::string::npos);
    EXPECT_NE(text.find("infinity_api_key: ********"), std::string::npos);
    EXPECT_NE(text.find("llm_api_key: ********"), std::string::npos);
    // The comma is part of the check: it fails if the float is printed with extra digits, such as
    // 0.699999988.
    EXPECT_NE(text.find("temperature: 0.7,"), std::string::npos);
    EXPECT_NE(text.find("host: None"), std::string::npos);
    EXPECT_NE(text.find("quenda_lite_url: Some(\"\")"), std::string::npos);
    EXPECT_NE(text.find("server_mode: Local"), std::string::npos);
    // Has to follow the order of the put() calls in describe(); a field added there belongs here
    // at the same position.
    const char* fields[] = {"port",
                            "llm_endpoint",
                            "local_llm_endpoint",
                            "reranker_endpoint",
                            "reranker_model",
                            "reranker_threshold",
                            "embedding_endpoint",
                            "local_embedding_endpoint",
                            "embedding_model",
                            "local_embedding_model",
                            "host",
                            "base_uri",
                            "llm_model_name",
                            "local_llm_model_name",
                            "infinity_api_key",
                            "llm_output_max_token",
                            "frequency_penalty",
                            "temperature",
                            "llm_prompt_max_token",
                            "llm_api_key",
                            "max_upload_size_mb",
                            "max_reranker_tokens",
                            "max_file_name_length",
                            "embedding_threshold",
                            "unix_socket_path",
                            "quenda_lite_url",
                            "server_mode",
                            "lexmora_tool_path",
                            "profile_cache_path"};
    std::size_t at = 0;
    for (const char* field : fields) {
        // The leading space keeps "llm_endpoint" from matching inside "local_llm_endpoint". Each
        // search begins just past the previous hit, so a field printed out of order is not found.
        const auto found = text.find(std::string(" ") + field + ": ", at);
        ASSERT_NE(found, std::string::npos) << field;
        at = found + 1;
    }
}

// Fills slots one at a time on the same builder, calling build() again after each step to see the
// reported name move on.
TEST(BackendConfig, BuilderNamesTheFirstEmptySlotInDeclarationOrder) {
    conf::BackendConfigBuilder builder;
    EXPECT_EQ(builder.build().error().to_string(), "Field not initialized: port");
    builder.port = 1;
    builder.llm_endpoint = "x";
    EXPECT_EQ(builder.build().error().to_string(), "Field not initialized: local_llm_endpoint");
    // Engages the outer optional with an empty inner one, which build() accepts as a deliberate
    // "none"; the error then moves on to the next slot.
    builder.local_llm_endpoint = std::optional<std::string>();  // set to absent
    EXPECT_EQ(builder.build().error().to_string(), "Field not initialized: reranker_endpoint");
}

// The process-wide record: built once from the environment after ".env", logged once.
TEST(BackendConfig, ProcessRecordIsBuiltOnceAndLogged) {
    // The record is built once per process, so these checks hold only if nothing called
    // backend_config() earlier in the same process.
    test_support::TempDir tmp("conf-test-");
    const auto& dir = tmp.path();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before anything reads it. PORT=1 is there to lose against the real variable.
    std::ofstream(dir / ".env") << "PORT=1\nQUENDA_URL=http://quenda\n";
    std::filesystem::current_path(dir);
    ::setenv("TESSARY_TEST", "1", 1);
    for (const auto& [name, value] : test_support::valid_backend_env()) {
        // QUENDA_URL is left out here and unset below, so its value can come only from the file.
        if (name != "QUENDA_URL")
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::unsetenv("QUENDA_URL");

    // Has to exist before the threads start, because the record is logged during the first call.
    common::log::Capture capture("info");
    // Sized in advance, so the references handed to the threads stay valid and each thread writes
    // only its own element.
    std::vector<const BackendConfig*> seen(4);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = &conf::backend_config(); });
    // Joining makes the threads' writes to `seen` visible here before they are compared.
    for (auto& t : threads)
        t.join();
    // Equal addresses show that all four threads got the same object, not equal copies.
    for (const auto* config : seen)
        EXPECT_EQ(config, seen[0]);
    EXPECT_EQ(seen[0]->port, 8080);  // set variables win over the file
    EXPECT_EQ(seen[0]->quenda_lite_url, std::optional<std::string>("http://quenda"));

    int logged = 0;
    for (const auto& record : capture.records()) {
        if (record.target == "conf" && record.message.starts_with("config: BackendConfig {")) {
            ++logged;
            EXPECT_EQ(record.message.find("llm-secret"), std::string::npos);
        }
    }
    EXPECT_EQ(logged, 1);
    // Leaves the temporary directory before `tmp` goes out of scope.
    std::filesystem::current_path("/");
}

}  // namespace

namespace {

// A count of 1 enables errors but not warnings. The second call passes 5, and warnings staying off
// shows that it did not replace the installed logger.
TEST(BackendLogging, InstallsAtTheCountsLevelOnlyWhenNoneIsInstalled) {
    using common::log::Level;
    // Clears any logger left by an earlier test, since init_backend_logging() changes nothing when
    // one is installed.
    common::log::shutdown();
    conf::init_backend_logging(1);
    ASSERT_TRUE(common::log::installed());
    EXPECT_TRUE(common::log::enabled(Level::error, "server::state"));
    EXPECT_FALSE(common::log::enabled(Level::warn, "server::state"));

    conf::init_backend_logging(5);  // already installed: nothing changes
    EXPECT_FALSE(common::log::enabled(Level::warn, "conf"));
    common::log::shutdown();
}

}  // namespace
