#include "parallel_steps.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "hdbscan/distance.hpp"
#include "kd_lanes.hpp"
#include "team.hpp"

namespace hdbscan {

namespace {

// Work units (coordinate pairs) a thread needs for its share of brute-force rows to be worth starting it.
constexpr std::size_t kShareWork = std::size_t{1} << 16;
// What one pair costs in those units: its coordinates in the lanes, a fixed share for the metrics that
// evaluate the scalar function lane by lane.
std::size_t pair_cost(MetricKind metric, std::size_t dim) {
    return lanes::metric_in_lanes(metric) ? dim + 8 : 256;
}

void pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

ClusteringError no_neighbours() {
    return ClusteringError::invalid_input("Failed to find neighbours");
}

float query_norm(MetricKind metric, Coords p) {
    return metric == MetricKind::Cosine ? lanes::root_sum_of_squares(p.data(), p.size()) : 0.0f;
}

// Removes point `id` from its share, moving the share's last point into its slot.
void remove_point(lanes::PrimShare& share, std::vector<std::size_t>& slot_of, std::size_t id) {
    const std::size_t slot = slot_of[id];
    const std::size_t last = share.points.count - 1;
    if (slot != last) {
        lanes::move_slot(share.points, last, slot);
        share.core[slot] = share.core[last];
        share.best[slot] = share.best[last];
        share.ids[slot] = share.ids[last];
        slot_of[static_cast<std::size_t>(share.ids[slot])] = slot;
    }
    share.best[last] = std::numeric_limits<float>::quiet_NaN();
    share.ids[last] = std::numeric_limits<std::int32_t>::max();
    --share.points.count;
}

}  // namespace

const lanes::Kernels* kernels_for(Points points, MetricKind metric, const Execution& how) {
    // Ids travel in 32-bit lanes.
    if (metric == MetricKind::Precalculated || points.empty() ||
        points.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return nullptr;
    }
    return lanes::select_kernels(how.kernel);
}

namespace {

// The open points of a Prim run, split into chunks (point p in chunk p mod C) that the members of a team
// claim step by step: a member that the system keeps waiting holds up no more than the chunk it has claimed.
class PrimChunks {
  public:
    PrimChunks(Points points, std::span<const float> core, MetricKind metric, const lanes::Kernels& kernels,
               std::size_t chunks)
        : points_(points),
          core_(core),
          metric_(metric),
          kernels_(kernels),
          chunks_(chunks),
          slot_of_(points.size()) {
        const std::size_t n = points.size();
        std::vector<const float*> rows;
        for (std::size_t c = 0; c < chunks; ++c) {
            rows.clear();
            for (std::size_t p = c; p < n; p += chunks) {
                slot_of_[p] = rows.size();
                rows.push_back(points[p].data());
            }
            lanes::PrimShare& share = chunks_[c].share;
            lanes::pack(share.points, kernels.width, points[0].size(), rows);
            const std::size_t slots = share.points.blocks() * kernels.width;
            share.core.assign(slots, 0.0f);
            share.best.assign(slots, std::numeric_limits<float>::quiet_NaN());
            share.ids.assign(slots, std::numeric_limits<std::int32_t>::max());
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const std::size_t p = c + k * chunks;
                share.core[k] = core[p];
                share.best[k] = std::numeric_limits<float>::infinity();
                share.ids[k] = static_cast<std::int32_t>(p);
            }
        }
    }

    std::size_t size() const { return chunks_.size(); }

    // Step `step` of chunk c with `current` just added to the tree: the chunk's proposal.
    void process(std::size_t c, std::size_t current) {
        lanes::PrimShare& share = chunks_[c].share;
        if (current % chunks_.size() == c) {
            remove_point(share, slot_of_, current);
        }
        const Coords q = points_[current];
        chunks_[c].proposal =
            kernels_.prim_step(metric_, q.data(), query_norm(metric_, q), core_[current], share);
    }

    // Claims chunk c for `step` if no member has: chunk c is free for step s while its count is s.
    bool claim(std::size_t c, std::size_t step) {
        std::size_t expected = step;
        return chunks_[c].claimed.load(std::memory_order_relaxed) == step &&
               chunks_[c].claimed.compare_exchange_strong(expected, step + 1, std::memory_order_acq_rel);
    }

