/*
 * Takes the vocabulary and merges out of a tokenizer definition with simdjson and returns them
 * beside a copy of the definition in which both are empty. split_definition first walks the whole
 * text to find where the two raw values lie, then reads each with a parser of its own, and last
 * cuts them out of the text. Anything unexpected ends in nullopt, and tables filled so far are
 * dropped with it.
 */
#include "model_tables.hpp"

#include <simdjson.h>

namespace utils::detail {

namespace {

namespace od = simdjson::ondemand;

// Parses `raw`, one JSON value, and hands its document to `read`.
template <typename Read>
bool read_value(std::string_view raw, Read read) {
    // The parser and the padded copy must outlive the document, which reads from both. Strings
    // taken from the document point into the parser's memory, so `read` has to copy what it keeps.
    od::parser parser;
    const simdjson::padded_string text(raw);
    od::document doc;
    // `get` returns an error code that is true on failure, hence the negation.
    return !parser.iterate(text).get(doc) && read(doc);
}

bool read_bpe_vocab(od::document& doc, ModelTables& tables) {
    od::object object;
    if (doc.get_object().get(object))
        return false;
    for (auto field : object) {
        std::string_view key;
        std::uint64_t id = 0;
        // Escapes in the key are resolved here. A negative or fractional id is an error and gives
        // up the whole split.
        if (field.unescaped_key().get(key) || field.value().get_uint64().get(id))
            return false;
        // Repeated strings are all kept, in file order; nothing is merged here.
        tables.bpe_vocab.emplace_back(std::string(key), id);
    }
    return true;
}

bool read_bpe_merges(od::document& doc, ModelTables& tables) {
    od::array array;
    if (doc.get_array().get(array))
        return false;
    for (auto entry : array) {
        od::json_type type;
        if (entry.type().get(type))
            return false;
        if (type == od::json_type::string) {
            std::string_view line;
            if (entry.get_string().get(line))
                return false;
            // The one-string form needs exactly one space: "a b" gives "a" and "b", while "ab" and
            // "a b c" are refused.
            const auto space = line.find(' ');
            if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos)
                return false;
            tables.bpe_merges.emplace_back(std::string(line.substr(0, space)),
                                           std::string(line.substr(space + 1)));
        } else if (type == od::json_type::array) {
            // The pair form can also carry tokens that contain spaces themselves.
            std::string parts[2];
            std::size_t count = 0;
            for (auto part : entry.get_array()) {
                std::string_view s;
                // Checking the count first refuses a third element before it could be written past
                // the end of `parts`.
                if (count == 2 || part.get_string().get(s))
                    return false;
                parts[count++] = std::string(s);
            }
            if (count != 2)
                return false;
            tables.bpe_merges.emplace_back(std::move(parts[0]), std::move(parts[1]));
        } else {
            return false;
        }
    }
    return true;
}

bool read_unigram_vocab(od::document& doc, ModelTables& tables) {
    od::array array;
    if (doc.get_array().get(array))
        return false;
    for (auto entry : array) {
        od::array pair;
        if (entry.get_array().get(pair))
            return false;
        std::string piece;
        double score = 0;
        // Counts the elements seen: the first must be a string, the second a number, and a third
        // is refused.
        std::size_t count = 0;
        for (auto part : pair) {
            if (count == 0) {
                std::string_view s;
                if (part.get_string().get(s))
                    return false;
                piece = std::string(s);
            } else if (count == 1) {
                if (part.get_double().get(score))
                    return false;
            } else {
                return false;
            }
            ++count;
        }
        if (count != 2)
            return false;
        tables.unigram_vocab.emplace_back(std::move(piece), score);
    }
    // An empty list counts as a failure here, unlike an empty BPE vocabulary.
    return !tables.unigram_vocab.empty();
}

}  // namespace

