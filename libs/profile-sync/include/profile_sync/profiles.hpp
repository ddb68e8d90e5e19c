// Folder profiles (at most three k-means centres of the children's embeddings, with density clustering,
// the mean and the folder's own embedding as fallbacks), the cosine similarity and the best-folder match.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "profile_sync/codec.hpp"
#include "profile_sync/records.hpp"

namespace profile_sync {

// The children's embeddings as the entry map holds them, in children order; separators, children missing
// from the map and children without an embedding add nothing.
std::vector<Vector> collect_child_embeddings(const DirEntry& dir, const EntryMap& entries);

// The profile of a folder entry: nothing for a file; the own embedding for a folder without file or folder
// children; else up to three k-means centres of the distinct child embeddings, density-cluster centres
// when fewer than two are distinct, then their mean, then the own embedding. Vectors take the length most
// children have. CPU work: run it on the blocking pool. Logs under "profile_sync::entry".
std::optional<std::vector<Vector>> compute_dir_profile(const DirEntry& dir, const EntryMap& entries);

// Why the latest embedding of an entry failed. `seq` numbers the failures of one cache in the order they
// came, so that a caller can tell those that came after a point it noted.
struct EmbeddingFailure {
    std::string reason;
    std::uint64_t seq = 0;
    // Failures of this entry in a row, and those among them that came after some other embedding had
    // succeeded since its previous one: while the endpoint is down nothing succeeds, so an outage costs an
    // entry one of these at most. At kEmbeddingAttempts it is no longer retried in the background.
    unsigned in_a_row = 1;
    unsigned attempts = 1;
    std::uint64_t successes = 0;  // the cache's success count at this failure
    // When the retry is due (set by the one who retries) and whether it waits in the queue.
    std::optional<std::chrono::steady_clock::time_point> due = std::nullopt;
    bool queued = false;
    // The endpoint refused the document itself (a 4xx other than 408 and 429, or an answer that is no
    // vector): every such failure counts, and asking again while the file stays the same is pointless.
    bool permanent = false;
    // The time and size of the file the failed try read (files only): a file changed since gets new tries.
    std::optional<TimePoint> modified = std::nullopt;
    std::optional<std::uint64_t> size = std::nullopt;

    bool given_up() const;
    // Given up after refusals, for the file as it was then.
    bool refused_for_good() const { return permanent && given_up(); }
};
using FailureMap = std::map<std::string, EmbeddingFailure>;

// Own failures after which an entry is no longer retried until a scan or a classification meets it again.
inline constexpr unsigned kEmbeddingAttempts = 3;

// Whether the entry under `key`, held without an embedding, may still get one by a retry: it failed
// fewer than kEmbeddingAttempts times on its own, or it has no record (as after a restart, or a vector of
// zeros read from an older state file), so that its next scan embeds it.
bool can_still_be_embedded(const std::string& key, const FailureMap& failures);

// The latest failure among the folder's children that the map holds without an embedding and that can
// still get one; nothing when none waits. A folder with such a child is not ready: its profile would lack
// that child. A child without a record gives seq 0 and a general reason.
std::optional<EmbeddingFailure> waiting_child(const DirEntry& dir, const EntryMap& entries,
                                              const FailureMap& failures);

// Why a folder cannot have a profile yet, or nothing when it can: every child the map holds failed its
// embedding, or it holds none and the folder's own embedding failed. The failure is the latest among
// them (from `failures` by path key; seq 0 and a general reason for one without a record, such as a
// vector of zeros read from an older state file).
std::optional<EmbeddingFailure> unprepared_reason(const DirEntry& dir, const EntryMap& entries,
                                                  const FailureMap& failures);

// Single precision, sums in index order, clamped to [-1, 1]; 0 for different or empty lengths (ERROR) and
// for a zero vector (WARN). Logs under "profile_sync::sync".
float cosine_similarity(std::span<const float> vec1, std::span<const float> vec2);

struct DirectoryCandidate {
    std::string name;
    std::vector<Vector> vectors;
};

// Per folder in order: its profile, else its entry's embedding (1024 zeros without one), else nothing.
std::vector<DirectoryCandidate> directory_candidates(const std::vector<std::filesystem::path>& dirs,
                                                     const ProfileMap& profiles, const EntryMap& entries);

struct Match {
    std::string name;
    float score = 0.0F;
};

// The candidate vectors laid out for scoring many files: the sums of squares computed once and the vectors
// interleaved in groups, so that several pairs are summed side by side, each in its own index order. Scores
// equal cosine_similarity bit for bit.
class MatchIndex {
  public:
    explicit MatchIndex(std::vector<DirectoryCandidate> candidates);
    const std::vector<DirectoryCandidate>& candidates() const { return candidates_; }
    std::size_t vector_count() const { return slots_.size(); }

    // One score per candidate vector, in candidate order, with cosine_similarity's log lines.
    std::vector<float> scores(std::span<const float> file) const;

  private:
    struct Slot {
        std::size_t candidate;
        std::size_t length;
        float norm;
        std::size_t group;  // index into groups_, or npos for an empty vector
        std::size_t lane;   // position inside the group's interleaved blocks
    };
    struct Group {
        std::size_t length;
        std::size_t lanes;        // vectors in the group
        std::vector<float> data;  // blocks of kLanes vectors: data[(block * length + i) * kLanes + lane]
        std::vector<std::size_t> slots;
    };
    std::vector<DirectoryCandidate> candidates_;
    std::vector<Slot> slots_;
    std::vector<Group> groups_;
};

// The first strictly best (folder, score) over every vector of every candidate, from ("", 0.0); one DEBUG
// line "Comparing to {} with similarity {}" per comparison.
Match best_directory_match(std::span<const float> file, const MatchIndex& index);
Match best_directory_match(std::span<const float> file, const std::vector<DirectoryCandidate>& candidates);

}  // namespace profile_sync
