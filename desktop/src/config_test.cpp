#include "desktop/config.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "test_app.hpp"
#include "util/device.hpp"

namespace {

using desktop::KelConfigInner;
using nlohmann::json;

struct FormCase {
    std::string name;
    std::string text;
    std::optional<KelConfigInner> expected;  // nothing: does not read
    // GoogleTest finds this by argument-dependent lookup and shows the case name in its output;
    // without it the parameter would be printed as raw bytes.
    friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class KelConfigForms : public ::testing::TestWithParam<FormCase> {};

// Text that does not parse and JSON that does not fit the record both leave `read` empty, so a
// case that expects nothing passes at either stage. The repeated user_id has to be caught while
// parsing, as a JSON object in memory holds one value per name.
TEST_P(KelConfigForms, ReadsTheDocumentedFormsOnly) {
    auto value = host::parse_json_strict(GetParam().text);
    std::optional<KelConfigInner> read;
    if (value) {
        if (auto config = common::json::from_value<KelConfigInner>(*value)) {
            read = *config;
        }
    }
    EXPECT_EQ(read, GetParam().expected) << GetParam().text;
}

// The second case leaves out group and gives channel as null, and both read as no value. The array
// form has no optional tail: four or six elements are refused even where the missing or extra one
// seems harmless.
INSTANTIATE_TEST_SUITE_P(
    Forms, KelConfigForms,
    ::testing::Values(
        FormCase{"full",
                 R"({"fly_mode": true, "user_id": "u", "group": "g", "channel": "c", "app_version": "1.0"})",
                 KelConfigInner{true, "u", "g", "c", "1.0"}},
        FormCase{
            "any_order_extra_member",
            R"({"app_version": "1.0", "extra": [1], "user_id": "u", "fly_mode": false, "channel": null})",
            KelConfigInner{false, "u", std::nullopt, std::nullopt, "1.0"}},
        FormCase{"array", R"([false, "u", null, "c", ""])",
                 KelConfigInner{false, "u", std::nullopt, "c", ""}},
        FormCase{"fly_mode_as_string", R"({"fly_mode": "true", "user_id": "u", "app_version": "1"})",
                 std::nullopt},
        FormCase{"missing_user_id", R"({"fly_mode": false, "app_version": "1"})", std::nullopt},
        FormCase{"missing_app_version", R"({"fly_mode": false, "user_id": "u"})", std::nullopt},
        FormCase{"user_id_twice",
                 R"({"fly_mode": false, "user_id": "u", "user_id": "v", "app_version": "1"})", std::nullopt},
        FormCase{"group_as_number", R"({"fly_mode": false, "user_id": "u", "group": 1, "app_version": "1"})",
                 std::nullopt},
        FormCase{"array_of_four", R"([false, "u", null, null])", std::nullopt},
        FormCase{"array_of_six", R"([false, "u", null, null, "", 1])", std::nullopt},
        FormCase{"not_an_object", R"("u")", std::nullopt}),
    [](const auto& info) { return info.param.name; });

class AppConfig : public desktop::testing::AppFixture {
  protected:
    // The returned function notes the flag at the moment it is called, which lets a test prove
    // that the stored choice was applied before the request. It captures the fixture, so it must
    // not outlive the test.
    desktop::IdentityFetch fetch(std::string user) {
        return [this, user] {
            ++fetches_;
            flag_during_fetch_ = util::fly_mode_flag().load();
            return desktop::UserIdentity{user, "g1", "c1"};
        };
    }
    // Parses without exceptions: a missing or broken file gives a discarded value, which makes the
    // comparison fail instead of throwing.
    json stored() {
        std::ifstream in(data_dir() / "config.json");
        return json::parse(in, nullptr, false);
    }
    int fetches_ = 0;
    bool flag_during_fetch_ = false;
};

TEST_F(AppConfig, FirstRunFetchesTheIdentityOnce) {
    // No file exists yet, so loading starts from a fresh record. Its random id must give way to
    // u1, and its empty version to that of the test application, 1.2.20.
    auto config = desktop::load_app_config(app(), fetch("u1"));
    EXPECT_EQ(fetches_, 1);
    EXPECT_EQ(config, (KelConfigInner{false, "u1", "g1", "c1", "1.2.20"}));
}

TEST_F(AppConfig, StoredIdentityIsKeptWithItsVersion) {
    write_data("config.json", R"({"app_config": {"fly_mode": false, "user_id": "u0", "group": null,
                                 "channel": "c0", "app_version": "1.0.0"}})");
    // The stored 1.0.0 differs from the application's 1.2.20, yet only an empty version or id
    // leads to a fetch.
    auto config = desktop::load_app_config(app(), fetch("u1"));
    EXPECT_EQ(fetches_, 0);
    EXPECT_EQ(config, (KelConfigInner{false, "u0", std::nullopt, "c0", "1.0.0"}));
}

TEST_F(AppConfig, EmptyVersionOrUnreadableRecordFetchesAgain) {
    write_data("config.json", R"({"app_config": {"fly_mode": false, "user_id": "u0", "app_version": ""}})");
    // The id u0 is present, but the empty version alone is enough to have it replaced by u1.
    EXPECT_EQ(desktop::load_app_config(app(), fetch("u1")).user_id, "u1");
    EXPECT_EQ(fetches_, 1);

    // One member of the wrong type makes the whole record unreadable, so its valid id and version
    // are dropped too and the second fetch supplies u2.
    ASSERT_TRUE((*app().stores().open("config.json"))
                    ->set("app_config", json{{"fly_mode", "no"}, {"user_id", "u0"}, {"app_version", "1"}}));
    EXPECT_EQ(desktop::load_app_config(app(), fetch("u2")).user_id, "u2");
    EXPECT_EQ(fetches_, 2);
}

