/*
 * Computes the vectors that stand for a folder and finds the folder whose vectors are closest to a
 * file's. A profile is built from the embeddings of the folder's children, looked up in the entry
 * map by path key: k-means comes first, density clustering takes over when there are too few
 * distinct vectors, and a plain mean is the last resort. For matching, candidates are taken from
 * stored profiles or entries and packed into an index that computes sixteen dot products at a
 * time. Other functions pick the recorded failure that explains why a folder has no profile yet.
 */
#include "profile_sync/profiles.hpp"

#include <algorithm>
#include <compare>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "hdbscan/hdbscan.hpp"
#include "profile_sync/keys.hpp"
#include "server/file_categorize.hpp"

namespace profile_sync {

namespace {

constexpr std::string_view kEntryTarget = "profile_sync::entry";
constexpr std::string_view kSyncTarget = "profile_sync::sync";
constexpr std::size_t kMaxCentres = 3;
constexpr int kMaxIterations = 10240;
// An absolute amount, compared with the fall in the summed squared distance from one round of
// k-means to the next.
constexpr double kStopImprovement = 0.0005;
// The fallback of a folder entry without an embedding of its own.
constexpr std::size_t kZeroVectorLength = 1024;

std::string text_of(const std::filesystem::path& path) {
    return common::fs::path_text(path);
}

// One engine per thread, seeded once, so concurrent profile computations need no lock. The seed is
// random, so the centres of the same folder can differ between runs.
std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

// The length most of the vectors have, the first such on a tie; the others are left out with a WARN line.
// A fixed length would leave vectors of any other model without a profile.
std::vector<Vector> of_common_length(std::vector<Vector> vectors, const DirEntry& dir) {
    if (vectors.empty()) {
        return vectors;
    }
    std::map<std::size_t, std::size_t> counts;
    for (const auto& v : vectors) {
        ++counts[v.size()];
    }
    std::size_t best_length = vectors.front().size();
    std::size_t best_count = 0;
    for (const auto& v : vectors) {
        // The strict comparison, made in input order, settles ties: for lengths 64, 128, 128, 64
        // both counts are 2, and 64 stays because it was met first.
        if (counts[v.size()] > best_count) {
            best_count = counts[v.size()];
            best_length = v.size();
        }
    }
    std::vector<Vector> kept;
    kept.reserve(best_count);
    for (auto& v : vectors) {
        if (v.size() == best_length) {
            kept.push_back(std::move(v));
        } else {
            common::log::warn(kEntryTarget, "Skipping child embedding of length {} for {}", v.size(),
                              text_of(dir.path));
        }
    }
    return kept;
}

// The opening every method shares: the profile when it is settled here, else nothing to settle.
struct Opening {
    // Settled with an empty profile means that the folder has none, which differs from not
    // settled, where the method has to go on.
    bool settled = false;
    std::optional<std::vector<Vector>> profile;
};

// Settles the cases that need no clustering: a file has no profile, and a folder without file or
// directory children has its own embedding as its single vector, or none. An unsettled result
// guarantees that the child list exists, so the callers read it without a check.
Opening open_method(const DirEntry& dir) {
    common::log::info(kEntryTarget, "Computing embedding for: {}", text_of(dir.path));
    if (dir.type == EntryType::File) {
        common::log::debug(kEntryTarget, "Skipping embedding computation for file");
        return {true, std::nullopt};
    }
    std::size_t counted = 0;
    if (dir.children) {
        for (const auto& [path, type] : *dir.children) {
            // Separators are not counted, so a folder that lists nothing else is treated as empty.
            counted += type == EntryType::File || type == EntryType::Directory ? 1 : 0;
        }
    }
    if (counted == 0) {
        common::log::debug(kEntryTarget, "Processing empty directory");
        if (!dir.embedding) {
            return {true, std::nullopt};
        }
        return {true, std::vector<Vector>{*dir.embedding}};
    }
    return {};
}

// Averages the children's embeddings value by value into a single vector. It falls back to the
// folder's own embedding when no child has one, and gives no profile when that is missing too.
std::optional<std::vector<Vector>> compute_mean(const DirEntry& dir, const EntryMap& entries) {
    if (auto opening = open_method(dir); opening.settled) {
        return opening.profile;
    }
    std::vector<Vector> found;
    for (const auto& [path, type] : *dir.children) {
        auto it = entries.find(path_key(path));
        if (it == entries.end()) {
            common::log::warn(kEntryTarget, "Entry not found in cache: {}", text_of(path));
            continue;
        }
        if (type == EntryType::Separator || !it->second.embedding) {
            continue;
        }
        found.push_back(*it->second.embedding);
    }
    // Leaves vectors of one length, which the sum below relies on: it is sized by the first vector
    // and indexed by the length of each.
    found = of_common_length(std::move(found), dir);
    if (found.empty()) {
        if (dir.embedding) {
            return std::vector<Vector>{*dir.embedding};
        }
        return std::nullopt;
    }
    Vector sum(found.front().size(), 0.0F);
    for (const auto& v : found) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            sum[i] += v[i];
        }
    }
    const auto count = static_cast<float>(found.size());
    for (float& x : sum) {
        x /= count;
    }
    return std::vector<Vector>{std::move(sum)};
}

