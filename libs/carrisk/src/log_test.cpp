/*
 * The tests drive the level filter on its own, then the sink and the spans through the installed
 * logger, and last the duration text. The logger is shared state: a test installs a filter and a
 * sink, logs, and clears both with install({}, {}) before it examines what was captured.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "duration.hpp"

namespace carrisk::log {
namespace {

TEST(LogFilter, ReadsDirectivesLenientlyAndPicksTheMostSpecific) {
    std::vector<std::string> ignored;
    // The text is split at commas and each piece is trimmed, so " carrisk::ocr=debug " counts. The
    // empty piece in ",," is skipped without a report, while "bogus=loud" and "a b" reach the
    // callback.
    const Filter f = Filter::parse("warn, carrisk::ocr=debug ,carrisk::ocr::recognize=off,bogus=loud,,a b",
                                   [&](std::string_view d, std::string_view) { ignored.emplace_back(d); });
    EXPECT_EQ(ignored, (std::vector<std::string>{"bogus=loud", "a b"}));
    EXPECT_TRUE(f.enabled(Level::Warn, "carrisk::dispatcher"));
    EXPECT_FALSE(f.enabled(Level::Info, "carrisk::dispatcher"));
    EXPECT_TRUE(f.enabled(Level::Debug, "carrisk::ocr::system_ocr"));
    // The longest matching target wins: off for recognize beats debug for carrisk::ocr and
    // silences even errors.
    EXPECT_FALSE(f.enabled(Level::Error, "carrisk::ocr::recognize"));
    // A target matches whole "::" parts, so carrisk::ocrx falls back to the general warn level.
    EXPECT_FALSE(f.enabled(Level::Debug, "carrisk::ocrx"));
}

TEST(LogFilter, WithoutValidDirectivesOnlyErrorsPass) {
    for (const std::string spec : {"", "nonsense=?", ", ,"}) {
        const Filter f = Filter::parse(spec);
        EXPECT_TRUE(f.enabled(Level::Error, "carrisk")) << spec;
        EXPECT_FALSE(f.enabled(Level::Warn, "carrisk")) << spec;
    }
    // A target without a level lets everything through down to trace, for its children too.
    EXPECT_TRUE(Filter::parse("carrisk").enabled(Level::Trace, "carrisk::dispatcher"));
}

TEST(LogConsole, WritesOneLinePerEventWithSpansAndOptionalColour) {
    for (const bool color : {false, true}) {
        std::ostringstream out;
        install(Filter::parse("info"), console_sink(out, color));
        {
            Span span("carrisk", "parse_image", "format=Png");
            info("carrisk::ocr::recognize", "OCR path: {}", "/tmp/x.png");
        }
        error("carrisk::dispatcher", "parse from {} failed", "txt");
        // The sink writes to out, which lives for one pass of the loop, so it is removed before
        // out goes away.
        install({}, {});
        const std::string text = out.str();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
        EXPECT_NE(text.find("parse_image{format=Png}"), std::string::npos);
        EXPECT_EQ(text.find("\x1b[") != std::string::npos, color);
        // Colour codes may fall inside a line, so the exact text is compared only without colour.
        if (!color) {
            EXPECT_NE(
                text.find("  INFO parse_image{format=Png}: carrisk::ocr::recognize: OCR path: /tmp/x.png\n"),
                std::string::npos);
            EXPECT_NE(text.find(" ERROR carrisk::dispatcher: parse from txt failed\n"), std::string::npos);
        }
    }
}

TEST(LogSpan, IsLeftOutWhenItsLevelIsFilteredOut) {
    std::vector<std::string> spans;
    install(Filter::parse("carrisk::dispatcher=error"), [&](const Event& e) { spans.emplace_back(e.spans); });
    {
        Span span("carrisk::dispatcher", "parse_pdf");
        error("carrisk::dispatcher", "failed");
    }
    install({}, {});
    // One event arrived and its span text is empty; an empty vector would mean that the error
    // itself was lost.
    EXPECT_EQ(spans, std::vector<std::string>{""});
}

TEST(Duration, ConsoleFormsWithTwoDecimalsAndWithout) {
    using std::chrono::nanoseconds;
    // Halves round up: 1'005'000 ns is 1.005 ms and gives 1.01ms, though the nearest double lies
    // just below 1.005. The unit is chosen before rounding, so 999'995'000 ns gives 1000.00ms and
    // not 1.00s. Without a decimal count, trailing zeros are dropped.
    const std::vector<std::tuple<std::int64_t, std::optional<int>, std::string>> cases = {
        {1'500'000'000, 2, "1.50s"},   {830'270'000, 2, "830.27ms"},
        {400'000, 2, "400.00µs"},      {12, 2, "12.00ns"},
        {1'005'000, 2, "1.01ms"},      {1'004'999, 2, "1.00ms"},
        {999'995'000, 2, "1000.00ms"}, {1'500'000'000, {}, "1.5s"},
        {812'300'000, {}, "812.3ms"},  {2'000, {}, "2µs"},
    };
    for (const auto& [ns, decimals, text] : cases)
        EXPECT_EQ(format_duration(nanoseconds(ns), decimals), text) << ns;
}

}  // namespace
}  // namespace carrisk::log
