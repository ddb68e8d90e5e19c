/*
 * Both public functions are checked as plain string to string conversions, mostly through tables
 * of input and expected output. The expected Markdown ends in a blank line after each block, the
 * last one included.
 */
#include "markdown.hpp"

#include <gtest/gtest.h>

namespace carrisk::markdown {
namespace {

TEST(StyleBlocks, AreRemovedWhenClosed) {
    // An unclosed block stays even after a closed one was removed, and a second closing tag is
    // ordinary text because the shortest block is taken.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a<style>p{}</style>b", "ab"},
        {"a<style type=\"text/css\">\np{white-space:pre-wrap}\n</style>b<style>x</style>c", "abc"},
        {"a<style>no end", "a<style>no end"},
        {"a<style>one</style>b<style>two", "ab<style>two"},
        {"<style>first</style></style>", "</style>"},
        {"no style at all", "no style at all"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(remove_style_blocks(in), out) << in;
}

TEST(HtmlToMarkdown, TurnsPageXhtmlIntoReadableMarkdown) {
    const std::string xhtml = R"(<?xml version="1.0"?>
<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head><title>t</title></head>
<body>
<div id="page0">
<h1>Annual   report</h1>
<p>First <b>bold</b> and <i>italic</i> and <tt>code</tt> &amp; more &lt;text&gt;.</p>
<p>Line one<br/>line two</p>
<ul><li>apple</li><li>pear</li></ul>
<p><a href="https://example.org">a link</a></p>
</div>
</body>
</html>)";
    // The title is left out, entities come out decoded, and the line breaks between the elements
    // leave no trace.
    EXPECT_EQ(from_html(xhtml),
              "# Annual report\n\n"
              "First **bold** and *italic* and `code` & more <text>.\n\n"
              "Line one\nline two\n\n"
              "- apple\n\n- pear\n\n"
              "[a link](https://example.org)\n\n");
}

TEST(HtmlToMarkdown, EmphasisKeepsTheSpacesAroundIt) {
    // In the nested case the inner element yields " *both*", so the outer one finds the space at
    // its edge and moves it out again: "x ***both***y".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>will<i> always</i> be</p>", "will *always* be\n\n"},
        {"<p>will <i> always</i></p>", "will *always*\n\n"},
        {"<p>a<b> bold </b>word</p>", "a **bold** word\n\n"},
        {"<p>x<b><i> both</i></b>y</p>", "x ***both***y\n\n"},
        {"<p><i> first</i> word</p>", "*first* word\n\n"},
        {"<p>glued<i>on</i>to</p>", "glued*on*to\n\n"},
        {"<p>a<i> </i>b</p>", "a b\n\n"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(from_html(in), out) << in;
}

TEST(HtmlToMarkdown, MalformedInputGivesWhatCouldBeRead) {
    // The missing end tags make the parse fail, but both paragraphs are already in the tree.
    EXPECT_EQ(from_html("<html><body><p>kept</p><p>cut off"), "kept\n\ncut off\n\n");
    EXPECT_EQ(from_html(""), "");
}

}  // namespace
}  // namespace carrisk::markdown
