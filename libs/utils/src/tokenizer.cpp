/*
 * Builds a tokenizer from a JSON definition or a prepared image and turns text into token ids.
 * Both ways of loading end in build, which makes the model first, then the optional stages, and
 * sorts the added tokens into two matchers. Encoding checks the UTF-8, cuts out the raw added
 * tokens, normalizes each stretch between them, cuts out the normalized added tokens and gives
 * what is left to the pre-tokenizer and the model. Loading problems travel as exceptions inside
 * detail and become TokenizerError values at the public functions.
 */
#include "utils/tokenizer.hpp"

#include <array>
#include <cstring>

#include "common/text.hpp"
#include "components.hpp"
#include "model_tables.hpp"
#include "tokenizer_image.hpp"
#include "unicode.hpp"

namespace utils {

namespace detail {

// At most one of `tables` and `image` is set: `tables` after a definition was split by the fast
// reader, `image` when loading an image. Both are null when the general reader took the whole
// definition.
std::unique_ptr<Model> make_bpe(const nlohmann::json& config, const std::string& path,
                                const ModelTables* tables, ImageReader* image);
std::unique_ptr<Model> make_unigram(const nlohmann::json& config, const std::string& path,
                                    const ModelTables* tables, ImageReader* image);

// Neither helper returns, so functions such as field and make_model can end in a call to one of
// them. The flag is what guarded later reads to choose between Unsupported and InvalidField.
void invalid(const std::string& what) {
    throw DefinitionError(false, what);
}
void unsupported(const std::string& what) {
    throw DefinitionError(true, what);
}

// The pointer leads into `object` and is good only as long as that lives unchanged. A field set to
// null gives a pointer to a JSON null, not nullptr, so callers that treat null as absent test
// is_null themselves.
const nlohmann::json* optional_field(const nlohmann::json& object, const char* name) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// `path` serves the messages alone, as in "added_tokens[2].id: missing field". The reference
// returned points into `object`.
const nlohmann::json& field(const nlohmann::json& object, const char* name, const std::string& path) {
    if (!object.is_object())
        invalid(path + ": expected an object");
    const auto* value = optional_field(object, name);
    if (value == nullptr)
        invalid(path + "." + name + ": missing field");
    return *value;
}

std::string string_field(const nlohmann::json& object, const char* name, const std::string& path) {
    const auto& value = field(object, name, path);
    if (!value.is_string())
        invalid(path + "." + name + ": expected a string");
    return value.get<std::string>();
}

// A missing field and a null both give the fallback; a value of another type, such as 0 or "true",
// is an error.
bool bool_field(const nlohmann::json& object, const char* name, const std::string& path, bool fallback) {
    const auto* value = optional_field(object, name);
    if (value == nullptr || value->is_null())
        return fallback;
    if (!value->is_boolean())
        invalid(path + "." + name + ": expected true or false");
    return value->get<bool>();
}

Pattern pattern_field(const nlohmann::json& object, const char* name, const std::string& path) {
    const auto& pattern = field(object, name, path);
    const std::string where = path + "." + name;
    // The literal form is tried first, so an object holding both forms is taken as a String.
    if (const auto* s = optional_field(pattern, "String"); s != nullptr && s->is_string())
        return Pattern::literal(s->get<std::string>());
    if (const auto* r = optional_field(pattern, "Regex"); r != nullptr && r->is_string()) {
        // Regex reports a pattern that does not compile as a runtime_error; it is raised again as
        // a DefinitionError that names the field.
        try {
            return Pattern::regex(r->get<std::string>());
        } catch (const std::runtime_error& e) {
            invalid(where + ": " + e.what());
        }
    }
    invalid(where + ": expected a String or a Regex");
}

// An unknown model name is reported as unsupported, while a missing or mistyped one is invalid. A
// type of null counts as mistyped, not as left out.
std::unique_ptr<Model> make_model(const nlohmann::json& config, const std::string& path,
                                  const ModelTables* tables, ImageReader* image) {
    if (!config.is_object())
        invalid(path + ": expected an object");
    const auto* type = optional_field(config, "type");
    // Old definitions leave the type out; their model is told apart by its fields.
    std::string name;
    if (type != nullptr) {
        if (!type->is_string())
            invalid(path + ".type: expected a string");
        name = type->get<std::string>();
    } else if (optional_field(config, "merges") != nullptr) {
        name = "BPE";
    } else {
        invalid(path + ".type: missing field");
    }
    if (name == "BPE")
        return make_bpe(config, path, tables, image);
    if (name == "Unigram")
        return make_unigram(config, path, tables, image);
    unsupported(path + ": model type \"" + name + "\"");
}

namespace {

// The content is never empty here: build skips such tokens, and TokenMatcher reads the first byte
// unchecked.
struct AddedToken {
    std::string content;
    std::uint32_t id;
    bool single_word;
    bool lstrip;
    bool rstrip;
};

// A half-open byte range. The id is 64 bits wide so that every 32-bit id fits beside -1. A token's
// range can be wider than its content when it takes in white space around it.
struct Segment {
    std::size_t start;
    std::size_t end;
    std::int64_t id;  // -1 for text between tokens
};

// Finds added tokens in a text, leftmost first and the longest of those that start at one place.
class TokenMatcher {
  public:
    // The lists hold indexes because tokens_ may move its elements as it grows. Sorting by falling
    // length makes split try "<a>b" before "<a>", and the stable sort lets the first added of two
    // equal tokens win.
    void add(AddedToken token) {
        const auto first = static_cast<unsigned char>(token.content.front());
        auto& list = by_first_byte_[first];
        list.push_back(tokens_.size());
        tokens_.push_back(std::move(token));
        std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
            return tokens_[a].content.size() > tokens_[b].content.size();
        });
        // The byte stays set while all tokens share it: "<s>" and "</s>" keep '<', and a later
        // "[X]" clears it. Once cleared it cannot come back, as the size is then above 1.
        const bool same_first =
            tokens_.size() == 1 || (single_first_byte_ && *single_first_byte_ == token_first(tokens_.back()));
        single_first_byte_ = same_first ? std::optional<char>(token_first(tokens_.back())) : std::nullopt;
    }

