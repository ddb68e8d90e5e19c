/*
 * Checks the reading of answers and the handling of isolates, threads and failures in the bridge.
 * The answer tests pass literal bytes straight to read_answer and compare records or exact error
 * texts. The bridge tests run the real attachment and parse code over a table of fake functions,
 * whose counters show which library calls were made. Those counters and the canned results are
 * static, so the fixture resets them before each test. Detachment happens when a thread ends, so
 * tests that count it parse on threads of their own and join them first.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <common/log.hpp>

#include "hollin_sys/bridge.hpp"
#include "test_support/matchers.hpp"

namespace hollin_sys {
namespace {

using test_support::IsErrorWithText;
using test_support::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns pairs of hex digits into bytes, so "d6d0" gives the two bytes D6 and D0. A single digit
// left at the end is ignored.
std::string hex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

// Writes the byte-order mark, then each code unit in the chosen order: U+4E2D becomes 2D 4E in
// little-endian form and 4E 2D in big-endian form. Surrogates need no special care, as units are
// copied one by one.
std::string utf16(std::u16string_view text, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t c : text) {
        const char lo = static_cast<char>(c & 0xFF);
        const char hi = static_cast<char>(c >> 8);
        out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

// Values of the wrong kind count as absent: the number in docId and the string in autoNumbering
// leave the defaults, and a missing list gives no paragraphs. Only docType is required.
TEST(Answer, MinimalAnswer) {
    const auto doc = read_answer(R"({"docType":"pdf","docId":17,"autoNumbering":"true"})");
    ASSERT_THAT(doc, IsOk());
    EXPECT_EQ(doc->doc_type, DocType::Pdf);
    EXPECT_EQ(doc->doc_id, "");
    EXPECT_FALSE(doc->auto_numbering);
    EXPECT_TRUE(doc->paragraphs.empty());
}

struct AnswerError {
    std::string bytes;
    std::string text;
    // GoogleTest finds this by argument-dependent lookup and names a failing case by its expected
    // text, not by its raw bytes.
    friend void PrintTo(const AnswerError& c, std::ostream* os) { *os << c.text; }
};

class AnswerErrors : public ::testing::TestWithParam<AnswerError> {};

TEST_P(AnswerErrors, GiveTheirText) {
    EXPECT_THAT(read_answer(GetParam().bytes), IsErrorWithText(GetParam().text));
}

// The outer object counts as one level, so depth 3 gives an object holding [[]]. The depth must be
// at least 1, since depth - 1 becomes an unsigned length.
std::string nested(int depth) {
    return R"({"docType":"pdf","x":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}

// A missing docType and a root that is not an object both read as an empty type, hence the message
// with nothing after the colon. The byte-order mark before valid UTF-8 is kept by the decoding, so
// the strict reader meets it. In the nested case 21 characters come before the first bracket and
// the object is level 1; the bracket at column 21 + 127 = 148 opens level 128, which the budget
// refuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerErrors,
    ::testing::Values(
        AnswerError{R"({"docType":"PDF"})", "Invalid doc type: PDF"},
        AnswerError{R"({"docId":"a"})", "Invalid doc type: "},
        AnswerError{R"([{"docType":"pdf"}])", "Invalid doc type: "},
        AnswerError{"", "Failed to parse JSON as Value: EOF while parsing a value at line 1 column 0"},
        AnswerError{"\xEF\xBB\xBF{\"docType\":\"pdf\"}",
                    "Failed to parse JSON as Value: expected value at line 1 column 1"},
        AnswerError{nested(129),
                    "Failed to parse JSON as Value: recursion limit exceeded at line 1 column 148"},
        AnswerError{R"({"docType":"pdf"} x)",
                    "Failed to parse JSON as Value: trailing characters at line 1 column 19"}));

// The reader's budget of 128 admits 127 open levels.
TEST(Answer, NestingWithinTheBudgetReads) {
    // This is exactly kDeepestNesting, the last depth that is not turned away.
    EXPECT_THAT(read_answer(nested(127)), IsOk());
}

// A whole answer goes through the same rules as a record on its own: the last of a repeated key, a
// string's escapes, numbers past 64 bits as floating point.
TEST(Answer, RepeatedKeysEscapesAndLargeNumbersInAWholeAnswer) {
    const auto doc =
        read_answer(R"({"docType":"pdf","docId":"x","docId":"a\u00e9\"b","paragraphs":[{"type":"paragraph",)"
                    R"("text":"first","text":"second","fontSize":184467440737095516160}]})");
    ASSERT_THAT(doc, IsOk());
    EXPECT_EQ(doc->doc_id, "a\u00e9\"b");
    ASSERT_EQ(doc->paragraphs.size(), 1u);
    EXPECT_EQ(doc->paragraphs[0].pdf.text, "second");
    // The number is ten times 2^64, so no 64-bit integer holds it, while a float represents it
    // exactly.
    EXPECT_EQ(doc->paragraphs[0].pdf.font_size, 184467440737095516160.0f);
    // One level more than the budget admits.
    EXPECT_THAT(read_answer(nested(128)), IsErrorWithText(HasSubstr("recursion limit exceeded")));
}

// The library's own answers are read in one pass; a space after the answer sends the same text through
// the general reader, which must give the same records, or the same refusal.
TEST(Answer, TheLibrarysOwnFormReadsAsTheGeneralReaderReadsIt) {
    // Puts the record in twice, so that a list of more than one element is compared.
    const auto answer = [](std::string_view record) {
        return std::string(R"({"docId":"0f","docType":"pdf","autoNumbering":false,"paragraphs":[)") +
               std::string(record) + "," + std::string(record) + "]}";
    };
    // The arguments are pasted in as JSON tokens, so a text brings its own quotes and a case can
    // pass a malformed number such as 01.5.
    const auto record = [](std::string_view text, std::string_view size, std::string_view page) {
        return std::string(R"({"type":"paragraph","text":)") + std::string(text) +
               R"(,"fontName":"ABCDEF+LMRoman10-Bold","fontSize":)" + std::string(size) +
               R"(,"bold":true,"pageNo":)" + std::string(page) +
               R"(,"x0":72.0,"y0":-0.0,"x1":1e16,"y1":1.5e-7,"pageWidth":595.2756,"pageHeight":842,)"
               R"("rotation":-90.0,"pageRotation":0.0,"alignment":"center","index":7,"hasPageBreak":false,)"
               R"("autoNumbering":false,"tableInfo":null})";
    };
    // The cases sit at the edges where two readers could differ: the largest float and a number
    // beyond it, the largest 32-bit integer and the next one, an integer page written as 3.0, a
    // lone surrogate, a leading zero and an unescaped control character. That last one is spliced
    // in from an ordinary literal, because a raw literal would keep \x01 as four characters.
    const std::vector<std::string> cases = {
        answer(record(R"("plain")", "10.000001", "0")),
        answer(record(R"("q\"b\\s\/n\n\t\u00e9\ud83d\ude00\u0000")", "3.4028235e38", "12")),
        answer(record(R"("big")", "1e39", "2147483647")),
        answer(record(R"("integer size")", "123456789012345678", "1")),
        answer(record(R"("lone \udc00")", "1.0", "1")),
        answer(record(R"("float page")", "1.0", "3.0")),
        answer(record(R"("past i32")", "1.0", "2147483648")),
        answer(record(R"("leading zero")", "01.5", "1")),
        answer(record(R"("raw)"
                      "\x01"
                      R"(")",
                      "1.0", "1")),
        R"({"docId":"0f","docType":"docx","autoNumbering":true,"paragraphs":[]})",
    };
    for (const std::string& text : cases) {
        const auto fast = read_answer(text);
        // The space comes after the closing brace, so an error inside the answer keeps its line
        // and column and the two messages can be compared as they are.
        const auto general = read_answer(text + " ");
        ASSERT_EQ(fast.has_value(), general.has_value()) << text;
        // A refusal is a valid outcome here. The test does not fix which cases are refused, only
        // that both readings agree and give the same message.
        if (!fast) {
            EXPECT_EQ(fast.error(), general.error()) << text;
            continue;
        }
        EXPECT_EQ(fast->doc_id, general->doc_id) << text;
        EXPECT_EQ(fast->doc_type, general->doc_type) << text;
        EXPECT_EQ(fast->auto_numbering, general->auto_numbering) << text;
        ASSERT_EQ(fast->paragraphs.size(), general->paragraphs.size()) << text;
        for (std::size_t i = 0; i < fast->paragraphs.size(); ++i)
            EXPECT_EQ(fast->paragraphs[i].pdf, general->paragraphs[i].pdf) << text;
    }
}

// One JSON text in three encodings must give the same record. None of the three is valid UTF-8, so
// each gets past the first check in decode_answer and reaches its own decoder.
TEST(Answer, DecodesGbkAndUtf16) {
    const std::u16string json =
        u"{\"docType\":\"pdf\",\"paragraphs\":[{\"type\":\"paragraph\",\"text\":\"中文\"}]}";
    // ASCII is unchanged in GBK; the bytes d6d0 and cec4 near the end are the two Chinese
    // characters. There is no byte-order mark, which is what selects GBK.
    const std::string gbk =
        hex("7b22646f6354797065223a22706466222c2270617261677261706873223a5b7b2274797065223a227061726167726170"
            "68222c2274657874223a22d6d0cec4227d5d7d");
    for (const std::string& bytes : {gbk, utf16(json, true), utf16(json, false)}) {
        const auto doc = read_answer(bytes);
        ASSERT_THAT(doc, IsOk());
        ASSERT_EQ(doc->paragraphs.size(), 1u);
        EXPECT_EQ(doc->paragraphs[0].pdf.text, "中文");
    }
}

// The byte 80 before a quote is neither valid UTF-8 nor a GBK character, so both decodings fail
// and the lossy one is used.
TEST(Answer, UndecodableBytesReadAsUtf8WithReplacement) {
    const auto doc = read_answer("{\"docType\":\"pdf\",\"docId\":\"a\x80\"}");
    ASSERT_THAT(doc, IsOk());
    // EF BF BD is U+FFFD, the replacement character, here one for the one bad byte.
    EXPECT_EQ(doc->doc_id, "a\xEF\xBF\xBD");
}

// Elements of another type, a bare string and the differently cased "Paragraph" are passed over
// silently. The last element claims to be a paragraph but has a string for pageNo, so it is
// dropped with a warning.
TEST(Answer, KeepsOnlyReadableParagraphRecordsAndWarnsOfTheUnreadable) {
    common::log::Capture capture("warn");
    const auto doc = read_answer(R"({"docType":"pdf","paragraphs":[
        {"type":"paragraph","text":"kept"},
        {"type":"table","text":"t"},
        "bare",
        {"type":"Paragraph","text":"P"},
        {"type":"paragraph","text":"lost","pageNo":"3"}]})");
    ASSERT_THAT(doc, IsOk());
    ASSERT_EQ(doc->paragraphs.size(), 1u);
    EXPECT_EQ(doc->paragraphs[0].pdf.text, "kept");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, common::log::Level::warn);
    // The number is the element's position in the list, counted from 0 and including those passed
    // over, not a count of paragraphs.
    EXPECT_THAT(records[0].message, StartsWith("Skipping unreadable paragraph 4: "));
    EXPECT_THAT(records[0].message, HasSubstr("invalid type: string \"3\", expected i32"));
}

// A fake library that counts its calls and answers with canned bytes.
struct Fake {
    // A handle that differs from the one attach gives, so that detach can tell the creator's
    // detachment from the others. The handles are made-up addresses and must not be dereferenced.
    static inline hollin_isolate_thread* const kCreator = reinterpret_cast<hollin_isolate_thread*>(0x2000);
    // Atomic, since several parsing threads may raise the counters at once.
    static inline std::atomic<int> creates{0};
    static inline std::atomic<int> attaches{0};
    static inline std::atomic<int> detaches{0};
    static inline std::atomic<int> creator_detaches{0};
    static inline std::atomic<int> parses{0};
    static inline int create_status = 0;
    static inline int attach_status = 0;
    static inline int detach_status = 0;
    static inline std::int32_t last_length = -1;
    static inline std::string answer;
    static inline bool null_answer = false;

    // The length of -1 means that no parse has happened yet. The default answer is the shortest
    // kind that reads without error, since docType is required.
    static void reset() {
        creates = attaches = detaches = creator_detaches = parses = 0;
        create_status = attach_status = detach_status = 0;
        last_length = -1;
        answer = R"({"docType":"pdf"})";
        null_answer = false;
    }
    static int create(hollin_create_isolate_params* params, hollin_isolate** isolate,
                      hollin_isolate_thread** thread) {
        // Counted before the version check, so a refused creation shows up too.
        ++creates;
        if (params->version != 4)
            return 99;
        *isolate = reinterpret_cast<hollin_isolate*>(0x1000);
        *thread = kCreator;
        // The handles are filled in even when the status reports failure, so the bridge has to go
        // by the status and not by a non-null handle.
        return create_status;
    }
    static int attach(hollin_isolate*, hollin_isolate_thread** thread) {
        ++attaches;
        *thread = reinterpret_cast<hollin_isolate_thread*>(0x3000);
        return attach_status;
    }
    static int detach(hollin_isolate_thread* thread) {
        // The conditional yields the chosen counter itself, and the increment applies to that one.
        ++(thread == kCreator ? creator_detaches : detaches);
        return detach_status;
    }
    // Hands out a pointer into answer, which stays the fake's own; the bridge may read it but must
    // not free it.
    static char* parse(hollin_isolate_thread*, std::int64_t, std::int32_t length, const char*) {
        ++parses;
        last_length = length;
        return null_answer ? nullptr : answer.data();
    }
    // Names four entries and leaves last_error null, so a null answer comes without a reason.
    static HollinApi api() { return HollinApi{create, attach, detach, parse}; }
};

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override { Fake::reset(); }
    const std::vector<std::uint8_t> bytes_{'%', 'P', 'D', 'F'};
};

// Each of the 8 threads parses 3 times, which makes 24 parses but 8 attachments, as the second and
// third parse find the thread's slot.
TEST_F(BridgeTest, OneIsolateOneAttachmentPerThreadReleasedAtThreadEnd) {
    Bridge bridge(Fake::api());
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 3; ++k)
                ok += bridge.parse(bytes_, "Pdf").has_value() ? 1 : 0;
        });
    }
    // A thread's slots are destroyed before join returns, so the detachments can be counted after
    // it. The bridge is still alive then; otherwise the slots would be skipped.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 24);
    EXPECT_EQ(Fake::creates, 1);
    // The creator's own attachment ends at once; then one per parsing thread, ended with the thread.
    EXPECT_EQ(Fake::creator_detaches, 1);
    EXPECT_EQ(Fake::attaches, 8);
    EXPECT_EQ(Fake::detaches, 8);
    EXPECT_EQ(Fake::parses, 24);
    EXPECT_EQ(Fake::last_length, 4);
}

TEST_F(BridgeTest, NulInFileTypeIsRefusedWithoutCall) {
    Bridge bridge(Fake::api());
    // The explicit length keeps the nul and the f after it; built from the literal alone, the view
    // would end at "Pd".
    EXPECT_THAT(bridge.parse(bytes_, std::string_view("Pd\0f", 4)),
                IsErrorWithText("Invalid file_type: nul byte found in provided data at position: 2"));
    // Only the parse call is held back: the thread has been attached by then.
    EXPECT_EQ(Fake::parses, 0);
}

TEST_F(BridgeTest, DocumentsOf2GiBAreRefusedBeforeTheCall) {
    Bridge bridge(Fake::api());
    // Only the address and the length reach the bridge; no byte is read.
    const std::span<const std::uint8_t> huge(bytes_.data(), std::size_t{1} << 31);
    EXPECT_THAT(bridge.parse(huge, "Pdf"),
                IsErrorWithText("Document too large for the parser: 2147483648 bytes"));
    EXPECT_EQ(Fake::parses, 0);
}

TEST_F(BridgeTest, NullAndCutAnswers) {
    Bridge bridge(Fake::api());
    Fake::null_answer = true;
    EXPECT_THAT(bridge.parse(bytes_, "Pdf"), IsErrorWithText("parse_file returned null"));
    Fake::null_answer = false;
    // The JSON takes 17 characters, the nul one and the rest 7, hence 25. Had the bridge read past
    // the nul, the answer would fail with trailing characters.
    Fake::answer = std::string("{\"docType\":\"pdf\"}\0garbage", 25);
    EXPECT_THAT(bridge.parse(bytes_, "Pdf"), IsOk());
}

TEST_F(BridgeTest, FailedCreationFailsThisAndEveryLaterParse) {
    Fake::create_status = 7;
    Bridge bridge(Fake::api());
    EXPECT_THAT(bridge.parse(bytes_, "Pdf"), IsErrorWithText("graal_create_isolate failed: 7"));
    // Creation would succeed from here on, yet the second parse repeats the first error, because
    // the set-up is not run again.
    Fake::create_status = 0;
    EXPECT_THAT(bridge.parse(bytes_, "Pdf"), IsErrorWithText("graal_create_isolate failed: 7"));
    EXPECT_EQ(Fake::creates, 1);
    EXPECT_EQ(Fake::parses, 0);
}

TEST_F(BridgeTest, FailedAttachmentIsRetriedOnTheNextParse) {
    Bridge bridge(Fake::api());
    // On a thread of its own the attachment ends at join, so the test can count the detachment; on
    // the test's own thread it would come too late.
    std::thread([&] {
        Fake::attach_status = 3;
        EXPECT_THAT(bridge.parse(bytes_, "Pdf"), IsErrorWithText("graal_attach_thread failed: 3"));
        Fake::attach_status = 0;
        EXPECT_THAT(bridge.parse(bytes_, "Pdf"), IsOk());
    }).join();
    EXPECT_EQ(Fake::attaches, 2);
    // Two attempts but one detachment, as the failed attempt left no slot.
    EXPECT_EQ(Fake::detaches, 1);
}

TEST_F(BridgeTest, FailedDetachAtThreadEndIsLogged) {
    Bridge bridge(Fake::api());
    common::log::Capture capture("error");
    std::thread([&] {
        EXPECT_THAT(bridge.parse(bytes_, "Pdf"), IsOk());
        // Set after the parse, so the failure strikes when the thread ends. There is no caller
        // left to return it to, which is why it is logged.
        Fake::detach_status = 5;
    }).join();
    EXPECT_TRUE(
        capture.contains(common::log::Level::error, "hollin_sys::bridge", "graal_detach_thread failed: 5"));
}

TEST(DocTypeText, DisplayAndLowerCaseForms) {
    for (auto [type, display, word] :
         {std::tuple{DocType::Pdf, "Pdf", "pdf"}, std::tuple{DocType::Docx, "Docx", "docx"},
          std::tuple{DocType::Doc, "Doc", "doc"}, std::tuple{DocType::Image, "Image", "image"}}) {
        EXPECT_EQ(DocType_display(type), display);
        EXPECT_THAT(DocType_from_str(word), test_support::IsOkAndHolds(type));
    }
    // The display form is not accepted back: reading is case-sensitive and takes the lower-case
    // word.
    EXPECT_THAT(DocType_from_str("Pdf"), IsErrorWithText("Invalid doc type: Pdf"));
}

}  // namespace
}  // namespace hollin_sys