TEST_F(AppConfig, StoredFlyModeIsInForceBeforeTheIdentityRequest) {
    write_data("config.json", R"({"app_config": {"fly_mode": true, "user_id": "", "app_version": "1"}})");
    // Starting from off, a true value seen during the fetch can only come from the stored record.
    // The fetch itself is caused by the empty user_id, as the version is set.
    util::fly_mode_flag().store(false);
    auto config = desktop::load_app_config(app(), fetch("u1"));
    EXPECT_TRUE(flag_during_fetch_);
    EXPECT_TRUE(config.fly_mode);
    EXPECT_TRUE(util::fly_mode_flag().load());
    util::fly_mode_flag().store(false);
}

// What a crash or a disk leaves of config.json: the choices come from the last good copy; without one, fly
// mode stays on, so that nothing is sent before the user chooses again.
TEST_F(AppConfig, ADamagedFileGivesWayToTheLastGoodCopyElseFlyModeStaysOn) {
    // No bytes at all, 64 NUL bytes, and JSON that breaks off inside a value; each is tried with
    // and without a last good copy, six rounds in all.
    const std::vector<std::pair<const char*, std::string>> damages = {
        {"empty", ""}, {"zeroed", std::string(64, '\0')}, {"cut", R"({"app_config": {"fly_mode": tr)"}};
    for (const bool with_copy : {true, false}) {
        for (const auto& [name, bytes] : damages) {
            SCOPED_TRACE(std::string(name) + (with_copy ? " with a last good copy" : " alone"));
            // Removes what the round before left behind, above all its last good copy, which would
            // turn an "alone" round into one with a copy.
            std::filesystem::remove_all(data_dir());
            write_data("config.json", bytes);
            if (with_copy) {
                write_data("config.json.last-good",
                           R"({"app_config": {"fly_mode": true, "user_id": "u0", "app_version": "1.0"}})");
            }
            // Comes after the files are written, so that the load below meets the damaged file and
            // not a store opened in the round before.
            restart();
            fetches_ = 0;
            util::fly_mode_flag().store(false);
            // Must exist before the load, since that is when the damage is logged.
            common::log::Capture capture("error");
            auto config = desktop::load_app_config(app(), fetch("u1"));
            // Both variants end with fly mode on, but for different reasons: with a copy it is the
            // stored choice, without one it is forced because the store counts as lost.
            EXPECT_TRUE(config.fly_mode);
            EXPECT_TRUE(util::fly_mode_flag().load());
            if (with_copy) {
                EXPECT_EQ(config, (KelConfigInner{true, "u0", std::nullopt, std::nullopt, "1.0"}));
                // The copy holds both an id and a version, so it needs no request. Without it the
                // fresh record has no version, and exactly one request follows.
                EXPECT_EQ(fetches_, 0);
            } else {
                EXPECT_EQ(fetches_, 1);
                EXPECT_TRUE(flag_during_fetch_) << "the identity request went out with fly mode off";
            }
            bool set_aside = false;
            for (const auto& r : capture.records()) {
                set_aside = set_aside || (r.level == common::log::Level::error &&
                                          r.message.find("is damaged") != std::string::npos);
            }
            EXPECT_TRUE(set_aside);
            // The damaged file is gone from its name and no new one has taken its place, because
            // loading does not store the record.
            EXPECT_FALSE(std::filesystem::exists(data_dir() / "config.json"));
            util::fly_mode_flag().store(false);
        }
    }
}

TEST_F(AppConfig, UpdateOnlyClearsTheFlagAndStoresTheRecord) {
    // The state is put in place directly, without a load, so the flag has only the values this
    // test gives it.
    ASSERT_TRUE(app().state().emplace<desktop::AppConfigState>(KelConfigInner{false, "u", {}, {}, "1"}));

    util::fly_mode_flag().store(false);
    KelConfigInner fly{true, "u", {}, {}, "1"};
    ASSERT_TRUE(common::block_on(desktop::update_app_config(app(), fly)));
    // The new record has fly mode on and is kept, while the running process still has the flag
    // off.
    EXPECT_FALSE(util::fly_mode_flag().load());
    EXPECT_EQ(app().try_state<desktop::AppConfigState>()->config, fly);

    // The other direction: with the flag on, a record with fly mode off clears it at once.
    util::fly_mode_flag().store(true);
    KelConfigInner grounded{false, "u", "g", {}, "1"};
    ASSERT_TRUE(common::block_on(desktop::update_app_config(app(), grounded)));
    EXPECT_FALSE(util::fly_mode_flag().load());

    ASSERT_TRUE(app().stores().flush_all());
    // Only the second update remains in the file, and its absent channel appears as null.
    EXPECT_EQ(stored(), (json{{"app_config",
                               {{"app_version", "1"},
                                {"channel", nullptr},
                                {"fly_mode", false},
                                {"group", "g"},
                                {"user_id", "u"}}}}));
}

TEST_F(AppConfig, UpdateBeforeTheStateExistsChangesNothing) {
    auto updated =
        common::block_on(desktop::update_app_config(app(), KelConfigInner{false, "u", {}, {}, "1"}));
    // Success here means only that nothing failed; the missing file after the flush shows that the
    // record was not stored.
    EXPECT_TRUE(updated);
    ASSERT_TRUE(app().stores().flush_all());
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "config.json"));
}

}  // namespace
