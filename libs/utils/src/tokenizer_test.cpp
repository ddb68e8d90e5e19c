/*
 * Checks that tokenizers loaded from JSON definitions or from images give the expected token ids,
 * and that definitions, texts and images that cannot be used are refused. The fixture tests
 * compare ids with fixed tables through expect_cases. The carried tokenizers have no such table:
 * there, two ways of loading the same definition encode one corpus, and the ids must agree. The
 * table of bad definitions edits a fresh copy of a valid fixture for each case, so that a refusal
 * can be put down to that edit.
 */
#include "utils/tokenizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>

#include "carried_tokenizers.hpp"
#include "model_tables.hpp"

namespace {

// Binary mode keeps the bytes as stored, since the image tests pass the definition's exact byte
// size. A file that cannot be opened gives an empty string.
std::string read_testdata(const std::string& name) {
    std::ifstream in(std::string(TESSARY_UTILS_TESTDATA) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

utils::Tokenizer load(const std::string& definition) {
    auto tokenizer = utils::Tokenizer::from_json(definition);
    if (!tokenizer)
        ADD_FAILURE() << tokenizer.error();
    return std::move(*tokenizer);
}

struct EncodeCase {
    std::string text;
    std::vector<std::uint32_t> ids;
};

// Expected ids as the reference implementation gives them for the same fixture. The BPE fixture has added
// tokens with lstrip ([L]), rstrip ([R]), single_word (word) and normalized (HELLO) set, a Replace and NFC
// normalizer, Split with the Removed and MergedWithPrevious behaviours, ByteLevel with its regex and prefix
// space, and RobertaProcessing.
const std::vector<EncodeCase> kBpeCases = {
    {"the hello", {266, 258, 32, 257, 259, 111, 267}},
    {"Hello world", {266, 271, 32, 119, 111, 114, 108, 100, 267}},
    {"hello|the", {266, 32, 257, 259, 111, 258, 267}},
    {"ab12c3 4", {266, 32, 97, 98, 49, 32, 50, 32, 99, 51, 32, 52, 267}},
    {"x[L]y", {266, 32, 120, 268, 32, 121, 267}},
    {"x  [L]y", {266, 32, 120, 268, 32, 121, 267}},
    {"x[R]  y", {266, 32, 120, 269, 32, 121, 267}},
    {"a word b", {266, 32, 97, 32, 270, 32, 98, 267}},
    {"awordb", {266, 32, 97, 119, 111, 114, 100, 98, 267}},
    {"word", {266, 270, 267}},
    {"HELLO", {266, 271, 267}},
    {"Hello", {266, 271, 267}},
    {"aaaaaaa", {266, 32, 265, 264, 97, 267}},
    {"h\u00e9llo e\u0301", {266, 32, 104, 195, 169, 259, 111, 32, 195, 169, 267}},
    {"", {266, 267}},
};

// The Unigram fixture: unknown characters fused into one token, Metaspace prepending only at the start of
// the input, an lstrip <mask>, a Replace with a regex and a template with start and end tokens.
const std::vector<EncodeCase> kUnigramCases = {
    {"ab", {1, 7, 2}},
    {"abc", {1, 7, 8, 2}},
    {"abxyc", {1, 7, 0, 8, 2}},
    {"xyz", {1, 3, 0, 2}},
    {"ab ab", {1, 7, 7, 2}},
    {"ab  ab", {1, 7, 7, 2}},
    {"ab <mask>", {1, 7, 11, 2}},
    {"ab<mask>c", {1, 7, 11, 8, 2}},
    {"<mask> c", {1, 11, 9, 2}},
    {"", {1, 2}},
    {"  ab", {1, 7, 2}},
    {"c\u2581ab", {1, 9, 7, 2}},
};

// The ASSERT leaves only this function: a text that fails to encode skips the remaining cases but
// not the rest of the calling test. A wrong id list is reported and the loop goes on.
void expect_cases(const utils::Tokenizer& tokenizer, const std::vector<EncodeCase>& cases) {
    for (const auto& c : cases) {
        const auto ids = tokenizer.encode(c.text);
        ASSERT_TRUE(ids.has_value()) << c.text << ": " << ids.error();
        EXPECT_EQ(*ids, c.ids) << "text: \"" << c.text << "\"";
    }
}

TEST(Tokenizer, BpeEncodesAsTheReference) {
    expect_cases(load(read_testdata("bpe_fixture.json")), kBpeCases);
}

TEST(Tokenizer, BpeMergesInTheStringFormEncodeTheSame) {
    auto doc = nlohmann::json::parse(read_testdata("bpe_fixture.json"));
    // A merge stored as a pair such as ["a", "b"] becomes the single string "a b". The vocabulary
    // stays as it was, so the ids must still be those of kBpeCases.
    for (auto& merge : doc["model"]["merges"])
        merge = merge[0].get<std::string>() + " " + merge[1].get<std::string>();
    expect_cases(load(doc.dump()), kBpeCases);
}

TEST(Tokenizer, UnigramEncodesAsTheReference) {
    expect_cases(load(read_testdata("unigram_fixture.json")), kUnigramCases);
}

// With special tokens "abc" gives 1, 7, 8, 2 in kUnigramCases; passing false must drop the outer 1
// and 2, and leaves nothing at all for empty text.
TEST(Tokenizer, WithoutSpecialTokensThePostProcessorAddsNothing) {
    const auto tokenizer = load(read_testdata("unigram_fixture.json"));
    EXPECT_EQ(tokenizer.encode("abc", false), (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(tokenizer.encode("", false), std::vector<std::uint32_t>{});
}

// Unsupported is expected for a type or feature the loader does not implement, InvalidField for a
// field that is missing or whose content cannot be used.
TEST(Tokenizer, RejectsDefinitionsItCannotFollow) {
    using Kind = utils::TokenizerError::Kind;
    using Edit = std::function<void(nlohmann::json&)>;
    const struct {
        const char* what;
        Edit edit;
        Kind kind;
    } cases[] = {
        {"unknown normalizer",
         [](auto& d) {
             d["normalizer"] = {{"type", "Lowercase"}};
         },
         Kind::Unsupported},
        {"unknown pre-tokenizer",
         [](auto& d) {
             d["pre_tokenizer"] = {{"type", "Whitespace"}};
         },
         Kind::Unsupported},
        {"unknown model", [](auto& d) { d["model"]["type"] = "WordPiece"; }, Kind::Unsupported},
        {"unknown post-processor",
         [](auto& d) {
             d["post_processor"] = {{"type", "BertProcessing"}};
         },
         Kind::Unsupported},
        {"nested unknown normalizer",
         [](auto& d) {
             d["normalizer"]["normalizers"].push_back({{"type", "NFKD"}});
         },
         Kind::Unsupported},
        {"truncation",
         [](auto& d) {
             d["truncation"] = {{"max_length", 8}};
         },
         Kind::Unsupported},
        {"dropout", [](auto& d) { d["model"]["dropout"] = 0.1; }, Kind::Unsupported},
        {"merge outside the vocabulary",
         [](auto& d) {
             // Two plain strings in braces become a JSON array, so this adds one more merge pair,
             // where the nested braces of the cases above make objects.
             d["model"]["merges"].push_back({"zz", "q"});
         },
         Kind::InvalidField},
        {"bad regex",
         [](auto& d) {
             d["pre_tokenizer"]["pretokenizers"][1]["pattern"] = {{"Regex", "(unclosed"}};
         },
         Kind::InvalidField},
        {"sequence parts that are not a list", [](auto& d) { d["pre_tokenizer"]["pretokenizers"] = "x"; },
         Kind::InvalidField},
        {"no model", [](auto& d) { d.erase("model"); }, Kind::InvalidField},
        {"vocab of the wrong type", [](auto& d) { d["model"]["vocab"] = "x"; }, Kind::InvalidField},
    };
    const auto base = nlohmann::json::parse(read_testdata("bpe_fixture.json"));
    for (const auto& c : cases) {
        auto doc = base;
        c.edit(doc);
        const auto result = utils::Tokenizer::from_json(doc.dump());
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().kind, c.kind) << c.what << ": " << result.error();
    }
}

TEST(Tokenizer, AcceptsOneJsonDocumentFollowedOnlyByWhiteSpace) {
    const std::string definition = read_testdata("unigram_fixture.json");
    EXPECT_TRUE(utils::Tokenizer::from_json(definition + " \n\t\r\n").has_value());
    // The first document is valid by itself, so only the second one after it can cause
    // InvalidJson.
    const auto trailing = utils::Tokenizer::from_json(definition + " {}");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_EQ(trailing.error().kind, utils::TokenizerError::Kind::InvalidJson);
    EXPECT_FALSE(utils::Tokenizer::from_json("{\"model\":").has_value());
}

TEST(Tokenizer, RefusesIllFormedUtf8) {
    const auto tokenizer = load(read_testdata("unigram_fixture.json"));
    // 0xC3 opens a two-byte sequence, but "(" is 0x28 and not a continuation byte. encode reports
    // this rather than repairing it; count_tokens in tokens.cpp waits for that refusal before it
    // repairs a text.
    const auto ids = tokenizer.encode("ab\xC3(");
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error().kind, utils::TokenizerError::Kind::EncodingFailed);
}

TEST(Tokenizer, TheFastReaderLoadsTheCarriedDefinitionsAsTheGeneralOne) {
    const std::string corpus = read_testdata("corpus.txt");
    for (auto kind :
         {utils::TokenizerKind::Qwen25, utils::TokenizerKind::Qwen3, utils::TokenizerKind::BgeM3}) {
        const auto definition = utils::detail::carried_definition(kind);
        ASSERT_TRUE(definition.has_value());
        // The two checks on split_definition keep the comparison meaningful: the plain definition
        // must suit the fast reader and the changed one must not, or both sides would be loaded in
        // the same way.
        ASSERT_TRUE(utils::detail::split_definition(*definition).has_value());
        // A repeated "model" key, of which the general reader keeps the last, turns the fast reader away.
        const std::string general_only = "{\"model\": {}, " + std::string(definition->substr(1));
        ASSERT_FALSE(utils::detail::split_definition(general_only).has_value());
        const auto fast = load(std::string(*definition));
        const auto general = load(general_only);
        for (bool special : {true, false}) {
            const auto a = fast.encode(corpus, special);
            const auto b = general.encode(corpus, special);
            ASSERT_TRUE(a.has_value() && b.has_value());
            EXPECT_EQ(*a, *b);
        }
    }
}

}  // namespace

// Ties the carried images to the carried definitions: a change to a definition that alters its
// image, or to the image format, makes the byte comparison fail until the images are made anew.
// Encoding the corpus then checks that the arrays read from an image act as the model parsed from
// JSON does.
TEST(Tokenizer, TheCarriedImagesAreThoseOfTheCarriedDefinitionsAndEncodeAlike) {
    const std::string corpus = read_testdata("corpus.txt");
    for (auto kind :
         {utils::TokenizerKind::Qwen25, utils::TokenizerKind::Qwen3, utils::TokenizerKind::BgeM3}) {
        const auto definition = utils::detail::carried_definition(kind);
        const auto image = utils::detail::carried_image(kind);
        ASSERT_TRUE(definition.has_value() && image.has_value());
        const auto made = utils::Tokenizer::make_image(*definition);
        ASSERT_TRUE(made.has_value()) << made.error();
        // EXPECT_TRUE reports only that the bytes differ, where EXPECT_EQ would print two binary
        // images.
        EXPECT_TRUE(*made == std::string_view(reinterpret_cast<const char*>(image->data()), image->size()));
        const auto from_image = utils::Tokenizer::from_image(*image, definition->size());
        ASSERT_TRUE(from_image.has_value()) << from_image.error();
        const auto from_json = load(std::string(*definition));
        for (bool special : {true, false}) {
            const auto a = from_image->encode(corpus, special);
            const auto b = from_json.encode(corpus, special);
            ASSERT_TRUE(a.has_value() && b.has_value());
            EXPECT_EQ(*a, *b);
        }
    }
}

TEST(Tokenizer, AnImageOfAnotherDefinitionOrVersionIsRefused) {
    const std::string definition = read_testdata("unigram_fixture.json");
    const auto made = utils::Tokenizer::make_image(definition);
    ASSERT_TRUE(made.has_value()) << made.error();
    // Kept at an address that is a multiple of 16, as the carried images are.
    const auto open = [](const std::string& image, std::uint64_t size) {
        // Dividing by 8 rounds down, so the extra word makes room for the last bytes: 20 bytes
        // take 3 words. The buffer ends with the call, so the lambda returns a bool and not the
        // tokenizer, which reads its arrays where they lie.
        std::vector<std::uint64_t> words(image.size() / 8 + 1);
        std::copy(image.begin(), image.end(), reinterpret_cast<char*>(words.data()));
        return utils::Tokenizer::from_image(
                   {reinterpret_cast<const std::uint8_t*>(words.data()), image.size()}, size)
            .has_value();
    };
    EXPECT_TRUE(open(*made, definition.size()));
    EXPECT_FALSE(open(*made, definition.size() + 1));
    // Byte 8 is the first after the magic, so the stored version is no longer 2, whichever byte
    // order is in use.
    std::string version = *made;
    version[8] = static_cast<char>(0xFF);  // the format version
    EXPECT_FALSE(open(version, definition.size()));
    // The cut leaves the magic, version and definition size as they were, so it is the check of
    // the sections against the byte count that must refuse this image.
    EXPECT_FALSE(open(made->substr(0, made->size() / 2), definition.size()));
    EXPECT_FALSE(open(std::string(definition), definition.size()));
    // The images' definitions must be ones the fast reader takes as they are.
    EXPECT_FALSE(utils::Tokenizer::make_image("{\"model\": {}, " + definition.substr(1)).has_value());
}