    bool empty() const { return tokens_.empty(); }

    // The text split into added tokens and the text around them; empty stretches are left out.
    void split(std::string_view text, std::vector<Segment>& out) const {
        out.clear();
        if (tokens_.empty()) {
            if (!text.empty())
                out.push_back({0, text.size(), -1});
            return;
        }
        // The two positions part when a match is turned down: `from` moves past it while `done`
        // stays, so the refused characters join the next stretch of plain text.
        std::size_t done = 0;  // end of the last accepted token
        std::size_t from = 0;  // where the search goes on
        while (from < text.size()) {
            std::size_t at = from;
            const AddedToken* found = nullptr;
            for (; at < text.size(); ++at) {
                if (single_first_byte_) {
                    // Straight to the next place where a token can start.
                    const void* next = std::memchr(text.data() + at, *single_first_byte_, text.size() - at);
                    if (next == nullptr) {
                        at = text.size();
                        break;
                    }
                    at = static_cast<std::size_t>(static_cast<const char*>(next) - text.data());
                }
                const auto& list = by_first_byte_[static_cast<unsigned char>(text[at])];
                for (const std::size_t index : list) {
                    const auto& content = tokens_[index].content;
                    // compare cuts the range at the end of the text, so a token longer than what
                    // is left is simply unequal.
                    if (text.compare(at, content.size(), content) == 0) {
                        found = &tokens_[index];
                        break;
                    }
                }
                if (found != nullptr)
                    break;
            }
            if (found == nullptr)
                break;
            std::size_t start = at;
            std::size_t stop = at + found->content.size();
            // Moved before the checks below, so that a refused match is passed over and the loop
            // cannot find it again for ever.
            from = stop;
            // The neighbours are looked up in the whole text, not just since `done`. For the token
            // "cat" in "concat cat", the match at 3 is refused because of the 'n' before it; the
            // one at 7 is taken, giving the segments 0 to 7 and 7 to 10.
            if (found->single_word) {
                const bool space_before = start == 0 || !ends_with_word(text.substr(0, start));
                const bool space_after = stop == text.size() || !starts_with_word(text.substr(stop));
                if (!space_before || !space_after)
                    continue;
            }
            // The limit at `done` keeps segments from overlapping. In "A  B", with A taking the
            // space after it and B the space before it, A covers 0 to 3; B would reach back to 1
            // but starts at 3.
            if (found->lstrip)
                start = std::max(leftmost_space_at_end(text.substr(0, start)), done);
            if (found->rstrip)
                stop += rightmost_space_at_start(text.substr(stop));
            if (done < start)
                out.push_back({done, start, -1});
            out.push_back({start, stop, found->id});
            done = stop;
            // White space taken by rstrip is used up, so the search must not find a token that
            // starts inside it.
            from = std::max(from, stop);
        }
        if (done < text.size())
            out.push_back({done, text.size(), -1});
    }

