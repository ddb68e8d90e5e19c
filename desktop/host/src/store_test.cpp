/*
 * Tests the stores against real files in a temporary directory: how files of different content
 * open, when changes reach the disk, and what is refused. Most tests set a delay of one hour, so
 * that the scheduled write cannot interfere and only an explicit flush writes. Tests of the
 * scheduled write use a few milliseconds and poll the file. Two death tests kill a process of
 * their own to see what is left on disk. The last tests call the text and parse functions
 * directly.
 */
#include "host/store.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/log.hpp"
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
    // The file's JSON, null while it is missing or half written.
    json read_json(const std::string& name) {
        // With exceptions switched off the parser returns a discarded value, which is turned into
        // null so that it compares unequal to the object a test waits for.
        auto parsed = json::parse(read(name), nullptr, false);
        return parsed.is_discarded() ? json() : parsed;
    }

    // Optional, because a test may run in a directory that belongs to another process.
    std::optional<test_support::TempDir> tmp_;
    fs::path dir_;
};

// `{"a": [[...]]}` with `levels` levels of nesting in all, the store's own object included.
std::string nested_text(std::size_t levels) {
    // `nested_text(3)` is `{"a": [[]]}`. At least 2 levels are needed: 1 would leave no value
    // after the colon.
    return "{\"a\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

struct OpenCase {
    std::string name;
    std::optional<std::string> text;  // nothing: no file
    json expected;
    bool moved_aside = false;  // a broken file is kept beside the store
    friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
};

class StoreOpen : public StoreTest, public ::testing::WithParamInterface<OpenCase> {};

// Each broken file must be found under its new name with its bytes unchanged, and the original
// name must be free. No value is set, so nothing recreates the file.
TEST_P(StoreOpen, ReadsObjectsAndOpensEverythingElseEmpty) {
    if (GetParam().text) {
        write("s.json", *GetParam().text);
    }
    StoreCollection stores(dir_);
    auto store = stores.open("s.json");
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->snapshot(), GetParam().expected);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path().filename().string().starts_with("s.json.broken-")) {
            aside.push_back(entry.path());
        }
    }
    if (!GetParam().moved_aside) {
        EXPECT_TRUE(aside.empty());
        return;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0].filename().string()), *GetParam().text);
    EXPECT_FALSE(fs::exists(dir_ / "s.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, StoreOpen,
    ::testing::Values(OpenCase{"missing", std::nullopt, json::object()},
                      OpenCase{"object", R"({"a": {"b": [1, 2]}, "c": null})",
                               json{{"a", {{"b", {1, 2}}}}, {"c", nullptr}}},
                      OpenCase{"not_json", "{\"a\": ", json::object(), true},
                      OpenCase{"array", "[1, 2]", json::object(), true},
                      OpenCase{"empty", "", json::object(), true},
                      OpenCase{"zeroed", std::string(16, '\0'), json::object(), true},
                      OpenCase{"blank", " \n", json::object(), true},
                      OpenCase{"repeated_member", R"({"a": {"b": 1, "b": 2}})", json::object(), true},
                      OpenCase{"deepest_kept", nested_text(host::kMaxStoreDepth),
                               json::parse(nested_text(host::kMaxStoreDepth))},
                      OpenCase{"one_level_too_deep", nested_text(host::kMaxStoreDepth + 1), json::object(),
                               true},
                      OpenCase{"far_too_deep", nested_text(100'000), json::object(), true}),
    [](const auto& info) { return info.param.name; });

TEST_F(StoreTest, SameStoreForTheSameNameAndNoneWithoutADirectory) {
    StoreCollection stores(dir_);
    auto a = stores.open("a.json");
    auto again = stores.open("a.json");
    auto b = stores.open("b.json");
    ASSERT_TRUE(a && again && b);
    // This `get` is the shared pointer's own, so the comparison is of addresses: one object for
    // both calls.
    EXPECT_EQ(a->get(), again->get());
    EXPECT_NE(a->get(), b->get());
    ASSERT_TRUE((*a)->set("k", 1));
    EXPECT_EQ((*again)->get("k"), json(1));

    StoreCollection nowhere(std::nullopt);
    EXPECT_FALSE(nowhere.open("a.json"));
}

// The two changes normally share one write. Should the first be written alone, the second loop
// below waits for the file to match the store.
TEST_F(StoreTest, ChangeIsWrittenByItselfAfterTheDelay) {
    StoreCollection stores(dir_, 20ms);
    auto store = *stores.open("late.json");
    ASSERT_TRUE(store->set("b", "two"));
    ASSERT_TRUE(store->set("a", 1));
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

// Each write the store schedules for itself shares the store's state; once it has run, the state must
// still be there for the next change and for the flush at exit.
TEST_F(StoreTest, StoreStaysWholeAcrossTheWritesItSchedules) {
    StoreCollection stores(dir_, 1ms);
    auto store = *stores.open("rounds.json");
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(store->set("round", round));
        const json expected{{"round", round}};
        // Waiting for the file in each round makes sure the scheduled write has run before the
        // next change has to schedule a new one.
        for (int i = 0; i < 500 && read_json("rounds.json") != expected; ++i) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(read_json("rounds.json"), expected);
    }
    ASSERT_TRUE(store->set("last", true));
    // May meet the write scheduled 1 ms after the last change. Writes take turns, so whichever
    // goes first, the file is complete when this returns.
    auto flushed = stores.flush_all();
    ASSERT_TRUE(flushed) << flushed.error().message;
    EXPECT_EQ(read_json("rounds.json"), (json{{"last", true}, {"round", 19}}));
}

// The keys are set in reverse order, at the top and inside the value, so sorted output cannot come
// from the order of insertion.
TEST_F(StoreTest, FlushWritesSortedKeysAtOnce) {
    StoreCollection stores(dir_, 1h);
    auto store = *stores.open("now.json");
    ASSERT_TRUE(store->set("zeta", json{{"y", 1}, {"x", 2}}));
    ASSERT_TRUE(store->set("alpha", true));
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
    // Runs in both processes, as the "threadsafe" style starts the program again and repeats the
    // test up to the death statement. The parent finds no variable, makes the directory and
    // publishes it; the copy finds the variable and leaves `tmp_` empty, so it has no directory of
    // its own to remove.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* shared = std::getenv(kSharedDir)) {
            dir_ = shared;
            return;
        }
        StoreTest::SetUp();
        ::setenv(kSharedDir, dir_.c_str(), 1);
    }
    // Without this, the next test in the parent would take the old directory for a shared one.
    void TearDown() override { ::unsetenv(kSharedDir); }
};

// The delay of one hour leaves the flush as the only possible writer, so the new value in the file
// proves that it was there before the kill.
TEST_F(StoreKill, FlushedContentSurvivesAKillRightAfterTheFlush) {
    // The copy runs this line as well before it reaches the statement, so the store there opens
    // the same old content.
    write("config.json", R"({"app_config": {"fly_mode": false}})");
    EXPECT_EXIT(
        {
            StoreCollection stores(dir_, 1h);
            auto store = *stores.open("config.json");
            if (!store->set("app_config", json{{"fly_mode", true}}) || !common::block_on(store->flush())) {
                // A normal exit does not match the expected signal, so a failed set or flush fails
                // the test instead of passing as a kill.
                std::_Exit(3);
            }
            std::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(json::parse(read("config.json")), (json{{"app_config", {{"fly_mode", true}}}}));
}

// The counterpart without a flush: the change lives only in memory and dies with the process.
TEST_F(StoreKill, KillBeforeTheWriteLeavesTheOldFileWhole) {
    write("config.json", R"({"app_config": {"fly_mode": true}})");
    EXPECT_EXIT(
        {
            StoreCollection stores(dir_, 1h);
            auto store = *stores.open("config.json");
            if (!store->set("app_config", json{{"fly_mode", false}})) {
                std::_Exit(3);
            }
            std::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(json::parse(read("config.json")), (json{{"app_config", {{"fly_mode", true}}}}));
}

TEST_F(StoreTest, ABrokenFileIsMovedAsideAndNotOverwritten) {
    // Well-formed JSON apart from the repeated member. A lenient parser would accept it and drop
    // one of the two values.
    const std::string old = R"({"app_config": {"user_id": "u7", "fly_mode": true}, "app_config": 1})";
    write("config.json", old);
    common::log::Capture logs("error");
    StoreCollection stores(dir_, 1h);
    auto store = *stores.open("config.json");
    ASSERT_TRUE(store->set("selected", 1));
    // Succeeds because the broken file is out of the way; had it stayed in place, the store would
    // refuse to write.
    ASSERT_TRUE(store->flush_now());
    EXPECT_EQ(json::parse(read("config.json")), (json{{"selected", 1}}));
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (entry.path().filename().string().starts_with("config.json.broken-")) {
            aside.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), old);
    // One record in all: the loader reports the damage, and the store adds no message of its own.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "state file " + (dir_ / "config.json").string() +
                                             " is damaged (duplicate field `app_config`); set aside as " +
                                             (dir_ / aside[0]).string());
}

TEST_F(StoreTest, EachWriteKeepsTheFileItReplacesForWhenTheFileIsLost) {
    write("config.json", R"({"app_config": {"fly_mode": true}})");
    {
        StoreCollection stores(dir_, 1h);
        auto store = *stores.open("config.json");
        // This flush replaces the file written above, whose content must then turn up as the last
        // good copy.
        ASSERT_TRUE(store->set("selected", 1));
        ASSERT_TRUE(store->flush_now());
        EXPECT_FALSE(store->lost());
    }
    EXPECT_EQ(json::parse(read("config.json.last-good")), (json{{"app_config", {{"fly_mode", true}}}}));
    // An empty file is not valid JSON, so opening has to fall back on that copy. It predates the
    // change, which is why `selected` is missing below.
    write("config.json", "");
    StoreCollection stores(dir_, 1h);
    auto store = *stores.open("config.json");
    EXPECT_EQ(store->snapshot(), (json{{"app_config", {{"fly_mode", true}}}}));
    EXPECT_FALSE(store->lost());

    // Damaged as well, but this name has no earlier copy to fall back on, so its content is lost.
    write("other.json", std::string(8, '\0'));
    EXPECT_TRUE((*stores.open("other.json"))->lost());
}

TEST_F(StoreTest, StringsThatAreNotUtf8AreRefusedWithTheKey) {
    StoreCollection stores(dir_, 1h);
    auto store = *stores.open("paths.json");
    // The bad byte sits in a plain string, in a string inside an array and in a member's key. The
    // first literal is split because `\x` takes in all hex digits that follow, and the `a` is one.
    for (const json& value : {json("/home/b\xe9"
                                   "a/x.pdf"),
                              json{{"dir", {"ok", "/m\xe9"}}}, json{{"k\xe9y", 1}}}) {
        auto refused = store->set("folder", value);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "the value of folder is not valid UTF-8");
    }
    // A refused value must not be stored, not even in memory.
    EXPECT_EQ(store->get("folder"), std::nullopt);
    auto bad_key = store->set("fold\xe9r", "/home/x.pdf");
    ASSERT_FALSE(bad_key);
    // The message shows U+FFFD, the bytes EF BF BD, in place of the bad byte, so the error text
    // itself is valid UTF-8.
    EXPECT_EQ(bad_key.error().message, "the value of fold\xef\xbf\xbdr is not valid UTF-8");
    EXPECT_TRUE(store->set("folder", "/home/béa/x.pdf"));
    EXPECT_EQ(store->get("folder"), json("/home/béa/x.pdf"));
}

// What the store reads back must be what it wrote: a value too deep for the next read is refused, at any
// depth, without using the stack for it.
TEST_F(StoreTest, ValuesTooDeepToReadBackAreRefused) {
    StoreCollection stores(dir_, 1h);
    auto store = *stores.open("deep.json");
    // 255 nested arrays, which with the store's own object make the full 256 levels.
    const json deepest = json::parse(nested_text(host::kMaxStoreDepth))["a"];
    ASSERT_TRUE(store->set("a", deepest));
    ASSERT_TRUE(store->flush_now());
    for (std::size_t levels : {host::kMaxStoreDepth + 1, std::size_t{100'000}}) {
        auto refused = store->set("b", json::parse(nested_text(levels))["a"]);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "the value of b is nested deeper than 256 levels");
    }
    // A second collection does not know the first one's stores, so the value is read from the
    // file.
    StoreCollection again(dir_, 1h);
    EXPECT_EQ((*again.open("deep.json"))->get("a"), deepest);
}

// Indentation grows with the depth on every line; a deep, wide file must not come back many times larger.
TEST(StoreText, IndentedUnlessThatMoreThanDoublesALargeText) {
    // Small stores stay readable however their values nest.
    for (const json& small : {json{{"app_config", {{"fly_mode", false}, {"user_id", "u1"}}}},
                              json{{"a", {{"b", {{"c", {1, {2}}}}}}}}, json::object()}) {
        // What indentation adds here is far below the 4096 bytes allowed to any store, so even the
        // nested value is indented.
        EXPECT_EQ(host::store_text(small), small.dump(2));
    }
    json wide = json::object();
    for (int i = 0; i < 2000; ++i) {
        // About 400 bytes for each entry, mostly brackets. Indented, nearly every bracket gets a
        // line of its own, with up to some 400 spaces before it.
        wide["k" + std::to_string(i)] = json::parse(nested_text(200))["a"];
    }
    const std::string compact = wide.dump();
    EXPECT_EQ(host::store_text(wide), compact);
    EXPECT_GT(wide.dump(2).size(), 100 * compact.size());
}

TEST(StrictJson, RepeatedMemberIsRefusedAtAnyDepth) {
    // The two `a` belong to different objects, so neither repeats the other.
    EXPECT_TRUE(host::parse_json_strict(R"({"a": 1, "b": {"a": 2}})"));
    auto repeated = host::parse_json_strict(R"({"a": [{"k": 1, "k": 2}]})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate field `k`");
    EXPECT_FALSE(host::parse_json_strict("{"));
    // Arrays alone reach the limit too: the 257th opening bracket ends the parse.
    auto deep = host::parse_json_strict(std::string(300, '[') + std::string(300, ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "nested deeper than 256 levels");
}

}  // namespace
