/*
 * Checks the regex wrapper from the outside: which texts the pattern dialect matches, how
 * iteration treats empty matches, how groups are read and expanded in replacements, and what
 * happens at the engine's limits. Most tests run a table or a few patterns through the compile
 * helper below and compare byte spans. The later ones cover runaway backtracking, a search too
 * deep for the JIT stack, several threads sharing one pattern, and subjects with invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"

namespace common::text {
namespace {

// For patterns that are meant to be valid; the tests for rejected patterns and for custom limits
// call Regex::compile themselves.
Regex compile(std::string_view pattern) {
    auto r = Regex::compile(pattern);
    EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().to_string());
    return *r;
}

TEST(TextRegex, DialectMatchesTheSpecifiedTexts) {
    struct Case {
        std::string pattern, text;
        std::optional<std::string> match;
    };
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // "\x81c1" would be read as one escape, not as a byte followed by "c1".
    const Case cases[] = {
        // \w: letters, combining marks and decimal digits, but not other numbers such as superscripts.
        {R"(\w+)",
         "ab\xCC\x81"
         "c1\xC2\xB2",
         "ab\xCC\x81"
         "c1"},
        {R"(\w)", "\xE2\x80\xBF", "\xE2\x80\xBF"},  // connector punctuation
        {R"(\W)", "\xC2\xB2", "\xC2\xB2"},
        // \s is White_Space: no-break space yes, Mongolian vowel separator no.
        {R"(\s+)", "x\xC2\xA0\xE3\x80\x80y", "\xC2\xA0\xE3\x80\x80"},
        {R"(\s)", "\xE1\xA0\x8E", std::nullopt},
        {R"(\d+)", "\xEF\xBC\x91\xEF\xBC\x92", "\xEF\xBC\x91\xEF\xBC\x92"},  // full-width digits
        // Word boundaries follow the same \w.
        {R"(\b\d{4}\b)", "2020\xC2\xB2", "2020"},
        {R"(\bb)",
         "a\xCC\x81"
         "b",
         std::nullopt},
        {R"(x\B)", "x\xCC\x81", "x"},
        // Anchors at the ends of the whole text only.
        {"a$", "a\n", std::nullopt},
        {"^b", "a\nb", std::nullopt},
        {"(?m)^b$", "a\nb\nc", "b"},
        {".+", "a\rb\nc", "a\rb"},
        // Code-point escapes.
        {R"(caf\u00e9)", "caf\xC3\xA9", "caf\xC3\xA9"},
        {R"([\u2070-\u209f\u00b0-\u00be]+)", "x\xC2\xB9\xC2\xB2 ", "\xC2\xB9\xC2\xB2"},
        {R"(\u{1F600})", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        // Leftmost-first alternation and lazy quantifiers.
        {"a|ab", "ab", "a"},
        {"(?:ab|a)c?", "abc", "abc"},
        {"<.+?>", "<a><b>", "<a>"},
        // Classes.
        {"[[:alpha:]]+",
         "\xC3\xA9"
         "ab",
         "ab"},
        {R"([^\W\d]+)", "1ab2", "ab"},
        {R"([\W\d]+)", "ab1,2c", "1,2"},
        {R"([\s\S]+)", "a\nb", "a\nb"},
        {"a]", "a]", "a]"},
        {"[]a]+", "]a]", "]a]"},
        {R"(^\[[\S\s]+][.,])", "[12] x].", "[12] x]."},
        // Verbose mode: white space and comments are ignored, also inside classes and after a "[" in a
        // comment.
        {"(?x) a [b c]+ # [ not a class ( nor a group\n d", "abcbd", "abcbd"},
        {"(?x)a\\ b", "a b", "a b"},
        {"(?x:a b) c", "ab c", "ab c"},
        {"(?u)\\w", "\xC3\xA9", "\xC3\xA9"},
        {"(?i)STRASSE", "strasse", "strasse"},
    };
    for (const auto& c : cases) {
        const Regex re = compile(c.pattern);
        const auto m = re.find(c.text);
        // Stops the test at the first case whose match is present or absent against expectation,
        // so the comparison below has a value on both sides.
        ASSERT_EQ(m.has_value(), c.match.has_value()) << c.pattern << " on " << c.text;
        if (m) {
            EXPECT_EQ(c.text.substr(m->start, m->size()), *c.match) << c.pattern;
        }
    }
}

TEST(TextRegex, FindIterSkipsEmptyMatchAtThePreviousEnd) {
    struct Case {
        std::string pattern, text;
        std::vector<Span> spans;
    };
    // In "x*|b" on "b" the first alternative matches empty at 0. The second try at 0 gives the
    // same empty match, so the search moves on to 1 and the "b" is never reported.
    const Case cases[] = {
        {"a*", "baaab", {{0, 0}, {1, 4}, {5, 5}}},
        {"x*|b", "b", {{0, 0}, {1, 1}}},
        {"",
         "\xC3\xA9"
         "a",
         {{0, 0}, {2, 2}, {3, 3}}},  // steps by whole characters
        {R"(\d+)", "a1b22c", {{1, 2}, {3, 5}}},
        {"z", "abc", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compile(c.pattern).find_iter(c.text), c.spans) << c.pattern << " on " << c.text;
    }
}

TEST(TextRegex, CapturesByIndexAndName) {
    const Regex re = compile(R"((?P<word>[a-z]+)(?:-(\d+))?)");
    EXPECT_EQ(re.group_count(), 2u);
    EXPECT_EQ(re.group_index("word"), 1u);
    EXPECT_FALSE(re.group_index("nope"));

    const auto all = re.captures_iter("ab-12 cd");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].get("word"), "ab");
    EXPECT_EQ(all[0].get(2), "12");
    EXPECT_EQ(all[0].str(), "ab-12");
    // The second match has no "-digits" part, so group 2 exists but took no part. Index 7 and the
    // name "nope" belong to no group, and all three read as unmatched.
    EXPECT_EQ(all[1].get(1), "cd");
    EXPECT_FALSE(all[1].matched(2));
    EXPECT_FALSE(all[1].get(2));
    EXPECT_FALSE(all[1].matched(7));
    EXPECT_FALSE(all[1].matched("nope"));
    EXPECT_EQ(all[1].span(0), (Span{6, 8}));

    // Captures stay usable after the pattern object that produced them is gone.
    std::optional<Captures> kept;
    {
        const Regex tmp = compile("(?P<n>\\d)");
        kept = tmp.captures("x7");
    }
    ASSERT_TRUE(kept);
    // Looking up "n" needs the compiled pattern's name table, which the Captures keeps alive
    // through its shared pointer.
    EXPECT_EQ(kept->get("n"), "7");
}

TEST(TextRegex, ReplaceExpandsGroupReferences) {
    const Regex re = compile(R"((?P<k>\w+)=(\d+))");
    EXPECT_EQ(re.replace_all("a=1, b=22", "$2:${k}"), "1:a, 22:b");
    // Read from the left: "$$" gives "$", "k" is plain text, "$k" gives "a", "$9" names no group
    // and gives nothing, and the "$" before the space stays.
    EXPECT_EQ(re.replace_all("a=1", "$$k$k$9$ x"), "$ka$ x");
    EXPECT_EQ(re.replace_all("a=1", "${k}_"), "a_");
    EXPECT_EQ(re.replace_all("a=1", "$k_"), "");                           // "k_" names no group
    EXPECT_EQ(re.replace_all("a=1", "<$99999999999999999999999>"), "<>");  // past any group index
    EXPECT_EQ(re.replace("a=1 b=2", "X"), "X b=2");
    EXPECT_EQ(compile("[.-]+").replace_all("a..b-c", ""), "abc");
    EXPECT_EQ(compile("").replace_all("ab", "-"), "-a-b-");
    // Group 2 is not optional in this pattern, so get(2) holds a value for every match.
    EXPECT_EQ(re.replace_all("a=1", [](const Captures& c) { return std::string(*c.get(2)) + "!"; }), "1!");
}

TEST(TextRegex, CompileErrorsCarryTheEngineText) {
    // An unclosed group, an unclosed class, a repeat whose minimum exceeds its maximum, and an
    // unknown property. The translator passes each of them on, so the message comes from PCRE2.
    for (const char* bad : {"(a", "[a", "a{2,1}", R"(\p{Nope})"}) {
        const auto r = Regex::compile(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_NE(r.error().to_string().find(r.error().message), std::string::npos);
    }
}

TEST(TextRegex, RunawayBacktrackingEndsAsNoMatch) {
    // Nested quantifiers over a long non-matching subject backtrack exponentially.
    const std::string subject = std::string(40, 'a') + "!";
    const Regex re = compile("^(?:a?a?)*(?:a|aa)*$");
    {
        // The log capture lives only for this block. It checks the exact text, including the
        // caller's pattern as written, which search logs from RegexImpl::pattern.
        common::log::Capture capture;
        EXPECT_FALSE(re.find(subject));
        EXPECT_TRUE(
            capture.contains(common::log::Level::error, "common::text",
                             "search with pattern ^(?:a?a?)*(?:a|aa)*$ stopped (match limit exceeded); "
                             "treated as no match"));
    }
    // The stopped search looks like a plain mismatch to the other methods as well: no spans, and
    // the text returned unchanged.
    EXPECT_TRUE(re.find_iter(subject).empty());
    EXPECT_EQ(re.replace_all(subject, "x"), subject);

    // A search that succeeds only after much backtracking is cut short by a tight limit, as no match.
    const std::string pattern = "^(?:a?){18}a{18}$";
    // With 18 letters, "a{18}" needs all of them, so the match succeeds only once every optional
    // "a" has taken nothing. Greedy matching tries that last, which costs far more than the 1000
    // steps allowed below but fits the default limits.
    const std::string as(18, 'a');
    const auto tight = Regex::compile(pattern, RegexLimits{1000, 1000});
    ASSERT_TRUE(tight);
    EXPECT_FALSE(tight->find(as));
    EXPECT_TRUE(compile(pattern).find(as));
}

TEST(TextRegex, SearchDeeperThanTheJitStackStillMatches) {
    // Each repetition of the group keeps a backtracking frame; this many outgrow the JIT's stack.
    std::string subject;
    for (int i = 0; i < 150'000; ++i) {
        subject += "ab";
    }
    subject += 'c';
    const Regex re = compile("(a|b)*c");
    const auto caps = re.captures(subject);
    ASSERT_TRUE(caps);
    // The subject is 300'001 bytes long and matches from end to end. This passes only because
    // search repeats the attempt in the interpreter after the JIT reports its stack limit.
    EXPECT_EQ(caps->whole(), (Span{0, subject.size()}));
    // A repeated group keeps what it matched in its last round.
    EXPECT_EQ(caps->get(1), "b");
}

TEST(TextRegex, OnePatternSearchedFromSeveralThreads) {
    const Regex re = compile(R"((?P<year>\d{4})[a-z]?)");
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        // The numbers run from 1000 to 2999, all four digits, so each piece of text holds exactly
        // one match and a full pass finds 2000.
        text += "In " + std::to_string(1000 + i) + "b, then ";
    }
    std::vector<std::size_t> counts(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        // Each thread adds only to its own element, and the vector keeps its size while they run,
        // so no lock is needed. t is captured by value because the loop changes it.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                counts[t] += re.captures_iter(text).size();
            }
        });
    }
    // The counts are read only after every thread has finished.
    for (auto& th : threads) {
        th.join();
    }
    for (const auto n : counts) {
        EXPECT_EQ(n, 20u * 2000u);
    }
}

TEST(TextRegex, InvalidUtf8SubjectIsSearchedWithoutError) {
    const Regex re = compile("b+");
    // The invalid byte still counts as one position, so "bb" starts at 2.
    EXPECT_EQ(re.find("a\xFF"
                      "bb"),
              (Span{2, 4}));
    // One empty match before the invalid byte and one after it.
    EXPECT_EQ(compile("").find_iter("\xFF").size(), 2u);
}

}  // namespace
}  // namespace common::text
