/*
 * Assigns each file of a request to the directory whose text is closest to it by cosine similarity
 * of their embeddings. The directory texts are built once, then every file is embedded and
 * compared with the directories one after the other. Vectors come from the given source, cache
 * first, so a directory embedded for the first file can be reused for the next ones. Embedding
 * failures are logged and count as no match instead of failing the request, so there is one answer
 * per file, in request order.
 */
#include "server/file_categorize.hpp"

#include <cmath>

#include "common/async.hpp"
#include "common/log.hpp"
#include "utils/tokens.hpp"

namespace server {

namespace {

constexpr std::string_view kTarget = "server::routers::file::categorize";

// Holds either the vector or the reason it could not be made; the cached flag only selects the log
// message.
struct Embedded {
    tl::expected<std::vector<float>, std::string> vector;
    bool cached = false;
};

// The cached vector of a text, or a fresh one that is then cached.
boost::asio::awaitable<Embedded> embedding_of(std::string text, EmbeddingSource source) {
    std::optional<std::vector<float>> hit = co_await source.lookup(text);
    if (hit) {
        co_return Embedded{std::move(*hit), true};
    }
    auto fresh = co_await source.embed(text);
    if (fresh) {
        // Only successful vectors are stored, so a failed text is tried again the next time it is
        // needed. The text is moved here because this is its last use; the calls above still had
        // to leave it intact.
        co_await source.store(std::move(text), *fresh);
    }
    co_return Embedded{std::move(fresh), false};
}

}  // namespace

DirectoryTexts build_directory_texts(const std::vector<DirectoryInfo>& directories) {
    DirectoryTexts out;
    std::size_t position = 0;
    for (const DirectoryInfo& directory : directories) {
        // A directory "dogs" with one file "x.txt" holding "woof" becomes "Directory: dogs", a
        // line break, then "File: x.txt - woof". A directory without files keeps just its name
        // line.
        std::string text = "Directory: " + directory.name;
        for (const FileInfo& file : directory.files) {
            text += "\nFile: ";
            text += file.name;
            text += " - ";
            text += file.content;
        }
        // The embedding model refuses longer inputs, which would leave a large folder unscored.
        out.texts.push_back(
            utils::truncate_to_tokens(text, kDirectoryTextTokens, utils::TokenizerKind::BgeM3));
        // The two lists run in parallel: the entry at i in positions is the index in the request
        // of the directory whose text is at i.
        out.positions.push_back(position++);
    }
    return out;
}

// The loop is bounded by the length of a alone, so b must be at least as long;
// calculate_cosine_similarity checks that the lengths are equal before calling.
CosineSums cosine_sums(std::span<const float> a, std::span<const float> b) {
    CosineSums sums;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sums.dot += a[i] * b[i];
        sums.norm_a += a[i] * a[i];
        sums.norm_b += b[i] * b[i];
    }
    return sums;
}

float sum_of_squares(std::span<const float> a) {
    float sum = 0.0F;
    for (float x : a) {
        sum += x * x;
    }
    return sum;
}

float cosine_from_sums(const CosineSums& sums) {
    // Both norms must be above zero, otherwise this divides by zero. For (3, 4) and (4, 3) the
    // sums are 24, 25 and 25, which gives 24 / (5 * 5) = 0.96.
    const float r = sums.dot / (std::sqrt(sums.norm_a) * std::sqrt(sums.norm_b));
    // Rounding can push the quotient slightly past 1 or -1, so it is clamped. A NaN fails both
    // comparisons and is returned as it is.
    if (r < -1.0F) {
        return -1.0F;
    }
    if (r > 1.0F) {
        return 1.0F;
    }
    return r;
}

float calculate_cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) {
        common::log::error(kTarget,
                           "[calculate_cosine_similarity] Invalid vector dimensions: vec1={}, vec2={}",
                           a.size(), b.size());
        return 0.0F;
    }
    const CosineSums sums = cosine_sums(a, b);
    // A zero vector has no direction, and dividing by its norm would give NaN; 0 makes it count as
    // unrelated instead.
    if (sums.norm_a == 0.0F || sums.norm_b == 0.0F) {
        common::log::warn(kTarget, "[calculate_cosine_similarity] Zero magnitude vector detected");
        return 0.0F;
    }
    return cosine_from_sums(sums);
}

