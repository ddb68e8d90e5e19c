/*
 * Exercises the desktop helpers that fill the environment template, escape directories, clean file
 * names, pick ports and load the environment at start-up. The template tests feed the produced
 * text back through common::env::parse, so the escaping is judged by what the loader reads, not
 * only by its bytes. The reservation test keeps its locks in a temporary folder and forks a child
 * to see a port given up on exit. The PrepareEnv fixture redirects XDG_DATA_HOME and restores the
 * working directory, because both belong to the whole process and would leak into later tests.
 */
#include "desktop/utils.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::read_file;

TEST(EnvTemplate, EveryPlaceholderTwiceInADirectoryWithASpace) {
    const desktop::EnvValues values{"/home/u/my data/com.kvrn.tessary", 20501, 20800,
                                    "/home/u/my data/com.kvrn.tessary/logs"};
    const std::string text =
        "A={{APP_DATA}}\nB={{APP_DATA}}tools # two\n# {{LLAMA_EMBEDDING_PORT}} in a comment\n"
        "E=http://127.0.0.1:{{LLAMA_EMBEDDING_PORT}}/"
        "v1\nR={{LLAMA_RENAME_PORT}}\nR2=:{{LLAMA_RENAME_PORT}}:\n"
        "L={{APP_LOG_DIR}}\nL2={{APP_LOG_DIR}}x\n";
    const auto filled = desktop::fill_env_template(text, values);
    // Each directory ends in a slash after filling, so "{{APP_DATA}}tools" needs no separator of
    // its own. Placeholders inside comment lines are filled too.
    EXPECT_EQ(filled,
              "A=/home/u/my\\ data/com.kvrn.tessary/\nB=/home/u/my\\ data/com.kvrn.tessary/tools # two\n"
              "# 20501 in a comment\nE=http://127.0.0.1:20501/v1\nR=20800\nR2=:20800:\n"
              "L=/home/u/my\\ data/com.kvrn.tessary/logs/\nL2=/home/u/my\\ data/com.kvrn.tessary/logs/x\n");

    const auto parsed = common::env::parse(filled);
    ASSERT_FALSE(parsed.error) << common::env::to_string(*parsed.error);
    // Entries keep the file's order. The comment line yields none, and " # two" is cut from B.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"A", "/home/u/my data/com.kvrn.tessary/"},
        {"B", "/home/u/my data/com.kvrn.tessary/tools"},
        {"E", "http://127.0.0.1:20501/v1"},
        {"R", "20800"},
        {"R2", ":20800:"},
        {"L", "/home/u/my data/com.kvrn.tessary/logs/"},
        {"L2", "/home/u/my data/com.kvrn.tessary/logs/x"}};
    EXPECT_EQ(parsed.entries, expected);
}

TEST(EnvTemplate, EscapedDirectoriesLoadBackUnchanged) {
    // Apart from the plain one, each path holds something an env parser may treat specially:
    // spaces, a backslash, quotes, a dollar sign, a line feed or a hash.
    for (const std::string dir : {"/plain", "/with space/and  two", "/back\\slash", "/quote\"d/it's",
                                  "/cost$HOME", "/line\nfeed", "/#hash"}) {
        const auto parsed = common::env::parse("V=" + desktop::escape_env_dir(dir) + "\n");
        ASSERT_FALSE(parsed.error) << dir;
        ASSERT_EQ(parsed.entries.size(), 1u) << dir;
        EXPECT_EQ(parsed.entries[0].second, dir + "/");
    }
}