  private:
    // `s` must not be empty, or the first index would wrap round. It steps back over continuation
    // bytes to the lead byte and decodes from there: in "aé", three bytes long, from index 2 to 1.
    static char32_t last_char(std::string_view s) {
        std::size_t pos = s.size() - 1;
        while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80)
            --pos;
        return unicode::next_code_point(s, pos);
    }
    static bool ends_with_word(std::string_view s) {
        return !s.empty() && unicode::is_word_character(last_char(s));
    }
    static bool starts_with_word(std::string_view s) {
        std::size_t pos = 0;
        return !s.empty() && unicode::is_word_character(unicode::next_code_point(s, pos));
    }
    // Offset where the white space that ends `s` begins.
    static std::size_t leftmost_space_at_end(std::string_view s) {
        // `end` moves back only once the character before it has proved to be white space. "a \t"
        // goes from 3 to 2 to 1 and stops at the 'a', giving 1; white space alone gives 0.
        std::size_t end = s.size();
        while (end > 0) {
            std::size_t start = end - 1;
            while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
                --start;
            // next_code_point moves the position it is given, so it gets a copy; `start` is still
            // needed as the new end.
            std::size_t pos = start;
            if (!unicode::is_white_space(unicode::next_code_point(s, pos)))
                return end;
            end = start;
        }
        return 0;
    }
    // Length of the white space that begins `s`.
    static std::size_t rightmost_space_at_start(std::string_view s) {
        std::size_t pos = 0;
        while (pos < s.size()) {
            // Kept because decoding moves `pos` past the character, and the length must not
            // include the one that ends the white space.
            const std::size_t at = pos;
            if (!unicode::is_white_space(unicode::next_code_point(s, pos)))
                return at;
        }
        return s.size();
    }

    static char token_first(const AddedToken& token) { return token.content.front(); }

    std::vector<AddedToken> tokens_;
    // Indexes into tokens_, the longest content first in each list.
    std::array<std::vector<std::size_t>, 256> by_first_byte_;
    std::optional<char> single_first_byte_;  // when every token starts with the same byte
};

}  // namespace

// build always sets the model, which is used without a check; the normalizer, pre-tokenizer and
// post-processor may be null. Encoding is const and keeps its working data in locals and in the
// caller's `ids`.
struct TokenizerImpl {
    TokenMatcher raw_tokens;         // matched in the text as given
    TokenMatcher normalized_tokens;  // matched after normalisation
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unique_ptr<Model> model;
    std::unique_ptr<PostProcessor> post_processor;

    // Without a pre-tokenizer the whole stretch goes to the model as one piece.
    bool encode_text(std::string_view text, bool at_start, std::vector<std::uint32_t>& ids) const {
        if (!pre_tokenizer)
            return model->tokenize(text, ids);
        return pre_tokenizer->pre_tokenize(
            text, at_start, [&](std::string_view piece, bool) { return model->tokenize(piece, ids); });
    }

    // Ids are appended as they are found, so after a false return `ids` may hold those of the text
    // before the failure; Tokenizer::encode drops them.
    bool encode(std::string_view text, std::vector<std::uint32_t>& ids) const {
        std::vector<Segment> raw;
        std::vector<Segment> normalized;
        raw_tokens.split(text, raw);
        for (const auto& segment : raw) {
            if (segment.id >= 0) {
                ids.push_back(static_cast<std::uint32_t>(segment.id));
                continue;
            }
            // A copy, since normalize changes its argument in place. The offsets in `normalized`
            // count from the start of this piece, not of `text`.
            std::string piece(text.substr(segment.start, segment.end - segment.start));
            if (normalizer)
                normalizer->normalize(piece);
            normalized_tokens.split(piece, normalized);
            for (const auto& part : normalized) {
                if (part.id >= 0) {
                    // at_start holds only for the stretch that begins the whole text. Behind a
                    // leading added token, segment.start or part.start is above 0 and it is false.
                    ids.push_back(static_cast<std::uint32_t>(part.id));
                } else if (!encode_text(std::string_view(piece).substr(part.start, part.end - part.start),
                                        segment.start == 0 && part.start == 0, ids)) {
                    return false;
                }
            }
        }
        return true;
    }
};

namespace {

// Turned into a TokenizerError here, which guarded passes on unchanged. Left as a JSON exception
// it would be reported as InvalidField instead of InvalidJson.
nlohmann::json parse_json(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        throw TokenizerError{TokenizerError::Kind::InvalidJson, e.what()};
    }
}