    lanes::Candidate least() const {
        lanes::Candidate best;
        for (const auto& chunk : chunks_) {
            if (chunk.proposal.better_than(best)) {
                best = chunk.proposal;
            }
        }
        return best;
    }

  private:
    struct alignas(64) Chunk {
        std::atomic<std::size_t> claimed{0};
        lanes::Candidate proposal;
        lanes::PrimShare share;
    };

    Points points_;
    std::span<const float> core_;
    MetricKind metric_;
    const lanes::Kernels& kernels_;
    std::vector<Chunk> chunks_;
    std::vector<std::size_t> slot_of_;
};

// Step and current point in one word, so a member reads both at once; all ones ends the run.
constexpr std::uint64_t kFinished = ~std::uint64_t{0};
std::uint64_t announce(std::size_t step, std::size_t current) {
    return (static_cast<std::uint64_t>(step + 1) << 32) | current;
}

void spin_until(const std::function<bool()>& ready) {
    for (int spin = 0; !ready(); ++spin) {
        if (spin < 2000) {
            pause();
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace

std::vector<MstEdge> spanning_tree_in_lanes(Points points, std::span<const float> core, MetricKind metric,
                                            const lanes::Kernels& kernels, const Execution& how) {
    const std::size_t n = points.size();
    std::vector<MstEdge> edges;
    if (n < 2) {
        return edges;
    }
    edges.reserve(n - 1);
    const std::size_t cost = pair_cost(metric, points[0].size());
    const std::size_t chunk_work = std::max<std::size_t>(how.min_share_work, 1);
    const std::size_t threads =
        std::clamp<std::size_t>(n * cost / chunk_work, 1, resolve_threads(how.threads));
    ThreadTeam team(threads);
    // A few chunks per member, so that the others share out the work of one that is kept waiting.
    PrimChunks chunks(points, core, metric, kernels,
                      std::clamp<std::size_t>(n * cost / chunk_work, 1, 4 * team.size()));
    const std::size_t members = team.size();
    std::atomic<std::uint64_t> announced{0};
    std::atomic<std::size_t> finished{0};

    // Claims and processes the chunks of a step, the member's own ones (c = member mod members) first.
    auto work = [&](std::size_t member, std::size_t step, std::size_t current) {
        for (std::size_t round = 0; round < members; ++round) {
            for (std::size_t c = (member + round) % members; c < chunks.size(); c += members) {
                if (chunks.claim(c, step)) {
                    chunks.process(c, current);
                    finished.fetch_add(1, std::memory_order_release);
                }
            }
        }
    };

    team.run([&](std::size_t member) {
        if (member != 0) {
            std::uint64_t seen = 0;
            for (;;) {
                for (int spin = 0; announced.load(std::memory_order_acquire) == seen; ++spin) {
                    if (spin < 2000) {
                        pause();
                    } else {
                        announced.wait(seen, std::memory_order_acquire);
                    }
                }
                seen = announced.load(std::memory_order_acquire);
                if (seen == kFinished) {
                    return;
                }
                work(member, static_cast<std::size_t>(seen >> 32) - 1,
                     static_cast<std::size_t>(seen & 0xffffffffu));
            }
        }
        bool alone = members == 1;
        std::size_t current = 0;
        for (std::size_t step = 0; step + 1 < n; ++step) {
            const std::size_t open = n - 1 - step;
            if (!alone && open * cost < 2 * chunk_work) {
                // Too little left to share: the others stop.
                alone = true;
                announced.store(kFinished, std::memory_order_release);
                announced.notify_all();
            }
            if (alone) {
                for (std::size_t c = 0; c < chunks.size(); ++c) {
                    chunks.process(c, current);
                }
            } else {
                finished.store(0, std::memory_order_relaxed);
                announced.store(announce(step, current), std::memory_order_release);
                announced.notify_all();
                work(0, step, current);
                spin_until([&] { return finished.load(std::memory_order_acquire) == chunks.size(); });
            }
            const lanes::Candidate next = chunks.least();
            edges.push_back({current, static_cast<std::size_t>(next.id), next.value});
            current = static_cast<std::size_t>(next.id);
        }
        if (!alone) {
            announced.store(kFinished, std::memory_order_release);
            announced.notify_all();
        }
    });
    return edges;
}

std::vector<MstEdge> spanning_tree_from_stored(const DistanceMatrix& stored, std::span<const float> core) {
    const std::size_t n = stored.size();
    std::vector<MstEdge> edges;
    if (n < 2) {
        return edges;
    }
    edges.reserve(n - 1);
    const std::size_t slots = stored.stride();
    std::vector<float> padded_core(slots, 0.0f);
    std::copy(core.begin(), core.end(), padded_core.begin());
    // A NaN best value keeps a point out of every step: the tree's points and the padding.
    std::vector<float> best(slots, std::numeric_limits<float>::quiet_NaN());
    std::fill_n(best.begin(), n, std::numeric_limits<float>::infinity());
    std::size_t current = 0;
    for (std::size_t step = 0; step + 1 < n; ++step) {
        best[current] = std::numeric_limits<float>::quiet_NaN();
        const lanes::Candidate next = stored.kernels().prim_row(stored.row(current), core[current],
                                                                padded_core.data(), best.data(), slots);
        edges.push_back({current, static_cast<std::size_t>(next.id), next.value});
        current = static_cast<std::size_t>(next.id);
    }
    return edges;
}

tl::expected<std::vector<float>, ClusteringError> core_distances_kd_tree_in_lanes(
    Points points, std::size_t min_samples, MetricKind metric, const lanes::Kernels& kernels,
    std::size_t threads, const DistanceMatrix* stored) {
    KdTree index(points.front().size(), 16);
    for (std::size_t i = 0; i < points.size(); ++i) {
        (void)index.add(points[i], i);  // validated input: nothing fails
    }
    const KdLaneSearch search(index, metric, kernels, stored);
    const std::size_t count = std::max<std::size_t>(min_samples, 1);
    std::vector<float> core(points.size());
    std::atomic<bool> failed{false};
    ThreadTeam team(std::min(threads, points.size()));
    // Neighbouring points search much the same nodes: their queries run one after the other.
    const auto order = search.payloads_in_leaf_order();
    // Batches of neighbouring queries, one to a lane.
    const std::size_t batch = kernels.width;
    team.run_chunks(points.size(), batch, [&](std::size_t begin, std::size_t end) {
        KdLaneSearch::Scratch scratch;
        if (search.batches_boxes()) {
            std::vector<const float*> queries;
            for (std::size_t k = begin; k < end; ++k) {
                queries.push_back(points[order[k]].data());
            }
            search.begin_batch(queries, scratch);
        }
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = order[k];
            const auto found = search.batches_boxes()
                                   ? search.nearest_in_batch(points[i], k - begin, count, scratch, i)
                                   : search.nearest(points[i], count, scratch, i);
            if (found.empty()) {
                failed = true;
                return;
            }
            core[i] = found.back().first;
        }
    });
    if (failed) {
        return tl::unexpected(no_neighbours());
    }
    return core;
}

tl::expected<std::vector<float>, ClusteringError> core_distances_brute_force_in_lanes(
    Points points, std::size_t min_samples, MetricKind metric, const lanes::Kernels& kernels,
    std::size_t threads, const DistanceMatrix* stored) {
    const std::size_t n = points.size();
    std::vector<const float*> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i] = points[i].data();
    }
    lanes::PackedPoints all;
    lanes::pack(all, kernels.width, points[0].size(), rows);
    std::vector<float> core(n);
    std::atomic<bool> failed{false};
    ThreadTeam team(std::clamp<std::size_t>(n * n * pair_cost(metric, all.dim) / kShareWork, 1, threads));
    team.run_chunks(n, 8, [&](std::size_t begin, std::size_t end) {
        std::vector<float> row(all.blocks() * all.width);
        std::vector<float> kept;
        for (std::size_t i = begin; i < end; ++i) {
            if (stored != nullptr) {
                std::copy_n(stored->row(i), n, row.begin());
            } else {
                kernels.distances(metric, points[i].data(), all.norms[i], all, row.data());
            }
            // As from the matrix: NaN distances are left out, and the sort is stable.
            kept.clear();
            std::copy_if(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(kept),
                         [](float d) { return !std::isnan(d); });
            if (kept.empty()) {
                failed = true;
                return;
            }
            std::stable_sort(kept.begin(), kept.end());
            core[i] = kept[std::clamp<std::size_t>(min_samples, 1, kept.size()) - 1];
        }
    });
    if (failed) {
        return tl::unexpected(no_neighbours());
    }
    return core;
}

}  // namespace hdbscan
