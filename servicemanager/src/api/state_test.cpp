/*
 * Runs the start-up and shutdown code against throwaway directories and checks the resulting
 * state, the log records and the files left on disk. A case makes a temporary directory, points
 * the environment at it through Env, lays out its files, and then calls svc_state_new, which picks
 * up those variables and files. Log capture has to begin before that call, since the records are
 * written during it. The shutdown cases go on to shutdown_all and read the saved configuration
 * back. The last test is separate: it checks catalogue lookups and model type names and needs no
 * directory.
 */
#include <servicemanager/api.hpp>
#include <servicemanager/catalogue.hpp>

#include <common/async.hpp>
#include <common/log.hpp>

#include <test_support/matchers.hpp>
#include <test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace service_manager {
namespace {

namespace fs = std::filesystem;
using common::log::Level;

// Has to equal the target used by the code under test, because captured records are matched on
// level, target and text.
constexpr std::string_view kTarget = "service_manager::api::state";

// HOME, KEL_SERVICE_HOME and KEL_CONFIG_PATH of one case, put back afterwards.
class Env {
  public:
    // Must be built before svc_state_new runs. The service home is named but not created, so a
    // case that needs it there makes it itself.
    explicit Env(const test_support::TempDir& dir) {
        set("HOME", (dir / "user").string());
        set("KEL_SERVICE_HOME", (dir / "svc-home").string());
        set("KEL_CONFIG_PATH", (dir / "user" / ".kel_config").string());
        fs::create_directories(dir / "user");
    }
    // A variable that was unset before is removed again rather than left as an empty string, since
    // the two are different to a reader of the environment.
    ~Env() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    void set(const std::string& name, const std::string& value) {
        // The old value is copied into a string before setenv runs, because setenv may invalidate
        // the pointer that getenv returned.
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file that is missing reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string testing_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // code under test sees the whole text.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SvcState, ConfigurationCases) {
    struct Case {
        std::string name;
        std::optional<std::string> config;  // {home}: the case's own service home; none: no file
        std::string home;                   // expected home, relative to the case directory
        // Records that must be present; further records do not fail the case.
        std::vector<std::pair<Level, std::string>> logs;
        std::size_t services = 0;
        bool backup = false;
    };
    // Fields left out of a case take their defaults: no services and no backup expected. The "not
    // json" case lists no records, because its message is checked separately below.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "svc-home", {{Level::warn, "Not set .kel_config yet"}}},
        {"other version",
         R"({"kel_home": "{home}", "services": [], "version": "0.0.2"})",
         "svc-home",
         {{Level::error, ".kel_config version not match"},
          {Level::error, "Can not read .kel_config, Config Version Not Match"}},
         0,
         true},
        {"no version",
         R"({"kel_home": "{home}", "services": []})",
         "svc-home",
         {{Level::error, "Can not read .kel_config, Config Version Not Match"}},
         0,
         true},
        {"missing home",
         R"({"kel_home": "{home}/absent", "services": [], "version": "0.0.1"})",
         "mine/absent",
         {{Level::info, "created the service home {home}/absent"}}},
        {"home that cannot be made",
         R"({"kel_home": "{home}/file/absent", "services": [], "version": "0.0.1"})",
         "svc-home",
         {{Level::error, "Content of {home}/file/absent is not a path"},
          {Level::error, "Can not read .kel_config, NotPath: {config}"}},
         0,
         true},
        {"not json", "{", "svc-home", {}, 0, true},
        {"file as home",
         R"({"kel_home": "{home}/file", "services": [], "version": "0.0.1"})",
         "mine/file",
         {{Level::info, "local installed models: []"}}},
        {"duplicate kinds",
         R"({"kel_home": "{home}", "services": [[{"type": "Redis"}, 7000], [{"type": "Redis"}, 7001]], "version": "0.0.1"})",
         "mine",
         {},
         1},
    };
    // A fresh directory and environment for each case keep one case's backup or created home from
    // showing up in the next. Env is declared after the directory, so the variables are restored
    // before the directory goes.
    for (const auto& c : cases) {
        test_support::TempDir dir("svc-state-");
        Env env(dir);
        fs::create_directories(dir / "mine");
        // This regular file plays two parts: as the home itself it exists and is accepted, and as
        // the parent of "absent" it makes creating the home fail.
        write(dir / "mine" / "file", "x");
        const std::string home = (dir / "mine").string();
        const std::string config_path = (dir / "user" / ".kel_config").string();
        // Puts the real paths in place of the markers, in configuration texts and expected
        // messages alike, since the temporary directory is known only at run time.
        const auto fill = [&](std::string text) {
            for (auto [key, value] :
                 {std::pair{std::string("{home}"), home}, std::pair{std::string("{config}"), config_path}}) {
                for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                    text.replace(at, key.size(), value);
            }
            return text;
        };
        if (c.config)
            write(config_path, fill(*c.config));
        common::log::Capture capture;
        const ServiceState state = svc_state_new();
        EXPECT_EQ(state.home, dir / c.home) << c.name;
        EXPECT_EQ(state.services.size(), c.services) << c.name;
        for (const auto& [level, text] : c.logs)
            EXPECT_TRUE(capture.contains(level, kTarget, fill(text))) << c.name << ": " << fill(text);
        // Only the start of the message is compared, so the parser's own wording may change.
        if (c.name == "not json") {
            bool found = false;
            for (const auto& r : capture.records())
                found |= r.message.starts_with("Can not read .kel_config, ConfigParse: ");
            EXPECT_TRUE(found);
        }
        // Both entries are Redis, and the service table keeps one per key; port 7001 shows that
        // the later entry won.
        if (c.name == "duplicate kinds") {
            EXPECT_EQ(state.services.at("redis")->port(), 7001);
        }
        EXPECT_EQ(fs::exists(config_path + ".bak"), c.backup) << c.name;
        if (c.backup) {
            // The backup must match the written text byte for byte, not just exist.
            EXPECT_EQ(testing_read(config_path + ".bak"), fill(*c.config));
        }
    }
}

// A hand-edited file that cannot be read, then a start on what the first one saved: the user's bytes stay
// in the first backup, and no start after the first complains.
TEST(SvcState, ABackupIsNeverOverwritten) {
    test_support::TempDir dir("svc-state-");
    Env env(dir);
    const fs::path config = dir / "user" / ".kel_config";
    // The text has a comma before the closing brace and also lacks a version, so it cannot be
    // accepted as a configuration.
    const std::string edited =
        R"({"kel_home": ")" + (dir / "mine").string() + R"(", "services": [[{"type": "Redis"}, 7000]],})";
    write(config, edited);
    {
        ServiceState first = svc_state_new();
        // The shutdown writes a good configuration over the edited file; from here the edited text
        // lives on in the backup alone.
        ASSERT_TRUE(common::block_on(shutdown_all(first)));
    }
    EXPECT_EQ(testing_read(config.string() + ".bak"), edited);
    {
        common::log::Capture capture;
        ServiceState second = svc_state_new();
        for (const auto& r : capture.records())
            EXPECT_NE(r.level, Level::error) << r.message;
        // The home was never made by the test itself. It exists by now because loading a
        // configuration creates an absent home.
        EXPECT_TRUE(fs::is_directory(second.home));
    }
    // A second unreadable file gets a backup of its own.
    write(config, "{");
    // "<config>.bak" is taken by now, so this start has to choose the name with a time stamp.
    const ServiceState third = svc_state_new();
    EXPECT_EQ(testing_read(config.string() + ".bak"), edited);
    std::vector<std::string> backups;
    // The trailing dot in the prefix leaves out the first backup, ".kel_config.bak", and matches
    // just the stamped ones. The comparison below therefore also proves that exactly one was made.
    for (const auto& e : fs::directory_iterator(dir / "user"))
        if (e.path().filename().string().starts_with(".kel_config.bak."))
            backups.push_back(testing_read(e.path()));
    EXPECT_EQ(backups, std::vector<std::string>{"{"});
}

TEST(SvcState, ModelsTreeCases) {
    test_support::TempDir dir("svc-state-");
    Env env(dir);
    const fs::path models = dir / "svc-home" / "models";
    // Five files, of which one is both in a role directory and known there. The others fail in
    // different ways: an unknown name, no role directory, a role in the wrong letter case, and a
    // directory between role and file.
    write(models / "embedding" / "bge-m3-Q4_0.gguf", "");
    write(models / "embedding" / "KelModel-2025-02-27.gguf", "");
    write(models / "stray.gguf", "");
    write(models / "LLM" / "KelModel-2025-02-27.gguf", "");
    write(models / "llm" / "sub" / "KelModel-2025-02-27.gguf", "");
    common::log::Capture capture;
    const ServiceState state = svc_state_new();
    ASSERT_EQ(state.installed_models.size(), 1u);
    // The file on disk is empty, yet 402 MiB is expected, because the size is taken from the
    // catalogue.
    EXPECT_EQ(state.installed_models[0],
              (ModelFile{"bge-m3-Q4_0.gguf", "", 402 * 1024 * 1024, ModelType::Embedding}));
    EXPECT_TRUE(capture.contains(Level::warn, kTarget, "unknown model: KelModel-2025-02-27.gguf"));
    EXPECT_TRUE(capture.contains(Level::error, kTarget, "parsing model type error, UnknowModelType: models"));
    EXPECT_TRUE(capture.contains(Level::error, kTarget, "parsing model type error, UnknowModelType: LLM"));
    EXPECT_TRUE(capture.contains(Level::error, kTarget, "parsing model type error, UnknowModelType: sub"));

    // The tree gives way to a plain file of the same name: the start must log that and report no
    // models instead of failing.
    fs::remove_all(models);
    write(models, "not a directory");
    common::log::Capture second;
    EXPECT_TRUE(svc_state_new().installed_models.empty());
    EXPECT_TRUE(second.contains(Level::error, kTarget, models.string() + " is not a directory"));
}

TEST(SvcState, ShutdownStopsAndSavesTheConfiguration) {
    test_support::TempDir dir("svc-state-");
    Env env(dir);
    fs::create_directories(dir / "svc-home");
    ServiceState state = svc_state_new();
    // The service is added but not started, so the stop step has to succeed for one that is not
    // running.
    add_service(state.services, make_service(ServiceType::plain(ServiceKind::Qdrant), state.home, 6400));
    ApiState api = api_state_new(std::move(state));
    // The lambda captures by reference and must outlive its coroutine. It does: block_on below
    // drives the coroutine to its end while `run` is still in scope.
    auto run = [&]() -> asio::awaitable<tl::expected<void, std::string>> {
        // The lock stays held across the whole shutdown, as shutdown_all works on the shared value
        // by reference.
        auto guard = co_await api.state->mutex.lock();
        auto done = co_await shutdown_all(api.state->value);
        co_return done;
    };
    ASSERT_THAT(common::block_on(run()), test_support::IsOk());
    const std::string saved = testing_read(dir / "user" / ".kel_config");
    EXPECT_THAT(saved, ::testing::HasSubstr("\"type\": \"Qdrant\""));
    EXPECT_THAT(saved, ::testing::HasSubstr("6400"));
}

TEST(Catalogue, LookupsAndListing) {
    // Four roles with nine models each give the 36.
    EXPECT_EQ(model_catalogue().size(), 36u);
    for (ModelType t : {ModelType::Llm, ModelType::Embedding, ModelType::Reranker, ModelType::Rename})
        EXPECT_EQ(role_models(t).size(), 9u);
    // The ".gguf" ending may be left out of a lookup. The cases below show that letter case counts
    // in both the name and the ending, that the role must fit, and that a shortened name does not
    // match.
    EXPECT_EQ(find_model("bge-m3-Q4_0", ModelType::Embedding),
              find_model("bge-m3-Q4_0.gguf", ModelType::Embedding));
    EXPECT_TRUE(find_model("bge-m3-Q4_0", ModelType::Embedding));
    EXPECT_FALSE(find_model("bge-m3-Q4_0", ModelType::Reranker));
    EXPECT_FALSE(find_model("BGE-M3-Q4_0", ModelType::Embedding));
    EXPECT_FALSE(find_model("bge-m3-Q4_0.GGUF", ModelType::Embedding));
    EXPECT_TRUE(find_model("bge-reranker-v2-m3-Q3_K_M", ModelType::Reranker));
    EXPECT_FALSE(find_model("bge-reranker-v2-m3-Q3_K", ModelType::Reranker));
    EXPECT_EQ(find_model("scrivel-20250519-0.6B-dpo", ModelType::Rename)->size, 1181116006u);
    // An entry that already ends in ".gguf" does not get the ending a second time.
    EXPECT_EQ(list_entry(ModelFile{"a.gguf", "", 1, ModelType::Llm}).full_name, "a.gguf");
    // The type is written "Embedding" here, while parse_model_type takes the lower-case spelling
    // used for the directories: "llm" is accepted and "Llm" is refused.
    EXPECT_EQ(
        common::json::to_string(to_json(list_entry(*find_model("bge-m3-Q4_0", ModelType::Embedding)))),
        R"({"name":"bge-m3-Q4_0","full_name":"bge-m3-Q4_0.gguf","sha256":"","size":421527552,"type":"Embedding"})");
    EXPECT_THAT(parse_model_type("llm"), test_support::IsOkAndHolds(ModelType::Llm));
    auto bad = parse_model_type("Llm");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "UnknowModelType: Llm");
}

}  // namespace
}  // namespace service_manager