// Gives one centroid for each cluster found by density under the cosine metric. An empty result
// means that labelling or centring failed, and the caller then takes the mean.
std::optional<std::vector<Vector>> cluster_centers(const std::vector<Vector>& embeddings) {
    // A cluster needs two members under the settings below, so a lone vector is returned as its
    // own centre.
    if (embeddings.size() == 1) {
        return embeddings;
    }
    const auto params = hdbscan::ClusterParamsBuilder{}
                            .min_cluster_size(2)
                            .max_cluster_size(embeddings.size())
                            .min_samples(2)
                            .root_selectable(true)
                            .metric(hdbscan::MetricKind::Cosine)
                            .neighbour_search(hdbscan::NeighbourSearch::KdIndex)
                            .build();
    hdbscan::DensityClusterer clusterer(embeddings, params);
    auto labels = clusterer.assign_labels();
    if (!labels) {
        return std::nullopt;
    }
    auto centres = clusterer.compute_centers(hdbscan::CenterKind::Centroid, *labels);
    if (!centres) {
        return std::nullopt;
    }
    return std::move(*centres);
}

// Reached when k-means has fewer than two distinct vectors. It collects the embeddings afresh, so
// duplicates that k-means dropped count again here as density.
std::optional<std::vector<Vector>> compute_kdtree(const DirEntry& dir, const EntryMap& entries) {
    if (auto opening = open_method(dir); opening.settled) {
        return opening.profile;
    }
    auto embeddings = of_common_length(collect_child_embeddings(dir, entries), dir);
    if (auto centres = cluster_centers(embeddings)) {
        return centres;
    }
    return compute_mean(dir, entries);
}

