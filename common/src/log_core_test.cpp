/*
 * Tests the logger from the log call to the finished line. Some tests use Capture to inspect
 * records in memory; others install real file or console sinks, log, call shutdown and compare the
 * text that was written. The installed logger is process-wide and the thread name lasts as long as
 * the thread, so each test that sets either one has to undo it before it ends. The daily file
 * tests mostly drive the sink directly with fixed times.
 */
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/process.hpp"
#include "test_support/temp_dir.hpp"

namespace common::log {
namespace {

// Counts how often it is formatted, to show that filtered records never format their arguments.
struct Costly {
    // A pointer, because the formatter receives the value as const and still has to count.
    int* formatted;
};

}  // namespace
}  // namespace common::log

// A specialization has to be declared in a namespace enclosing fmt, which is why common::log is
// closed and reopened around it. The base class supplies the parsing of the format spec.
template <>
struct fmt::formatter<common::log::Costly> : fmt::formatter<std::string_view> {
    auto format(const common::log::Costly& c, fmt::format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<std::string_view>::format("costly", ctx);
    }
};

namespace common::log {
namespace {

// A file that cannot be opened yields an empty string, so the comparison in the test fails rather
// than the read.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Log, CaptureRecordsLevelTargetAndFormattedMessage) {
    // The bare level is the default and "server=debug" applies to targets below server. That lets
    // the info record of server::state through while the one of conf is dropped, and trace stays
    // out for both.
    Capture capture("warn,server=debug");
    info("server::state", "running at {} mode", "Local");
    info("conf", "dropped {}", 1);
    warn("conf", "kept {:>3}", 7);
    trace("server::state", "too verbose");
    error("profile_sync::sync", "Failed to remove file {}: {}", "/a b", "denied");

    // The last member is the span text, empty because no Span is open. In "kept   7" one space
    // comes from the format string and two from the width of 3.
    EXPECT_EQ(capture.records(),
              (std::vector<Record>{
                  {Level::info, "server::state", "running at Local mode", ""},
                  {Level::warn, "conf", "kept   7", ""},
                  {Level::error, "profile_sync::sync", "Failed to remove file /a b: denied", ""}}));
    EXPECT_TRUE(capture.contains(Level::warn, "conf", "kept   7"));
    EXPECT_FALSE(capture.contains(Level::info, "conf", "dropped 1"));
}

TEST(Log, FilteredRecordsAreNotFormatted) {
    Capture capture("info");
    int formatted = 0;
    debug("conf", "{}", Costly{&formatted});
    EXPECT_EQ(formatted, 0);
    info("conf", "{}", Costly{&formatted});
    // Exactly one call also shows that the scan for long arguments in vemit does not format custom
    // types.
    EXPECT_EQ(formatted, 1);
    EXPECT_FALSE(enabled(Level::debug, "conf"));
}

TEST(Log, CaptureRestoresThePreviousLogger) {
    Capture outer("info");
    {
        Capture inner("error");
        info("conf", "inner drops this");
        EXPECT_TRUE(inner.records().empty());
    }
    info("conf", "outer keeps this");
    // The message logged inside the block must not appear here either, so the count is 1 and not
    // 2.
    EXPECT_EQ(outer.records().size(), 1u);
    // Refused because the state of `outer` is still installed.
    EXPECT_FALSE(try_init({.filter = Filter::parse("trace", Level::trace), .sinks = {}, .format = {}}));
}

TEST(Log, SpansNestPerThreadAndEndWithTheirScope) {
    Capture capture;
    {
        Span sync("sync", {{"folder", "/docs"}, {"n", "2"}});
        info("profile_sync::sync", "outer");
        {
            Span embed("embed");
            info("profile_sync::sync", "inner");
            // The new thread starts with its own empty span text although two spans are open here.
            // Joining at once keeps the order of the records fixed.
            std::thread([] { info("profile_sync::sync", "other thread"); }).join();
        }
        info("profile_sync::sync", "outer again");
    }
    info("profile_sync::sync", "outside");

    auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].spans, "sync{folder=/docs n=2}");
    EXPECT_EQ(records[1].spans, "sync{folder=/docs n=2}:embed");
    EXPECT_EQ(records[2].spans, "");
    EXPECT_EQ(records[3].spans, "sync{folder=/docs n=2}");
    EXPECT_EQ(records[4].spans, "");
}

