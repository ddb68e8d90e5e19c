/*
 * Pins down how path spellings map to keys, names and parents, and what is logged when a part is
 * missing. A table checks the three key functions against fixed answers, a second test checks that
 * the spellings of one folder agree with the parent key of a file inside it, and a third reads
 * back the captured log.
 */
#include "profile_sync/keys.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace profile_sync {
namespace {

TEST(Keys, LinuxTable) {
    struct Case {
        std::string path, key, name, parent;
    };
    // The columns are the input, its path key, its file name key and its parent key. For "a/../.."
    // the text folds to "..", which has neither a name nor a parent to cut out, so both are
    // "default".
    const std::vector<Case> cases = {
        {"/docs/a.pdf", "/docs/a.pdf", "a.pdf", "/docs"},
        {"/docs/", "/docs", "docs", "/"},
        {"/docs/./", "/docs", "docs", "/"},
        {"/", "/", "default", "default"},
        {"//", "/", "default", "default"},
        {"a.pdf", "a.pdf", "a.pdf", ""},
        {"/docs/..", "/", "default", "default"},
        {"/docs/x/../a.pdf", "/docs/a.pdf", "a.pdf", "/docs"},
        {"/../docs", "/docs", "docs", "/"},
        {"//docs//a.pdf/", "/docs/a.pdf", "a.pdf", "/docs"},
        {"/docs/./a.pdf/.", "/docs/a.pdf", "a.pdf", "/docs"},
        {"./a", "a", "a", ""},
        {"../a", "../a", "a", ".."},
        {"a/../..", "..", "default", "default"},
        {".", ".", "default", "default"},
        {"/docs/a\\b.pdf", "/docs/a\\b.pdf", "a\\b.pdf", "/docs"},
        {"", "", "default", "default"},
        {"/d/\xFF.pdf", "/d/\xEF\xBF\xBD.pdf", "\xEF\xBF\xBD.pdf", "/d"},
        {"/d/\xFF/", "/d/\xEF\xBF\xBD", "\xEF\xBF\xBD", "/d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_key(c.path), c.key) << c.path;
        EXPECT_EQ(file_name_key(c.path), c.name) << c.path;
        EXPECT_EQ(parent_key(c.path), c.parent) << c.path;
        // The normal path is spelled as its key, and the key of a key is the key.
        EXPECT_EQ(path_key(normal_path(c.path)), c.key) << c.path;
        EXPECT_EQ(path_key(c.key), c.key) << c.path;
    }
}

// A folder's children are filed under the key of their parent, which must be the folder's own key
// whatever spelling named the folder.
TEST(Keys, EverySpellingOfAFolderIsOneKey) {
    for (const std::string_view spelling : {"/t", "/t/", "/t/./", "/t//", "//t", "/u/../t", "/t/x/.."}) {
        EXPECT_EQ(path_key(spelling), "/t") << spelling;
        // Appending to a spelling that ends in a slash gives runs such as "/t///a.pdf", which must
        // still lead back to "/t".
        EXPECT_EQ(parent_key(std::string(spelling) + "/a.pdf"), "/t") << spelling;
        EXPECT_EQ(file_name_key(spelling), "t") << spelling;
    }
}

TEST(Keys, MissingPartsWarnOncePerCall) {
    // Opened at trace because the last checks look for trace lines as well as warnings.
    common::log::Capture capture("trace");
    EXPECT_EQ(file_name_key("/"), "default");
    EXPECT_EQ(parent_key("/"), "default");
    // A bare file name has an empty parent, not a missing one, so this call must add no warning.
    EXPECT_EQ(parent_key("a.pdf"), "");
    const auto records = capture.records();
    std::vector<std::string> warnings;
    for (const auto& r : records) {
        if (r.level == common::log::Level::warn) {
            EXPECT_EQ(r.target, "profile_sync");
            warnings.push_back(r.message);
        }
    }
    // Comparing the whole list checks the number and order of the warnings too, so a second
    // warning from one call would fail here.
    EXPECT_EQ(warnings, (std::vector<std::string>{"No filename found, using default key",
                                                  "No parent path found, using default key"}));
    EXPECT_TRUE(capture.contains(common::log::Level::trace, "profile_sync", "Parent string result: "));
    EXPECT_TRUE(
        capture.contains(common::log::Level::trace, "profile_sync", "Filename string result: default"));
}

}  // namespace
}  // namespace profile_sync