// Reads dim values from both sides without a check, so the rows must share one length. The square
// root is left out because comparing distances does not need it.
float squared_distance(const float* a, const float* b, std::size_t dim) {
    float sum = 0.0F;
    for (std::size_t i = 0; i < dim; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

// Lloyd's k-means with k-means++ seeding over n rows of `dim` values; the k centres, centre 0 first.
std::vector<Vector> kmeans(const std::vector<Vector>& rows, std::size_t k) {
    // Needs at least one row, rows of one length and k of at least 1. The caller passes two or
    // more distinct rows and a k no larger than their number.
    const std::size_t n = rows.size();
    const std::size_t dim = rows.front().size();
    auto& random = generator();

    std::vector<Vector> centres;
    centres.push_back(rows[std::uniform_int_distribution<std::size_t>(0, n - 1)(random)]);
    // Infinity makes the first pass take the distance to centre 0 as it is.
    std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
    while (centres.size() < k) {
        double total = 0.0;
        for (std::size_t r = 0; r < n; ++r) {
            // Holds each row's distance to its closest centre so far, so a pass has to compare
            // with the newest centre alone.
            nearest[r] =
                std::min<double>(nearest[r], squared_distance(rows[r].data(), centres.back().data(), dim));
            total += nearest[r];
        }
        std::size_t pick = 0;
        if (total > 0.0) {
            // Picks a row with a chance in proportion to its squared distance. With nearest {0, 1,
            // 3} the total is 4; a target of 2.5 passes row 0, drops to 1.5 after row 1 and lands
            // on row 2. The bound on pick keeps rounding from running past the last row.
            double target = std::uniform_real_distribution<double>(0.0, total)(random);
            while (pick + 1 < n && target >= nearest[pick]) {
                target -= nearest[pick];
                ++pick;
            }
        } else {
            // A total of zero means that the rows all coincide with chosen centres, so there are
            // no weights to draw by.
            pick = std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        }
        centres.push_back(rows[pick]);
    }

    std::vector<std::size_t> label(n, 0);
    std::vector<float> distance(n, 0.0F);
    // Labels each row with its nearest centre. The tasks share the centres for reading and write
    // to separate rows of label and distance, so no lock is needed.
    auto assign = [&] {
        const std::size_t slices =
            std::max<std::size_t>(1, std::min<std::size_t>(n, std::thread::hardware_concurrency()));
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(1, n / slices)),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t r = range.begin(); r != range.end(); ++r) {
                                  float best = std::numeric_limits<float>::infinity();
                                  std::size_t best_c = 0;
                                  for (std::size_t c = 0; c < k; ++c) {
                                      const float d =
                                          squared_distance(rows[r].data(), centres[c].data(), dim);
                                      // On equal distances the lower centre index wins, which
                                      // makes the labels independent of how the rows are split
                                      // among threads.
                                      if (d < best) {
                                          best = d;
                                          best_c = c;
                                      }
                                  }
                                  label[r] = best_c;
                                  distance[r] = best;
                              }
                          });
    };

    // Starting at infinity lets the first round pass the improvement test whenever its sum is
    // finite.
    double previous = std::numeric_limits<double>::infinity();
    for (int iteration = 1; iteration <= kMaxIterations; ++iteration) {
        assign();
        double distsum = 0.0;
        for (float d : distance) {
            distsum += d;
        }
        std::vector<std::size_t> members(k, 0);
        for (std::size_t r = 0; r < n; ++r) {
            ++members[label[r]];
        }
        // A centre left without rows takes the row farthest from its centre among clusters of two or more.
        for (std::size_t c = 0; c < k; ++c) {
            if (members[c] != 0) {
                continue;
            }
            std::size_t far = n;
            for (std::size_t r = 0; r < n; ++r) {
                // Taking from a cluster of two or more keeps the donor from becoming empty in
                // turn. The value n stands for no row found yet.
                if (members[label[r]] >= 2 && (far == n || distance[r] > distance[far])) {
                    far = r;
                }
            }
            // Cannot happen while k is no larger than n: if one cluster is empty, the n rows share
            // at most k - 1 others, so one of those has two or more.
            if (far == n) {
                break;
            }
            --members[label[far]];
            label[far] = c;
            members[c] = 1;
            // The moved row becomes its own centre at distance 0. Its old distance leaves the sum,
            // and clearing it keeps the row from being chosen for its former distance again.
            distsum -= distance[far];
            distance[far] = 0.0F;
        }
        for (std::size_t c = 0; c < k; ++c) {
            // Guards the division by the member count; the centre keeps its old position.
            if (members[c] == 0) {
                continue;
            }
            Vector sum(dim, 0.0F);
            for (std::size_t r = 0; r < n; ++r) {
                if (label[r] == c) {
                    for (std::size_t i = 0; i < dim; ++i) {
                        sum[i] += rows[r][i];
                    }
                }
            }
            for (float& x : sum) {
                x /= static_cast<float>(members[c]);
            }
            centres[c] = std::move(sum);
        }
        // Written as a negation so that a NaN difference ends the loop as well. A fall from 2.0 to
        // 1.9996 is 0.0004 and stops it; the centres have already been updated from this round's
        // labels.
        if (!(previous - distsum > kStopImprovement)) {
            break;
        }
        previous = distsum;
    }
    assign();
    return centres;
}