TEST(Log, RuntimeFormatErrorsBecomeTheRecord) {
    Capture capture;
    // fmt::runtime skips the compile-time check, so the missing second argument is noticed only
    // while formatting, after "1 " has already been written.
    info("conf", fmt::runtime("{} {}"), 1);
    ASSERT_EQ(capture.records().size(), 1u);
    // Only the beginning is compared, since the rest is fmt's own error wording.
    EXPECT_TRUE(capture.records()[0].message.starts_with("invalid log format \"{} {}\""));
}

TEST(Log, DailyFileLinesCarryTimeLevelThreadSpansTargetMessage) {
    test_support::TempDir tmp("tessary-log-line-");
    const auto& dir = tmp.path();
    auto file_sink = daily_file_sink(dir, "tessary.log");
    init({.filter = Filter::parse("info", Level::info),
          .sinks = {file_sink},
          .format = {.thread = Format::Thread::name_and_id}});
    // Replaces the "main" that this thread would otherwise show; name_and_id puts the thread id
    // after it.
    set_thread_name("worker-1");
    {
        Span span("watch", {{"path", "/x"}});
        info("tessary_lib::utils", "load .env file from {}", "/tmp/env");
    }
    warn("tessary", "plain");
    // Flushes the sink before the file is read.
    shutdown();
    // The name is thread-local and would otherwise show up in later tests on this thread.
    set_thread_name("");

    auto files = std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir), {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(files[0].filename().string(), std::regex(R"(tessary\.log\.\d{4}-\d{2}-\d{2})")))
        << files[0];
    auto text = read_file(files[0]);
    // The two spaces before INFO are the separator and one column of padding. The second line has
    // no span part because the span has closed by then.
    EXPECT_TRUE(std::regex_match(
        text,
        std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO worker-1 \d+ watch\{path=/x\}: )"
                   R"(tessary_lib::utils: load \.env file from /tmp/env\n)"
                   R"(\S+Z  WARN worker-1 \d+ tessary: plain\n)")))
        << text;
}

struct EscapeCase {
    std::string text;
    std::string line;
};

