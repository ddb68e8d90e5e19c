/*
 * Checks the directory lookups under a controlled environment, and how path_text shows bytes that
 * are not valid UTF-8. ScopedEnv changes the variables of the whole process, so each test keeps
 * one alive around its lookups, and tests using it must not run at the same time in threads of one
 * process. The parsing of user-dirs.dirs and the byte sequences are tables of cases, each run as a
 * test of its own.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "test_support/temp_dir.hpp"

namespace common::fs {
namespace {

// Sets the given variables (nullptr: unset) for one test and restores them afterwards.
class ScopedEnv {
  public:
    explicit ScopedEnv(std::map<std::string, const char*> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied into a string because the setenv below may invalidate what
            // getenv returned. An empty optional stands for unset, which differs from set to
            // nothing.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
        }
    }
    // Variables that were not set before are removed again rather than left empty, since code may
    // tell the two apart.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Xdg, BaseDirectoriesUseAbsoluteVariablesElseHome) {
    {
        // One variable is absolute and used as it is; the relative and the empty one are both
        // ignored in favour of HOME.
        ScopedEnv env({{"HOME", "/home/u"},
                       {"XDG_DATA_HOME", "/data"},
                       {"XDG_CACHE_HOME", "relative/cache"},
                       {"XDG_CONFIG_HOME", ""}});
        EXPECT_EQ(data_home(), std::filesystem::path("/data"));
        EXPECT_EQ(cache_home(), std::filesystem::path("/home/u/.cache"));
        EXPECT_EQ(config_home(), std::filesystem::path("/home/u/.config"));
    }
    {
        ScopedEnv env({{"HOME", nullptr}, {"XDG_DATA_HOME", nullptr}});
        auto home = home_dir();
        // Asserted rather than expected, since the lines below dereference it.
        ASSERT_TRUE(home) << "the account entry stands in for an unset HOME";
        EXPECT_FALSE(home->empty());
        EXPECT_EQ(data_home(), *home / ".local/share");
    }
}

TEST(Xdg, ApplicationDirectoryIsBelowTheDataHomeWithTheMakersFallback) {
    ScopedEnv env({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}});
    EXPECT_EQ(app_data_dir("com.kvrn.tessary"), std::filesystem::path("/data/com.kvrn.tessary"));
    EXPECT_EQ(fallback_app_dir("com.kvrn.tessary"),
              std::filesystem::path("/home/u/.halvcrest/com.kvrn.tessary"));
}

struct UserDirsCase {
    const char* file;  // nullptr: no user-dirs.dirs
    std::string expected;
};

// Makes a failing case print its file text instead of the raw bytes of the struct. GoogleTest
// finds it by argument-dependent lookup, so it has to stay in the namespace of UserDirsCase.
void PrintTo(const UserDirsCase& c, std::ostream* os) {
    *os << (c.file ? c.file : "(no file)");
}

class DownloadDir : public ::testing::TestWithParam<UserDirsCase> {};

TEST_P(DownloadDir, ReadsUserDirsWithFallback) {
    test_support::TempDir tmp("tessary-xdg-");
    const auto& config = tmp.path();
    if (GetParam().file != nullptr) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before download_dir reads it.
        std::ofstream(config / "user-dirs.dirs") << GetParam().file;
    }
    // Declared after tmp and so destroyed first: the variables are restored before the directory
    // they point to is removed.
    ScopedEnv env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", config.c_str()}});
    EXPECT_EQ(download_dir(), std::filesystem::path(GetParam().expected));
}

// "$HOME/" gives the home itself without a trailing slash. The relative value and $HOMEX are
// refused, which leads to the default Downloads directory, and of two valid lines the second
// counts.
INSTANTIATE_TEST_SUITE_P(
    Files, DownloadDir,
    ::testing::Values(UserDirsCase{nullptr, "/home/u/Downloads"},
                      UserDirsCase{"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                   "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
                                   "/home/u/Téléchargements"},
                      UserDirsCase{"XDG_DOWNLOAD_DIR=\"/mnt/big/dl\"\n", "/mnt/big/dl"},
                      UserDirsCase{"XDG_DOWNLOAD_DIR=\"$HOME/my \\\"dl\\\"\"\n", "/home/u/my \"dl\""},
                      UserDirsCase{"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/u"},
                      UserDirsCase{"XDG_DOWNLOAD_DIR=\"relative\"\n", "/home/u/Downloads"},
                      UserDirsCase{"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"\n", "/home/u/Downloads"},
                      UserDirsCase{"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n",
                                   "/home/u/b"}));

struct TextCase {
    std::string_view bytes;
    std::string_view text;
};

class PathText : public ::testing::TestWithParam<TextCase> {};

TEST_P(PathText, ReplacesEachIllFormedSequenceOnce) {
    EXPECT_EQ(path_text(std::filesystem::path(std::string(GetParam().bytes))), GetParam().text);
}

// Bytes that begin a valid sequence but break off share one replacement: E2 82 before "b" gives
// one. Where the second byte can never follow the first, each byte gets its own: ED A0 80 gives
// three and C0 AF two, as does F4 90, which would lie above U+10FFFF. The literal before "b" is
// split because the hex escape would otherwise take in the "b" as a digit.
INSTANTIATE_TEST_SUITE_P(Bytes, PathText,
                         ::testing::Values(TextCase{"/home/u/a b.pdf", "/home/u/a b.pdf"},
                                           TextCase{"/d/\xC3\xA9t\xC3\xA9", "/d/été"},
                                           TextCase{"/x\xFF", "/x\uFFFD"},
                                           TextCase{"a\xE2\x82"
                                                    "b",
                                                    "a\uFFFDb"},  // truncated sequence: one replacement
                                           TextCase{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
                                           TextCase{"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong
                                           TextCase{"\xF0\x9F\x98\x80\xF4\x90", "\U0001F600\uFFFD\uFFFD"},
                                           TextCase{"end\xF0\x9F\x98", "end\uFFFD"}));

}  // namespace
}  // namespace common::fs