// Clusters the distinct child embeddings into at most three centres. Duplicates are removed first,
// so that many copies of one document do not pull a centre towards it or take up several seeds.
std::optional<std::vector<Vector>> compute_kmeans(const DirEntry& dir, const EntryMap& entries) {
    if (auto opening = open_method(dir); opening.settled) {
        return opening.profile;
    }
    auto embeddings = of_common_length(collect_child_embeddings(dir, entries), dir);
    // The IEEE total order gives NaN a place, so the sort is well defined for any values.
    auto order = [](const Vector& a, const Vector& b) {
        return std::lexicographical_compare_three_way(
                   a.begin(), a.end(), b.begin(), b.end(),
                   [](float x, float y) { return std::strong_order(x, y); }) < 0;
    };
    // Uses the same total order as the sort, so equal vectors are neighbours when unique looks for
    // them. Unlike ==, it matches identical NaN values and tells 0.0 from -0.0.
    auto same = [](const Vector& a, const Vector& b) {
        return std::lexicographical_compare_three_way(
                   a.begin(), a.end(), b.begin(), b.end(),
                   [](float x, float y) { return std::strong_order(x, y); }) == 0;
    };
    std::sort(embeddings.begin(), embeddings.end(), order);
    embeddings.erase(std::unique(embeddings.begin(), embeddings.end(), same), embeddings.end());
    // Covers no vector, one vector and any number of copies of one vector.
    if (embeddings.size() < 2) {
        common::log::info(kEntryTarget,
                          "Not enough unique embeddings for kmeans clustering, fallback to kdtree for {}",
                          text_of(dir.path));
        return compute_kdtree(dir, entries);
    }
    // Two distinct vectors give k = 2, and three or more give k = 3.
    auto centres = kmeans(embeddings, std::min(embeddings.size(), kMaxCentres));
    if (centres.empty()) {
        common::log::info(kEntryTarget, "fallback to kdtree cluster for {}", text_of(dir.path));
        return compute_kdtree(dir, entries);
    }
    return centres;
}

// ---- scoring ----

constexpr std::size_t kLanes = 16;
using Lanes8 = float __attribute__((vector_size(32)));

// Sixteen dot products side by side, each summed in index order exactly as the plain loop sums it.
__attribute__((target_clones("avx2", "default"))) void block_dots(const float* file, const float* block,
                                                                  std::size_t length, float* out) {
    // Two registers of eight floats hold the running sums of lanes 0 to 7 and 8 to 15.
    Lanes8 low = {0, 0, 0, 0, 0, 0, 0, 0};
    Lanes8 high = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < length; ++i) {
        Lanes8 f = {file[i], file[i], file[i], file[i], file[i], file[i], file[i], file[i]};
        Lanes8 a;
        Lanes8 b;
        // memcpy loads the values without requiring the block to be aligned for a vector type. Row
        // i of a block holds value i of sixteen stored vectors.
        __builtin_memcpy(&a, block + i * kLanes, sizeof a);
        __builtin_memcpy(&b, block + i * kLanes + 8, sizeof b);
        // A lane never mixes with its neighbours. For a file {2, 3} and a stored vector {1, 4} in
        // lane 0, the sum goes 2, then 14, and ends in out[0].
        low = low + f * a;
        high = high + f * b;
    }
    __builtin_memcpy(out, &low, sizeof low);
    __builtin_memcpy(out + 8, &high, sizeof high);
}