TEST(SanitizeFilename, ReplacesSeparatorsWildcardsAndControlCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The explicit length 13 keeps the bytes after the embedded NUL, which a plain C string would
    // lose.
    const std::vector<Case> cases{
        {"a/b:c?d", "a b c d"},
        {"x\\y*z\"w\n", "x y z w "},
        {"<>|", "<>|"},
        {"", ""},
        {std::string("nul\0tab\tcr\r\x1f\x7f", 13), "nul tab cr   "},
        {"Bericht 2024 – Überblick.pdf", "Bericht 2024 – Überblick.pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop::sanitize_filename(c.in), c.out);
        // Replacement is one byte for one byte, so even the multi-byte characters of the last case
        // keep their length.
        EXPECT_EQ(desktop::sanitize_filename(c.in).size(), c.in.size());
    }
}

TEST(ModelServerPorts, FixedOnFirstRead) {
    const auto rename = desktop::llama_rename_port();
    const auto embedding = desktop::llama_embedding_port();
    // Only the lower bound is asserted; the exact port is left open.
    EXPECT_GE(rename, 20800);
    EXPECT_GE(embedding, 20500);
    EXPECT_EQ(desktop::llama_rename_port(), rename);
    EXPECT_EQ(desktop::llama_embedding_port(), embedding);
}

TEST(ModelServerPorts, APortWhoseLockIsHeldIsPassedOverAndFreedWhenItsHolderEnds) {
    test_support::TempDir locks;
    const auto first = desktop::reserve_port(21500, locks.path());
    ASSERT_TRUE(first);
    // This process holds the first port's lock now: free to bind, but taken.
    const auto second = desktop::reserve_port(*first, locks.path());
    ASSERT_TRUE(second);
    EXPECT_GT(*second, *first);
    // An instance that ended leaves its port to the next one.
    const fs::path theirs = locks.path() / "theirs";
    const pid_t other = ::fork();
    // The child takes its lock in a directory of its own, since the parent still holds this port's
    // lock in the first one. It leaves through _exit so that it runs none of the test program's
    // exit handlers.
    if (other == 0) {
        ::_exit(desktop::reserve_port(*first, theirs) == first ? 0 : 1);
    }
    // Starting at -1 makes the assertion below fail if fork or waitpid fails and nothing is stored
    // here.
    int status = -1;
    ::waitpid(other, &status, 0);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(desktop::reserve_port(*first, theirs), first);
}

class PrepareEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tmp_.path();
        fs::create_directories(root_ / "data home" / "x");
        fs::create_directories(root_ / "res" / "resources");
        // The extra level lets a test start below the folder that holds .env.
        fs::create_directories(root_ / "cwd" / "below");
        ::setenv("XDG_DATA_HOME", (root_ / "data home").c_str(), 1);
        previous_cwd_ = fs::current_path();
    }
    void TearDown() override {
        // Runs before tmp_ is destroyed, so the process is no longer inside the temporary tree by
        // then.
        fs::current_path(previous_cwd_);
        ::unsetenv("XDG_DATA_HOME");
    }

    std::unique_ptr<host::App> app(const std::string& identifier) {
        host::AppConfig config;
        config.product_name = "Test";
        config.identifier = identifier;
        config.resource_dir = root_ / "res";
        return std::move(*host::Builder(config).build());
    }

    test_support::TempDir tmp_{"desktop-env-"};
    fs::path root_;
    fs::path previous_cwd_;
};

TEST_F(PrepareEnv, WritesTheFileAndLoadsItWithoutOverriding) {
    // The unnamed stream is closed at the end of this statement, so the template is complete on
    // disk before it is read.
    std::ofstream(root_ / "res" / "resources" / "env")
        << "DESKTOP_TEST_DATA={{APP_DATA}}\nDESKTOP_TEST_KEEP=from-file\nDESKTOP_TEST_PORT={{LLAMA_EMBEDDING_"
           "PORT}}\n";
    ::setenv("DESKTOP_TEST_KEEP", "from-env", 1);
    bool config_read = false;
    // The unnamed App lives until the whole call ends, which keeps it alive while its handle is in
    // use.
    desktop::prepare_env_file(app("com.example.envtest")->handle(), [&] {
        config_read = true;
        // The configuration is read after the variables are in place.
        EXPECT_NE(std::getenv("DESKTOP_TEST_DATA"), nullptr);
    });
    const auto base = root_ / "data home" / "com.example.envtest";
    EXPECT_TRUE(config_read);
    EXPECT_EQ(std::string(std::getenv("DESKTOP_TEST_DATA")), base.string() + "/");
    // A variable already set wins in the process, while the written file still carries the
    // template's value.
    EXPECT_EQ(std::string(std::getenv("DESKTOP_TEST_KEEP")), "from-env");
    EXPECT_EQ(std::string(std::getenv("DESKTOP_TEST_PORT")), std::to_string(desktop::llama_embedding_port()));
    EXPECT_NE(read_file(base / "env").find("DESKTOP_TEST_KEEP=from-file"), std::string::npos);
    for (const char* name : {"DESKTOP_TEST_DATA", "DESKTOP_TEST_KEEP", "DESKTOP_TEST_PORT"}) {
        ::unsetenv(name);
    }
}

TEST_F(PrepareEnv, WithoutATemplateTheNearestDotEnvIsLoadedAndNoFileWritten) {
    // This lies one level above the working directory, so the lookup has to climb to find it.
    std::ofstream(root_ / "cwd" / ".env") << "DESKTOP_TEST_FALLBACK=yes\n";
    fs::current_path(root_ / "cwd" / "below");
    bool config_read = false;
    desktop::prepare_env_file(app("com.example.nofile")->handle(), [&] { config_read = true; });
    EXPECT_TRUE(config_read);
    ASSERT_NE(std::getenv("DESKTOP_TEST_FALLBACK"), nullptr);
    EXPECT_EQ(std::string(std::getenv("DESKTOP_TEST_FALLBACK")), "yes");
    // The data directory is created even when no env file goes into it.
    EXPECT_TRUE(fs::is_directory(root_ / "data home" / "com.example.nofile"));
    EXPECT_FALSE(fs::exists(root_ / "data home" / "com.example.nofile" / "env"));
    ::unsetenv("DESKTOP_TEST_FALLBACK");
}

}  // namespace