TEST(Log, ControlCharactersAndStrayBytesAreEscapedOnce) {
    const EscapeCase cases[] = {
        {"plain text, \"quoted\" \\ kept", "plain text, \"quoted\" \\ kept"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0end", 7), "nul\\0end"},
        {"esc\x1b[31m del\x7f bell\x07", "esc\\x1b[31m del\\u007f bell\\x07"},
        {"caf\xc3\xa9 \xe6\x96\x87", "caf\xc3\xa9 \xe6\x96\x87"},
        {"bad \xff\xc3 end \xe2\x82", "bad \\xff\\xc3 end \\xe2\\x82"},
        {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u0085 ls\\u2028 ps\\u2029"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(c.text), c.line) << c.text;
        // Escaping twice must change nothing, so text that was already escaped can pass through
        // emit again. This works because a backslash itself is left alone.
        EXPECT_EQ(escaped(c.line), c.line);
    }
    // JSON leaves these raw; their escapes are JSON's, so that JSON in a message stays the same JSON.
    const std::string json = "{\"name\":\"a\xc2\x80 \x7f \xe2\x80\xa8 b\"}";
    EXPECT_EQ(nlohmann::json::parse(escaped(json)), nlohmann::json::parse(json));
}

TEST(Log, LongTextArgumentsAreCutAndSayTheirLength) {
    EXPECT_EQ(bounded("short", 8), "short");
    // The limit is inclusive: eight bytes with a limit of 8 stay whole.
    EXPECT_EQ(bounded("exactly8", 8), "exactly8");
    EXPECT_EQ(bounded("0123456789", 4), "0123\u2026 (10 bytes)");
    // A character is never split: "é" is two bytes.
    EXPECT_EQ(bounded("abc\xc3\xa9xyz", 4), "abc\u2026 (8 bytes)");

    Capture capture;
    const std::string answer(5'000'000, 'a');
    const char* c_text = answer.c_str();
    // Mixes a long std::string, a long C string, a number and a short view, so that the arguments
    // after the first cut must keep both their positions and their format specs.
    info("server::file_naming", "name {} then {:>3} and {} of {}", answer, 7, c_text, std::string_view("x"));
    ASSERT_EQ(capture.records().size(), 1u);
    const std::string cut = std::string(kOutsideTextLimit, 'a') + "\u2026 (5000000 bytes)";
    const std::string want = "name " + cut + " then   7 and " + cut + " of x";
    const std::string got = capture.records()[0].message;
    // Compares with EXPECT_TRUE and prints excerpts, because EXPECT_EQ could dump megabytes if the
    // text were not cut.
    EXPECT_TRUE(got == want) << got.size() << " bytes: " << got.substr(0, 20) << " ... "
                             << got.substr(4090, 80);
}

TEST(Log, EveryFieldOfALineStaysOnItsLine) {
    test_support::TempDir tmp("tessary-log-escape-");
    init({.filter = Filter::parse("info", Level::info),
          .sinks = {daily_file_sink(tmp.path(), "tessary.log")},
          .format = {.thread = Format::Thread::name_and_id}});
    // Begins with a line break and then imitates a record header, so any field that lets it
    // through adds a believable extra line to the file.
    const std::string forged = "\n2026-01-31T12:00:00.000000Z  INFO forged: line";
    set_thread_name("worker" + forged);
    {
        Span span("rename", {{"src", "/docs/x" + forged + "\r"}});
        // The length of 5 keeps the embedded NUL in the argument.
        info("tessary_lib::rename", "rename {} to {}", "/docs/x" + forged, std::string("a\0b\r\n", 5));
        // write takes a finished message without a format string, so this covers the path that
        // does no formatting.
        write(Level::warn, "webview", "page says" + forged);
    }
    error("target\nforged", "end");
    shutdown();
    set_thread_name("");

    const auto files =
        std::vector<std::filesystem::path>(std::filesystem::directory_iterator(tmp.path()), {});
    ASSERT_EQ(files.size(), 1u);
    std::istringstream lines(read_file(files[0]));
    std::vector<std::string> read;
    for (std::string line; std::getline(lines, line);) {
        read.push_back(line);
    }
    // Three records must give exactly three lines; one unescaped line break in any field would
    // raise the count.
    ASSERT_EQ(read.size(), 3u) << read_file(files[0]);
    const std::regex record(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z +(ERROR|WARN|INFO) [^\r]*)");
    for (const auto& line : read) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
    }
    const std::string escaped_forged = "\\n2026-01-31T12:00:00.000000Z  INFO forged: line";
    // The thread id can be compared with gettid() because the records were logged on this same
    // thread.
    EXPECT_TRUE(read[0].ends_with(" INFO worker" + escaped_forged + " " + std::to_string(::gettid()) +
                                  " rename{src=/docs/x" + escaped_forged +
                                  "\\r}: tessary_lib::rename: rename " + "/docs/x" + escaped_forged +
                                  " to a\\0b\\r\\n"))
        << read[0];
    EXPECT_TRUE(read[1].ends_with(" webview: page says" + escaped_forged)) << read[1];
    EXPECT_TRUE(read[2].ends_with(" target\\nforged: end")) << read[2];
}

TEST(Log, DailyFileStartsANewFileAtUtcMidnightAndAppends) {
    test_support::TempDir tmp("tessary-log-daily-");
    const auto& dir = tmp.path();
    auto sink = daily_file_sink(dir, "tessary.log");
    auto at = [](std::time_t t) { return spdlog::log_clock::from_time_t(t); };
    // Sets the time of the message by hand and calls the sink directly, so the change of day does
    // not depend on the clock or on an installed logger.
    auto record = [&](std::time_t t, std::string_view text) {
        spdlog::details::log_msg msg(spdlog::source_loc{}, "tessary", spdlog::level::info, text);
        msg.time = at(t);
        sink->log(msg);
    };
    record(1767225599, "last of 2025");   // 2025-12-31T23:59:59Z
    record(1767225600, "first of 2026");  // 2026-01-01T00:00:00Z
    record(1767225601, "second of 2026");

    // The file is read while the sink is still open and without a flush, so each record must have
    // reached it when log returns.
    EXPECT_EQ(read_file(dir / "tessary.log.2025-12-31"),
              "2025-12-31T23:59:59.000000Z  INFO tessary: last of 2025\n");
    EXPECT_EQ(read_file(dir / "tessary.log.2026-01-01"),
              "2026-01-01T00:00:00.000000Z  INFO tessary: first of 2026\n"
              "2026-01-01T00:00:01.000000Z  INFO tessary: second of 2026\n");

    // A second sink on the same day appends rather than truncating.
    auto again = daily_file_sink(dir, "tessary.log");
    spdlog::details::log_msg msg(spdlog::source_loc{}, "tessary", spdlog::level::err, "later run");
    // 100 seconds after midnight, so the record belongs in the existing file of 2026-01-01.
    msg.time = at(1767225700);
    again->log(msg);
    EXPECT_TRUE(read_file(dir / "tessary.log.2026-01-01").ends_with("ERROR tessary: later run\n"));
    EXPECT_TRUE(read_file(dir / "tessary.log.2026-01-01").starts_with("2026-01-01T00:00:00.000000Z"));
}

TEST(Log, DailyFileIsNotInheritedByChildProcesses) {
    test_support::TempDir tmp("tessary-log-inherit-");
    const auto& dir = tmp.path();
    auto sink = daily_file_sink(dir, "tessary.log");
    spdlog::details::log_msg msg(spdlog::source_loc{}, "tessary", spdlog::level::info, "open");
    // Writes a record first so that the file exists, which the next check confirms; otherwise the
    // test could pass without any open file.
    sink->log(msg);
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

    // The child lists its own descriptors with the paths they point to. The sink is still alive
    // here, so an inherited log file would appear under the temporary directory.
    auto fds = process::output(process::Command("ls").args({"-l", "/proc/self/fd/"}));
    ASSERT_TRUE(fds) << fds.error();
    EXPECT_EQ(fds->stdout_text.find(dir.string()), std::string::npos) << fds->stdout_text;
}

TEST(Log, LocationFormatShowsThreadNameOrIdAndFileLineWithoutTarget) {
    test_support::TempDir tmp("tessary-log-location-");
    const auto& dir = tmp.path();
    init({.filter = Filter::parse("trace", Level::trace),
          .sinks = {daily_file_sink(dir, "x")},
          .format = {.time = Format::Time::local,
                     .thread = Format::Thread::name_or_id,
                     .target = false,
                     .location = true}});
    // The argument consists of braces, which must be printed as they are and not read as a
    // placeholder.
    info("conf", "config: {}", "{}");
    // This thread has no name and is not the main thread, so name_or_id must print its number.
    std::thread([] { info("conf", "unnamed"); }).join();
    shutdown();
    auto files = std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir), {});
    ASSERT_EQ(files.size(), 1u);
    auto text = read_file(files[0]);
    // Local time ends in a numeric offset in place of "Z", and the location shows only the base
    // name of the source file.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\S+\.\d{6}[+-]\d{2}:\d{2}  INFO main log_core_test\.cpp:\d+: config: \{\}\n)"
                         R"(\S+  INFO \d+ log_core_test\.cpp:\d+: unnamed\n)")))
        << text;
}

}  // namespace
}  // namespace common::log