// Below this many values a file is scored on the calling thread.
constexpr std::size_t kParallelValues = std::size_t{1} << 20;

}  // namespace

// Copies the embeddings in the order of the child list. Children that have no entry or no
// embedding yet are left out silently, so the result can be shorter than the list or empty.
std::vector<Vector> collect_child_embeddings(const DirEntry& dir, const EntryMap& entries) {
    std::vector<Vector> out;
    if (!dir.children) {
        return out;
    }
    for (const auto& [path, type] : *dir.children) {
        if (type == EntryType::Separator) {
            continue;
        }
        auto it = entries.find(path_key(path));
        if (it != entries.end() && it->second.embedding) {
            out.push_back(*it->second.embedding);
        }
    }
    return out;
}

std::optional<std::vector<Vector>> compute_dir_profile(const DirEntry& dir, const EntryMap& entries) {
    return compute_kmeans(dir, entries);
}

namespace {

// The record of an entry held without an embedding; one without a record failed in an earlier run.
EmbeddingFailure recorded_failure(const std::string& key, const FailureMap& failures) {
    auto it = failures.find(key);
    return it != failures.end() ? it->second : EmbeddingFailure{"no embedding could be computed", 0};
}

}  // namespace

// Tells why a folder cannot be given a profile, or nothing when a vector is available. One
// embedded child is enough to end the search; otherwise the latest failure among the children held
// in the map is returned. The folder's own embedding and record count only when no child is held.
std::optional<EmbeddingFailure> unprepared_reason(const DirEntry& dir, const EntryMap& entries,
                                                  const FailureMap& failures) {
    std::optional<EmbeddingFailure> latest;
    auto note = [&](const std::string& key) {
        EmbeddingFailure failure = recorded_failure(key, failures);
        // The highest sequence number wins, and on equal numbers the one noted first stays.
        if (!latest || failure.seq > latest->seq) {
            latest = std::move(failure);
        }
    };
    bool held = false;
    if (dir.children) {
        for (const auto& [path, type] : *dir.children) {
            if (type == EntryType::Separator) {
                continue;
            }
            const std::string key = path_key(path);
            auto child = entries.find(key);
            // A child that is not in the map says nothing about a failure, so it does not count as
            // held.
            if (child == entries.end()) {
                continue;
            }
            if (child->second.embedding) {
                return std::nullopt;
            }
            held = true;
            note(key);
        }
    }
    if (held) {
        return latest;
    }
    if (dir.embedding) {
        return std::nullopt;
    }
    note(path_key(dir.path));
    return latest;
}

bool EmbeddingFailure::given_up() const {
    return attempts >= kEmbeddingAttempts;
}

// A key without a failure record can still be embedded; one with a record can until its attempts
// reach the limit.
bool can_still_be_embedded(const std::string& key, const FailureMap& failures) {
    auto it = failures.find(key);
    return it == failures.end() || !it->second.given_up();
}

// Gives the latest failure among children that have an entry but no embedding and have not been
// given up. An embedded sibling does not end this search, unlike in unprepared_reason, so a folder
// that already has a usable profile can still have a waiting child.
std::optional<EmbeddingFailure> waiting_child(const DirEntry& dir, const EntryMap& entries,
                                              const FailureMap& failures) {
    std::optional<EmbeddingFailure> latest;
    if (!dir.children) {
        return latest;
    }
    for (const auto& [path, type] : *dir.children) {
        if (type == EntryType::Separator) {
            continue;
        }
        const std::string key = path_key(path);
        auto child = entries.find(key);
        if (child == entries.end() || child->second.embedding || !can_still_be_embedded(key, failures)) {
            continue;
        }
        EmbeddingFailure failure = recorded_failure(key, failures);
        if (!latest || failure.seq > latest->seq) {
            latest = std::move(failure);
        }
    }
    return latest;
}

