// Every pairwise distance of a run, in lane tiles, for the steps that read each distance more than once.
#pragma once

#include <cstdlib>
#include <memory>

#include "hdbscan/steps.hpp"
#include "lanes/lanes.hpp"

namespace hdbscan {

class DistanceMatrix {
  public:
    // Distances of `points` (a metric in lanes) with point i as the first operand of row i. Each tile of
    // pairs is computed once and stored with its mirror, since every such metric gives d(a, b) and d(b, a)
    // bit for bit alike.
    DistanceMatrix(Points points, MetricKind metric, const lanes::Kernels& kernels, std::size_t threads);

    // False when the memory for the values could not be had.
    bool complete() const { return values_ != nullptr; }
    bool serves(Points points, MetricKind metric) const {
        return points.data() == points_.data() && points.size() == points_.size() && metric == metric_;
    }
    std::size_t size() const { return points_.size(); }
    // Row length: the point count rounded up to whole lane blocks; the slots past the last point hold
    // values of no use.
    std::size_t stride() const { return stride_; }
    const float* row(std::size_t i) const { return values_.get() + i * stride_; }
    const lanes::Kernels& kernels() const { return kernels_; }

  private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };

    Points points_;
    MetricKind metric_;
    const lanes::Kernels& kernels_;
    std::size_t stride_;
    std::unique_ptr<float[], Free> values_;
};

}  // namespace hdbscan