CategorizeFileResponse build_categorization_result(std::string file_name, std::size_t index, double score,
                                                   const std::vector<DirectoryInfo>& directories,
                                                   float threshold) {
    // Without directories there is nothing at position 0 to name, whatever the threshold.
    if (static_cast<double>(threshold) > score || index >= directories.size()) {
        return CategorizeFileResponse{std::move(file_name), DirectoryCategorization{"other", -1, score}};
    }
    return CategorizeFileResponse{
        std::move(file_name),
        DirectoryCategorization{directories[index].name, static_cast<std::int64_t>(index), score}};
}

boost::asio::awaitable<std::vector<CategorizeFileResponse>> categorize_files(CategorizeFileRequest request,
                                                                             float threshold,
                                                                             EmbeddingSource source) {
    common::log::info(kTarget, "[categorize_file] Processing categorization request");
    common::log::debug(kTarget, "[categorize_file] Request details: {} files to categorize",
                       request.files.size());
    std::vector<CategorizeFileResponse> answers;
    answers.reserve(request.files.size());
    // The directory texts do not depend on the file: tokenized once for the whole request, on the blocking
    // pool since tokenizing is CPU work.
    auto texts = [directories = request.directories] { return build_directory_texts(directories); };
    const DirectoryTexts directories = co_await common::blocking(std::move(texts));
    for (const FileInfo& file : request.files) {
        common::log::debug(kTarget, "[categorize_file] Processing file: {}", file.name);
        const std::string query = file.name + ": " + file.content;
        std::size_t best_index = 0;
        // Starting at 0 means that a directory with a similarity of 0 or less is never picked as a
        // match. If nothing scores, index 0 and score 0 remain, and a threshold of 0 or less then
        // names the first directory.
        float best_score = 0.0F;
        const Embedded query_embedding = co_await embedding_of(query, source);
        const auto& query_vector = query_embedding.vector;
        // Without a query vector there is nothing to compare, so the directories are not embedded
        // at all and the file goes on with score 0.
        if (!query_vector) {
            common::log::error(kTarget, "[categorize_file] Failed to generate query embedding: {}",
                               query_vector.error());
        } else {
            if (query_embedding.cached) {
                common::log::debug(kTarget, "[categorize_file] Using cached embedding for query");
            } else {
                common::log::debug(kTarget, "[categorize_file] Generated and cached new embedding for query");
            }
            for (std::size_t i = 0; i < directories.texts.size(); ++i) {
                const std::size_t p = directories.positions[i];
                // This runs again for every file and relies on the cache to avoid repeated model
                // calls. With two files and two directories, four texts are embedded instead of
                // six, as long as the cache keeps them.
                const Embedded embedded = co_await embedding_of(directories.texts[i], source);
                const auto& vector = embedded.vector;
                if (!vector) {
                    common::log::error(
                        kTarget,
                        "[categorize_file] Failed to generate document embedding for directory "
                        "index {}: {}",
                        p, vector.error());
                    // One failed directory is left out of the comparison; the others are still
                    // scored.
                    continue;
                }
                if (embedded.cached) {
                    common::log::debug(kTarget,
                                       "[categorize_file] Using cached embedding for directory index {}", p);
                } else {
                    common::log::debug(
                        kTarget,
                        "[categorize_file] Generated and cached new embedding for directory index {}", p);
                }
                const float s = calculate_cosine_similarity(*query_vector, *vector);
                common::log::debug(kTarget, "[categorize_file] Similarity for directory {}: {}", p, s);
                // The strict comparison keeps the earlier directory on a tie: scores of 0.4, 0.8
                // and 0.8 pick index 1. A NaN score never compares greater, so it cannot win.
                if (s > best_score) {
                    best_index = p;
                    best_score = s;
                    common::log::debug(kTarget,
                                       "[categorize_file] New best match: directory {} with score {}", p, s);
                }
            }
            common::log::info(kTarget, "[categorize_file] Best directory match: {} with similarity score {}",
                              best_index, best_score);
        }
        answers.push_back(build_categorization_result(file.name, best_index, static_cast<double>(best_score),
                                                      request.directories, threshold));
    }
    co_return answers;
}

}  // namespace server
