// The large tables of a model (vocabulary, merges), read with a fast JSON reader ahead of the rest of a
// definition, which the general reader then parses with those tables left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils::detail {

struct ModelTables {
    // A BPE model: the vocabulary in file order (ids as written) and the merges as pairs.
    std::vector<std::pair<std::string, std::uint64_t>> bpe_vocab;
    std::vector<std::pair<std::string, std::string>> bpe_merges;
    // A Unigram model: the pieces with their scores.
    std::vector<std::pair<std::string, double>> unigram_vocab;
};

struct SplitDefinition {
    std::string rest;  // the definition with "model.vocab" and "model.merges" emptied
    ModelTables tables;
};

// None when the definition is not one the fast reader takes as it is (not valid JSON, an unknown model, an
// entry of an unexpected shape): the general reader then reads it all and reports what is wrong.
std::optional<SplitDefinition> split_definition(std::string_view definition);

}  // namespace utils::detail