// The tokenizer of the parsed definition `doc`, whose model's tables come from `tables` or `image` when
// one is given.
std::unique_ptr<TokenizerImpl> build(const nlohmann::json& doc, const ModelTables* tables,
                                     ImageReader* image);

std::unique_ptr<TokenizerImpl> load(std::string_view definition) {
    // The vocabulary and merges are most of a definition: a fast reader takes them, the general one the
    // rest. A definition the fast reader does not take as it is goes all through the general one.
    auto split = split_definition(definition);
    nlohmann::json doc;
    if (split) {
        try {
            doc = nlohmann::json::parse(split->rest.begin(), split->rest.end());
        } catch (const nlohmann::json::parse_error&) {
            // Said of the whole definition, where the positions are the reader's own.
            split.reset();
        }
    }
    // Reached with no split either because the fast reader declined or because its remainder did
    // not parse; in the second case the general reader raises the error, or takes the definition
    // after all.
    if (!split)
        doc = parse_json(definition);
    // `doc` and the tables must come from the same reading: the remainder needs the split's
    // tables, while a fully parsed definition holds its own and gets null.
    return build(doc, split ? &split->tables : nullptr, nullptr);
}

std::unique_ptr<TokenizerImpl> build(const nlohmann::json& doc, const ModelTables* tables,
                                     ImageReader* image) {
    if (!doc.is_object())
        invalid("the definition is not a JSON object");
    // Refused rather than ignored, because encode neither shortens nor fills up its result and
    // would give other ids than the definition asks for. A null value is accepted.
    for (const char* unused : {"truncation", "padding"}) {
        if (const auto* v = optional_field(doc, unused); v != nullptr && !v->is_null()) {
            unsupported(std::string(unused) + ": definitions that set it");
        }
    }
    auto impl = std::make_unique<TokenizerImpl>();
    // Comes before the added tokens, which look up their ids in the model.
    impl->model = make_model(field(doc, "model", "tokenizer"), "model", tables, image);
    if (const auto* n = optional_field(doc, "normalizer"); n != nullptr && !n->is_null()) {
        impl->normalizer = make_normalizer(*n, "normalizer");
        impl->normalizer->expect_valid_utf8();  // the text is checked before it is encoded
    }
    // Has to follow the normalizer: whether the pre-tokenizer may skip its own check depends on
    // the normalizer keeping the text valid.
    if (const auto* p = optional_field(doc, "pre_tokenizer"); p != nullptr && !p->is_null()) {
        impl->pre_tokenizer = make_pre_tokenizer(*p, "pre_tokenizer");
        // The text is checked before it is encoded; the pre-tokenizers need not check it again.
        if (!impl->normalizer || impl->normalizer->keeps_utf8_valid())
            impl->pre_tokenizer->expect_valid_utf8();
    }
    if (const auto* p = optional_field(doc, "post_processor"); p != nullptr && !p->is_null()) {
        impl->post_processor = make_post_processor(*p, "post_processor");
    }
    if (const auto* list = optional_field(doc, "added_tokens"); list != nullptr && !list->is_null()) {
        if (!list->is_array())
            invalid("added_tokens: expected an array");
        for (std::size_t i = 0; i < list->size(); ++i) {
            const auto& t = (*list)[i];
            const std::string path = "added_tokens[" + std::to_string(i) + "]";
            const auto& id = field(t, "id", path);
            // Negative numbers, fractions and strings are all turned away here.
            if (!id.is_number_unsigned())
                invalid(path + ".id: expected an id");
            AddedToken token{string_field(t, "content", path), id.get<std::uint32_t>(),
                             bool_field(t, "single_word", path, false), bool_field(t, "lstrip", path, false),
                             bool_field(t, "rstrip", path, false)};
            // The matcher reads the first byte of each token, so an empty one must not reach it.
            // Its fields have been checked all the same.
            if (token.content.empty())
                continue;
            if (!common::text::is_valid_utf8(token.content))
                invalid(path + ".content: not UTF-8");
            // A token the model already knows keeps the model's id.
            if (const auto known = impl->model->token_to_id(token.content))
                token.id = *known;
            // "normalized" defaults to the opposite of "special": a special token that does not
            // set it is sought in the text as given, an ordinary one after normalisation.
            const bool special = bool_field(t, "special", path, false);
            if (bool_field(t, "normalized", path, !special)) {
                impl->normalized_tokens.add(std::move(token));
            } else {
                impl->raw_tokens.add(std::move(token));
            }
        }
    }
    return impl;
}

}  // namespace

}  // namespace detail