namespace common::log {
namespace {

struct ColorCase {
    Color color;
    const char* no_color;  // nullptr: unset
    bool colored;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter when a
// case fails.
void PrintTo(const ColorCase& c, std::ostream* os) {
    *os << static_cast<int>(c.color) << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)");
}

class ConsoleColor : public ::testing::TestWithParam<ColorCase> {};

// The captured stream is a pipe, not a terminal, which is what the automatic mode must notice.
TEST_P(ConsoleColor, ColoursOnlyTheLevelWhenAllowed) {
    // The environment is set before the sink is built and used, so the case holds whenever the
    // variable is read.
    const auto& c = GetParam();
    if (c.no_color != nullptr) {
        ::setenv("NO_COLOR", c.no_color, 1);
    } else {
        ::unsetenv("NO_COLOR");
    }
    ::testing::internal::CaptureStderr();
    init({.filter = Filter::parse("info", Level::info),
          .sinks = {console_sink(Stream::standard_error, c.color)},
          .format = {}});
    info("carrisk", "Processing file: {}", "a.pdf");
    // Flushes the console sink before the captured text is collected.
    shutdown();
    auto text = ::testing::internal::GetCapturedStderr();
    ::unsetenv("NO_COLOR");
    if (c.colored) {
        // The padding space stands before the escape sequence, since LineFormatter starts the
        // colour range after padding.
        EXPECT_TRUE(text.find("  \033[32mINFO\033[m carrisk: Processing file: a.pdf\n") != std::string::npos)
            << text;
    } else {
        EXPECT_TRUE(text.find("  INFO carrisk: Processing file: a.pdf\n") != std::string::npos) << text;
        EXPECT_EQ(text.find('\033'), std::string::npos) << text;
    }
}

// `always` wins over NO_COLOR, and an empty NO_COLOR counts as unset for `unless_no_color`. The
// automatic case expects plain text even without the variable.
INSTANTIATE_TEST_SUITE_P(Modes, ConsoleColor,
                         ::testing::Values(ColorCase{Color::always, "1", true},
                                           ColorCase{Color::never, nullptr, false},
                                           ColorCase{Color::unless_no_color, nullptr, true},
                                           ColorCase{Color::unless_no_color, "", true},
                                           ColorCase{Color::unless_no_color, "1", false},
                                           ColorCase{Color::automatic, nullptr, false}));

}  // namespace
}  // namespace common::log
