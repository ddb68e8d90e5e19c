// Categorisation of files into the directory whose text is closest by embedding similarity: the
// scoring used by the /file/categorize route and by the desktop program's classify step.
//
// Every embedding goes through an EmbeddingSource (a cache lookup, a cache store and the embedding
// call), so callers choose the endpoint and tests script the vectors.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "model_hub/cache.hpp"
#include "server/file_records.hpp"

namespace server {

// Directory texts are cut to this many BGE-M3 tokens, the input budget of the embedding model.
inline constexpr std::size_t kDirectoryTextTokens = model_hub::kEmbeddingInputTokens;

struct EmbeddingSource {
    std::function<boost::asio::awaitable<std::optional<std::vector<float>>>(std::string text)> lookup;
    std::function<boost::asio::awaitable<void>(std::string text, std::vector<float> vector)> store;
    // The vector, or the embedding error's display text.
    std::function<boost::asio::awaitable<tl::expected<std::vector<float>, std::string>>(std::string text)>
        embed;
};

struct DirectoryTexts {
    std::vector<std::string> texts;
    std::vector<std::size_t> positions;
};

// "Directory: NAME" then "\nFile: NAME - CONTENT" per file, cut to kDirectoryTextTokens.
DirectoryTexts build_directory_texts(const std::vector<DirectoryInfo>& directories);

// The three sums of a cosine similarity, each in single precision and in index order, so that every
// caller's scores repeat bit for bit. Callers log their own rejections.
struct CosineSums {
    float dot = 0.0F;
    float norm_a = 0.0F;
    float norm_b = 0.0F;
};
CosineSums cosine_sums(std::span<const float> a, std::span<const float> b);
// The sum of squares alone: the same bits as `norm_a` of cosine_sums.
float sum_of_squares(std::span<const float> a);
// dot / (sqrt(norm_a) * sqrt(norm_b)) clamped to [-1, 1] (NaN stays NaN); both norms must be non-zero.
float cosine_from_sums(const CosineSums& sums);

// Cosine similarity in single precision, sums taken in index order, clamped to [-1, 1]; 0 for vectors
// of different or zero length and for a zero-magnitude vector.
float calculate_cosine_similarity(std::span<const float> a, std::span<const float> b);

// The directory at `index`, or "other" with -1 when the threshold is above the score or there is no
// such directory.
CategorizeFileResponse build_categorization_result(std::string file_name, std::size_t index, double score,
                                                   const std::vector<DirectoryInfo>& directories,
                                                   float threshold);

// One answer per file, in request order. Failed embeddings only change the answer of their file.
boost::asio::awaitable<std::vector<CategorizeFileResponse>> categorize_files(CategorizeFileRequest request,
                                                                             float threshold,
                                                                             EmbeddingSource source);

}  // namespace server