// Vectors that cannot be compared, because they differ in length, are empty or have zero
// magnitude, give 0 and a log line. The zero check also keeps a zero norm out of the final
// formula.
float cosine_similarity(std::span<const float> vec1, std::span<const float> vec2) {
    if (vec1.size() != vec2.size() || vec1.empty()) {
        common::log::error(kSyncTarget, "Invalid vector dimensions: vec1={}, vec2={}", vec1.size(),
                           vec2.size());
        return 0.0F;
    }
    const auto sums = server::cosine_sums(vec1, vec2);
    if (sums.norm_a == 0.0F || sums.norm_b == 0.0F) {
        common::log::warn(kSyncTarget, "Zero magnitude vector detected");
        return 0.0F;
    }
    return server::cosine_from_sums(sums);
}

// Collects what each folder is compared by: the stored profile if there is one, else the folder
// entry's own embedding. A folder known to neither map is dropped, so the result can be shorter
// than the input.
std::vector<DirectoryCandidate> directory_candidates(const std::vector<std::filesystem::path>& dirs,
                                                     const ProfileMap& profiles, const EntryMap& entries) {
    std::vector<DirectoryCandidate> out;
    for (const auto& dir : dirs) {
        std::string key = path_key(dir);
        if (auto p = profiles.find(key); p != profiles.end()) {
            out.push_back({p->second.dir, p->second.vectors});
        } else if (auto e = entries.find(key); e != entries.end()) {
            // An entry without an embedding still becomes a candidate, with a zero vector that
            // scores 0 against a file of any length. The key is moved away here, after both
            // lookups have used it.
            out.push_back({std::move(key), {e->second.embedding.value_or(Vector(kZeroVectorLength, 0.0F))}});
        }
    }
    return out;
}

// Lays the vectors out in groups of one length, interleaved sixteen at a time for block_dots. The
// first pass gives out slots and lanes, the group sizes are then known and the storage is
// allocated, and the second pass copies the values. Slots follow the order of candidates and their
// vectors, which best_directory_match relies on.
MatchIndex::MatchIndex(std::vector<DirectoryCandidate> candidates) : candidates_(std::move(candidates)) {
    std::map<std::size_t, std::size_t> group_of_length;
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
        for (const auto& v : candidates_[c].vectors) {
            // The squared norm is computed once here, so scoring a file needs just the dot
            // products. An empty vector keeps a slot without a group, so that the numbering stays
            // in step.
            Slot slot{c, v.size(), server::sum_of_squares(v), std::string::npos, 0};
            if (!v.empty()) {
                auto [it, added] = group_of_length.try_emplace(v.size(), groups_.size());
                if (added) {
                    groups_.push_back(Group{v.size(), 0, {}, {}});
                }
                Group& group = groups_[it->second];
                slot.group = it->second;
                slot.lane = group.lanes++;
                group.slots.push_back(slots_.size());
            }
            slots_.push_back(slot);
        }
    }
    for (Group& group : groups_) {
        // Rounds up to whole blocks: 17 vectors need (17 + 15) / 16 = 2. The unused lanes of the
        // last block stay zero.
        const std::size_t blocks = (group.lanes + kLanes - 1) / kLanes;
        group.data.assign(blocks * group.length * kLanes, 0.0F);
    }
    std::size_t s = 0;
    for (const auto& candidate : candidates_) {
        for (const auto& v : candidate.vectors) {
            // The counter moves on before the check for a missing group; otherwise the vectors
            // after an empty one would be copied by the wrong slot.
            const Slot& slot = slots_[s++];
            if (slot.group == std::string::npos) {
                continue;
            }
            Group& group = groups_[slot.group];
            const std::size_t block = slot.lane / kLanes;
            const std::size_t lane = slot.lane % kLanes;
            // Points to the vector's first value, and the next ones follow at steps of 16. For
            // lane number 18 and length 64 this is block 1, lane 2, so the offset is 1 * 64 * 16 +
            // 2 = 1026.
            float* base = group.data.data() + block * group.length * kLanes + lane;
            for (std::size_t i = 0; i < v.size(); ++i) {
                base[i * kLanes] = v[i];
            }
        }
    }
}