std::optional<SplitDefinition> split_definition(std::string_view definition) {
    // Where the two tables lie in the definition, and the model's type.
    std::string_view vocab, merges;
    std::string type;
    bool has_type = false;
    {
        od::parser parser;
        const simdjson::padded_string text(definition);
        od::document doc;
        od::object root;
        if (parser.iterate(text).get(doc) || doc.get_object().get(root))
            return std::nullopt;
        // Counts the members named "model", as a repeated one would leave open which of them
        // holds.
        std::size_t models = 0;
        for (auto member : root) {
            std::string_view key;
            if (member.unescaped_key().get(key))
                return std::nullopt;
            if (key != "model")
                continue;
            ++models;
            od::object model;
            if (member.value().get_object().get(model))
                return std::nullopt;
            for (auto field : model) {
                std::string_view name;
                if (field.unescaped_key().get(name))
                    return std::nullopt;
                od::value value = field.value();
                // Points to the view this field should fill, or is null for fields that stay in
                // the rest of the definition.
                std::string_view* raw = name == "vocab" ? &vocab : name == "merges" ? &merges : nullptr;
                if (name == "type") {
                    std::string_view t;
                    if (has_type || value.get_string().get(t))
                        return std::nullopt;
                    type = std::string(t);
                    has_type = true;
                } else if (raw != nullptr) {
                    od::json_type kind;
                    // A view that is already filled means the field came twice. This holds for
                    // empty tables too, since their raw text is still two characters, "{}" or
                    // "[]".
                    if (!raw->empty() || value.type().get(kind))
                        return std::nullopt;
                    if (kind == od::json_type::object) {
                        od::object o;
                        if (value.get_object().get(o) || o.raw_json().get(*raw))
                            return std::nullopt;
                    } else if (kind == od::json_type::array) {
                        od::array a;
                        if (value.get_array().get(a) || a.raw_json().get(*raw))
                            return std::nullopt;
                    } else {
                        return std::nullopt;
                    }
                }
            }
        }
        if (models != 1 || vocab.empty())
            return std::nullopt;
        // The views point into the padded copy: turn them into offsets of the definition.
        const auto rebase = [&](std::string_view& v) {
            if (!v.empty())
                v = definition.substr(static_cast<std::size_t>(v.data() - text.data()), v.size());
        };
        // Has to happen inside this block, because the views point into `text`, which is destroyed
        // at its end. The copy has the same bytes as the definition, so the offsets carry over.
        rebase(vocab);
        rebase(merges);
    }
    SplitDefinition out;
    // Without a type, the presence of a merges field decides, even if its list is empty.
    const bool bpe = has_type ? type == "BPE" : !merges.empty();
    if (bpe) {
        if (merges.empty() ||
            !read_value(vocab, [&](od::document& d) { return read_bpe_vocab(d, out.tables); }) ||
            !read_value(merges, [&](od::document& d) { return read_bpe_merges(d, out.tables); }))
            return std::nullopt;
    } else if (has_type && type == "Unigram") {
        if (!merges.empty() ||
            !read_value(vocab, [&](od::document& d) { return read_unigram_vocab(d, out.tables); }))
            return std::nullopt;
    } else {
        return std::nullopt;
    }

    // The rest, with the tables emptied in place.
    auto offset = [&](std::string_view v) { return static_cast<std::size_t>(v.data() - definition.data()); };
    // Each placeholder is of the same JSON kind as the table it replaces, so the shape of the
    // definition is kept.
    std::vector<std::pair<std::string_view, const char*>> cuts = {{vocab, bpe ? "{}" : "[]"}};
    if (!merges.empty())
        cuts.emplace_back(merges, "[]");
    // The loop below copies forward, so the cuts must be in text order, whichever field the
    // definition writes first.
    if (cuts.size() == 2 && offset(cuts[1].first) < offset(cuts[0].first))
        std::swap(cuts[0], cuts[1]);
    std::size_t at = 0;
    // The 4 covers two placeholders of two characters each.
    out.rest.reserve(definition.size() - vocab.size() - merges.size() + 4);
    // For {"model":{"vocab":{"a":0},"merges":[]}} the cuts start at 18 and 35. Copied are the text
    // before 18, "{}", the text from 25 up to 35, "[]", and after the loop the tail from 37.
    for (const auto& [cut, empty] : cuts) {
        out.rest.append(definition.substr(at, offset(cut) - at));
        out.rest.append(empty);
        at = offset(cut) + cut.size();
    }
    out.rest.append(definition.substr(at));
    return out;
}

}  // namespace utils::detail
