#include "host/store.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using host::StoreCollection;

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_.emplace("host-store-");
        dir_ = tmp_->path();
    }

    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::optional<test_support::TempDir> tmp_;
    fs::path dir_;
};

struct OpenCase {
    std::string name;
    std::optional<std::string> text;  // nothing: no file
    json expected;
    friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
};

class StoreOpen : public StoreTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(StoreOpen, ReadsObjectsAndOpensEverythingElseEmpty) {
    if (GetParam().text) {
        write("s.json", *GetParam().text);
    }
    StoreCollection stores(dir_);
    auto store = stores.open("s.json");
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->snapshot(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StoreOpen,
    ::testing::Values(OpenCase{"missing", std::nullopt, json::object()},
                      OpenCase{"object", R"({"a": {"b": [1, 2]}, "c": null})",
                               json{{"a", {{"b", {1, 2}}}}, {"c", nullptr}}},
                      OpenCase{"not_json", "{\"a\": ", json::object()},
                      OpenCase{"array", "[1, 2]", json::object()}, OpenCase{"empty", "", json::object()},
                      OpenCase{"repeated_member", R"({"a": {"b": 1, "b": 2}})", json::object()}),
    [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, SameStoreForTheSameNameAndNoneWithoutADirectory) {
    StoreCollection stores(dir_);
    auto a = stores.open("a.json");
    auto again = stores.open("a.json");
    auto b = stores.open("b.json");
    ASSERT_TRUE(a && again && b);
    EXPECT_EQ(a->get(), again->get());
    EXPECT_NE(a->get(), b->get());
    (*a)->set("k", 1);
    EXPECT_EQ((*again)->get("k"), json(1));

    StoreCollection nowhere(std::nullopt);
    EXPECT_FALSE(nowhere.open("a.json"));
}

TEST_F(StoreTest, ChangeIsWrittenByItselfAfterTheDelay) {
    StoreCollection stores(dir_, 20ms);
    auto store = *stores.open("late.json");
    store->set("b", "two");
    store->set("a", 1);
    // The write comes on its own; wait for it rather than for a time.
    for (int i = 0; i < 500 && !fs::exists(dir_ / "late.json"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(dir_ / "late.json"));
    for (int i = 0; i < 500 && json::parse(read("late.json"), nullptr, false) != store->snapshot(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(json::parse(read("late.json")), (json{{"a", 1}, {"b", "two"}}));
}

TEST_F(StoreTest, FlushWritesSortedKeysAtOnce) {
    StoreCollection stores(dir_, 1h);
    auto store = *stores.open("now.json");
    store->set("zeta", json{{"y", 1}, {"x", 2}});
    store->set("alpha", true);
    auto flushed = common::block_on(store->flush());
    ASSERT_TRUE(flushed) << flushed.error().message;
    const auto text = read("now.json");
    EXPECT_LT(text.find("alpha"), text.find("zeta"));
    EXPECT_LT(text.find("\"x\""), text.find("\"y\""));
    // Nothing is left behind beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The death tests run their statement in a fresh copy of this program, so that the kill hits a process
// that does nothing else.
class StoreKill : public StoreTest {
  protected:
    // The copy that runs the statement is started with the parent's environment, and so finds and
    // uses the parent's directory instead of making one that nothing would remove.
    static constexpr const char* kSharedDir = "TESSARY_STORE_DEATH_DIR";
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* shared = std::getenv(kSharedDir)) {
            dir_ = shared;
            return;
        }
        StoreTest::SetUp();
        ::setenv(kSharedDir, dir_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv(kSharedDir); }
};

TEST_F(StoreKill, FlushedContentSurvivesAKillRightAfterTheFlush) {
    write("config.json", R"({"app_config": {"fly_mode": false}})");
    EXPECT_EXIT(
        {
            StoreCollection stores(dir_, 1h);
            auto store = *stores.open("config.json");
            store->set("app_config", json{{"fly_mode", true}});
            if (!common::block_on(store->flush())) {
                std::_Exit(3);
            }
            std::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(json::parse(read("config.json")), (json{{"app_config", {{"fly_mode", true}}}}));
}

TEST_F(StoreKill, KillBeforeTheWriteLeavesTheOldFileWhole) {
    write("config.json", R"({"app_config": {"fly_mode": true}})");
    EXPECT_EXIT(
        {
            StoreCollection stores(dir_, 1h);
            auto store = *stores.open("config.json");
            store->set("app_config", json{{"fly_mode", false}});
            std::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(json::parse(read("config.json")), (json{{"app_config", {{"fly_mode", true}}}}));
}

TEST(StrictJson, RepeatedMemberIsRefusedAtAnyDepth) {
    EXPECT_TRUE(host::parse_json_strict(R"({"a": 1, "b": {"a": 2}})"));
    auto repeated = host::parse_json_strict(R"({"a": [{"k": 1, "k": 2}]})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate field `k`");
    EXPECT_FALSE(host::parse_json_strict("{"));
}

}  // namespace