// Returns one cosine per slot, in slot order. Dot products are computed by group, possibly in
// parallel; the checks, log lines and final scores follow in a single pass. A slot that cannot be
// compared keeps its 0.
std::vector<float> MatchIndex::scores(std::span<const float> file) const {
    std::vector<float> out(slots_.size(), 0.0F);
    std::vector<float> dots(slots_.size(), 0.0F);
    for (const Group& group : groups_) {
        if (group.length != file.size()) {
            continue;
        }
        const std::size_t blocks = (group.lanes + kLanes - 1) / kLanes;
        auto run = [&](std::size_t from, std::size_t to) {
            float lanes[kLanes];
            for (std::size_t b = from; b < to; ++b) {
                block_dots(file.data(), group.data.data() + b * group.length * kLanes, group.length, lanes);
                // The second condition skips the padding of the last block: with 17 vectors, block
                // 1 yields lane 0 alone. Each lane belongs to a different slot, so parallel runs
                // write to separate elements of dots.
                for (std::size_t l = 0; l < kLanes && b * kLanes + l < group.lanes; ++l) {
                    dots[group.slots[b * kLanes + l]] = lanes[l];
                }
            }
        };
        // At length 64 a block holds 1024 values, so the limit of 1048576 is reached at 1024
        // blocks, or 16384 vectors.
        if (blocks * group.length * kLanes < kParallelValues) {
            run(0, blocks);
        } else {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks),
                              [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
        }
    }
    const float file_norm = server::sum_of_squares(file);
    for (std::size_t s = 0; s < slots_.size(); ++s) {
        const Slot& slot = slots_[s];
        if (slot.length != file.size() || file.empty()) {
            common::log::error(kSyncTarget, "Invalid vector dimensions: vec1={}, vec2={}", file.size(),
                               slot.length);
            continue;
        }
        if (file_norm == 0.0F || slot.norm == 0.0F) {
            common::log::warn(kSyncTarget, "Zero magnitude vector detected");
            continue;
        }
        // Uses the sum of squares for both norms, the same form in which cosine_similarity gets
        // them.
        out[s] = server::cosine_from_sums({dots[s], file_norm, slot.norm});
    }
    return out;
}

// A folder scores as its best single vector, not as an average. A score must exceed the best so
// far, so the earlier candidate wins a tie, and the name stays at its default when no score
// exceeds the initial one.
Match best_directory_match(std::span<const float> file, const MatchIndex& index) {
    const std::vector<float> scores = index.scores(file);
    const bool debug = common::log::enabled(common::log::Level::debug, kSyncTarget);
    Match best;
    // Points into the index, which outlives the loop, so that the name is copied once at the end
    // and not at each improvement.
    const std::string* best_name = nullptr;
    std::size_t s = 0;
    for (const auto& candidate : index.candidates()) {
        // s runs on across candidates without being reset, matching the order in which the index
        // numbered its slots.
        for (std::size_t v = 0; v < candidate.vectors.size(); ++v, ++s) {
            if (debug) {
                common::log::debug(kSyncTarget, "Comparing to {} with similarity {}", candidate.name,
                                   scores[s]);
            }
            if (scores[s] > best.score) {
                best.score = scores[s];
                best_name = &candidate.name;
            }
        }
    }
    if (best_name) {
        best.name = *best_name;
    }
    return best;
}

// Copies the candidates and builds an index for this one call. To match many files against the
// same folders, build the index once and use the other overload.
Match best_directory_match(std::span<const float> file, const std::vector<DirectoryCandidate>& candidates) {
    return best_directory_match(file, MatchIndex(candidates));
}

}  // namespace profile_sync