std::string TokenizerError::to_string() const {
    switch (kind) {
        case Kind::InvalidJson:
            return "the tokenizer definition is not valid JSON: " + detail;
        case Kind::InvalidField:
            return "invalid tokenizer definition: " + detail;
        case Kind::Unsupported:
            return "unsupported tokenizer definition: " + detail;
        case Kind::EncodingFailed:
            return "the text cannot be encoded: " + detail;
    }
    // Reached only by a value outside the four kinds.
    return detail;
}

std::ostream& operator<<(std::ostream& os, const TokenizerError& error) {
    return os << error.to_string();
}

Tokenizer::Tokenizer(std::unique_ptr<detail::TokenizerImpl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where TokenizerImpl is complete, as destroying it through the pointer requires.
// A moved-from tokenizer has no implementation left and must not be asked to encode.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

namespace detail {

namespace {

// `f()`, with what it raises turned into a TokenizerError.
template <typename F>
auto guarded(F&& f) -> tl::expected<decltype(f()), TokenizerError> {
    // Parse errors arrive as TokenizerError, so the JSON branch is left with faults in reading
    // values, such as a wrong type. Exceptions not listed here pass through to the caller.
    try {
        return f();
    } catch (const TokenizerError& e) {
        return tl::unexpected(e);
    } catch (const detail::DefinitionError& e) {
        return tl::unexpected(TokenizerError{
            e.unsupported ? TokenizerError::Kind::Unsupported : TokenizerError::Kind::InvalidField,
            e.what()});
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(TokenizerError{TokenizerError::Kind::InvalidField, e.what()});
    } catch (const std::bad_alloc&) {
        return tl::unexpected(
            TokenizerError{TokenizerError::Kind::InvalidField, "out of memory while loading"});
    }
}

}  // namespace

}  // namespace detail

tl::expected<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view definition) {
    return detail::guarded([&] { return Tokenizer(detail::load(definition)); });
}

// Unlike load, this has no second way: a definition the fast reader declines gives an error. The
// whole tokenizer is built first, so a definition that build refuses never becomes an image.
tl::expected<std::string, TokenizerError> Tokenizer::make_image(std::string_view definition) {
    return detail::guarded([&] {
        auto split = detail::split_definition(definition);
        if (!split)
            detail::invalid("the definition is not one an image can be made of");
        const auto impl = detail::build(detail::parse_json(split->rest), &split->tables, nullptr);
        // The order is part of the format: the remaining JSON first, then the model's data.
        // from_image reads the text before build hands the same reader to the model.
        detail::ImageWriter image;
        image.add_text(split->rest);
        impl->model->write_image(image);
        return image.finish(definition.size());
    });
}

tl::expected<Tokenizer, TokenizerError> Tokenizer::from_image(std::span<const std::uint8_t> bytes,
                                                              std::uint64_t definition_size) {
    // The size is that of the JSON definition, which make_image gave to finish, not that of the
    // image.
    auto image = detail::ImageReader::open(bytes, definition_size);
    if (!image) {
        return tl::unexpected(TokenizerError{TokenizerError::Kind::InvalidField,
                                             "not a tokenizer image of this version and definition"});
    }
    return detail::guarded([&] {
        const auto doc = detail::parse_json(image->next_text());
        return Tokenizer(detail::build(doc, nullptr, &*image));
    });
}

tl::expected<std::vector<std::uint32_t>, TokenizerError> Tokenizer::encode(std::string_view text,
                                                                           bool add_special_tokens) const {
    // The normalizer and, where it applies, the pre-tokenizer were told in build to rely on this
    // check, so it has to come before anything else.
    if (!common::text::is_valid_utf8(text)) {
        return tl::unexpected(
            TokenizerError{TokenizerError::Kind::EncodingFailed, "the text is not valid UTF-8"});
    }
    std::vector<std::uint32_t> ids;
    if (!impl_->encode(text, ids)) {
        return tl::unexpected(TokenizerError{TokenizerError::Kind::EncodingFailed,
                                             "a character has no token and there is no unknown token"});
    }
    // An empty text gives no segments and no ids, but the post-processor still runs on the empty
    // list when special tokens are wanted.
    if (add_special_tokens && impl_->post_processor)
        impl_->post_processor->process(ids);
    return ids;
}

}  // namespace utils
