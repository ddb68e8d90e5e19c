/*
 * Computes one representative point per cluster from the labels of a clustering. The entry point
 * checks labels and points, then hands them to one of three helpers: a coordinate-wise mean, a
 * mean of latitudes and longitudes, or the member with the smallest summed distance to its
 * cluster. The helpers rely on those checks: as many labels as points, and clusters numbered
 * 0..k-1 with k above zero and no gaps. Points labelled -1 contribute to no centre.
 */
#include <algorithm>
#include <cmath>

#include "hdbscan/distance.hpp"
#include "hdbscan/hdbscan.hpp"

namespace hdbscan {

namespace {

// Scans all points once per cluster. Since every label below k occurs, `count` is at least 1 at
// the division. The points 0, 1 and 2 in one cluster sum to 3 and give the centre 1.
std::vector<Point> centroids(Points points, std::span<const std::int32_t> labels, std::size_t k) {
    // Summed in double and rounded once: float sums of large coordinates overflow to infinity, and of
    // many rows lose the low digits.
    std::vector<Point> centres;
    std::vector<double> sum(points[0].size());
    for (std::size_t c = 0; c < k; ++c) {
        std::fill(sum.begin(), sum.end(), 0.0);
        double count = 0.0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (labels[i] != static_cast<std::int32_t>(c)) {
                continue;
            }
            for (std::size_t j = 0; j < sum.size(); ++j) {
                sum[j] += points[i][j];
            }
            count += 1.0;
        }
        Point centre(sum.size());
        for (std::size_t j = 0; j < sum.size(); ++j) {
            centre[j] = static_cast<float>(sum[j] / count);
        }
        centres.push_back(std::move(centre));
    }
    return centres;
}

// Coordinate 0 is the latitude and coordinate 1 the longitude, both in degrees. The angles are
// averaged in radians, then taken through a unit vector and back by atan2, which yields a latitude
// in -90..90 and a longitude in -180..180. (10, 20) and (20, 40) average to about (15, 30).
std::vector<Point> geo_centroids(Points points, std::span<const std::int32_t> labels, std::size_t k) {
    constexpr float kToRadians = 0.017453292f;
    constexpr float kToDegrees = 57.29578f;
    std::vector<float> lat(k, 0.0f), lon(k, 0.0f), count(k, 0.0f);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (labels[i] < 0) {
            continue;
        }
        const auto c = static_cast<std::size_t>(labels[i]);
        lat[c] += points[i][0] * kToRadians;
        lon[c] += points[i][1] * kToRadians;
        count[c] += 1.0f;
    }
    std::vector<Point> centres;
    for (std::size_t c = 0; c < k; ++c) {
        if (count[c] <= 0.0f) {
            // A placeholder keeps centre c at position c.
            centres.push_back({0.0f, 0.0f});
            continue;
        }
        const float phi = lat[c] / count[c];
        const float lambda = lon[c] / count[c];
        const float x = std::cos(phi) * std::cos(lambda);
        const float y = std::cos(phi) * std::sin(lambda);
        const float z = std::sin(phi);
        centres.push_back(
            {std::atan2(z, std::sqrt(x * x + y * y)) * kToDegrees, std::atan2(y, x) * kToDegrees});
    }
    return centres;
}

// Compares each member with all members of its cluster, so the time grows with the square of the
// cluster size. For 0, 1 and 2 on a line the costs are 3, 2 and 3, and the point 1 is chosen. The
// centre is a copy of an input point.
std::vector<Point> medoids(Points points, std::span<const std::int32_t> labels, std::size_t k, DistanceFn d) {
    std::vector<Point> centres;
    std::vector<std::size_t> members;
    for (std::size_t c = 0; c < k; ++c) {
        members.clear();
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (labels[i] == static_cast<std::int32_t>(c)) {
                members.push_back(i);
            }
        }
        auto cost_of = [&](std::size_t j) {
            float cost = 0.0f;
            for (std::size_t l : members) {
                cost += d(points[j], points[l]);
            }
            return cost;
        };
        // Strict comparison: the earliest member wins a tie, and a NaN cost never wins.
        std::size_t best = members.front();
        float best_cost = cost_of(best);
        for (std::size_t j : members) {
            const float cost = cost_of(j);
            if (cost < best_cost) {
                best = j;
                best_cost = cost;
            }
        }
        centres.push_back(points[best]);
    }
    return centres;
}

}  // namespace

tl::expected<std::vector<Point>, ClusteringError> DensityClusterer::compute_centers(
    CenterKind kind, std::span<const std::int32_t> labels) const {
    // The helpers index `labels` by point number, so a shorter list would be read past its end.
    if (labels.size() != points_.size()) {
        return tl::unexpected(ClusteringError::invalid_input(
            "The length of the labels must equal the length of the original clustering data."));
    }
    if (kind == CenterKind::GeoCentroid && params_.metric != MetricKind::Haversine) {
        return tl::unexpected(ClusteringError::invalid_input(
            "Geographical centroids can only be used with geographical coordinates."));
    }
    // Rows of a precalculated matrix are distances, not coordinates, and distance_function aborts
    // for this metric, so it must be refused before the medoid call below.
    if (params_.metric == MetricKind::Precalculated) {
        return tl::unexpected(ClusteringError::invalid_input(
            "Centroids cannot be calculated when using precalculated distances."));
    }
    // Labels must be -1 or number the clusters 0..k-1 with none missing, as assign_labels gives them.
    std::int32_t highest = -1;
    for (std::int32_t l : labels) {
        if (l < -1) {
            return tl::unexpected(ClusteringError::invalid_input("Cluster labels cannot be lower than -1."));
        }
        highest = std::max(highest, l);
    }
    // With nothing but noise `highest` stays -1 and k is 0.
    const auto k = static_cast<std::size_t>(highest + 1);
    std::vector<bool> present(k, false);
    for (std::int32_t l : labels) {
        if (l >= 0) {
            present[static_cast<std::size_t>(l)] = true;
        }
    }
    // Labels {0, 2} give k = 3 with cluster 1 absent; the medoid helper would then take the front
    // of an empty member list.
    if (std::find(present.begin(), present.end(), false) != present.end()) {
        return tl::unexpected(
            ClusteringError::invalid_input("Cluster labels must number the clusters from 0 without gaps."));
    }
    // Returned before the points are validated, so a run without clusters yields an empty list and
    // not an input error.
    if (k == 0) {
        return std::vector<Point>{};
    }
    // The points may never have been through assign_labels; the centres read every coordinate up to the
    // dimension of point 0 (two for geographical ones), so ragged or unchecked points are refused here.
    if (auto ok = validate_input(points_, params_); !ok) {
        return tl::unexpected(ok.error());
    }
    switch (kind) {
        case CenterKind::Centroid:
            return centroids(points_, labels, k);
        case CenterKind::GeoCentroid:
            return geo_centroids(points_, labels, k);
        case CenterKind::Medoid:
            break;
    }
    return medoids(points_, labels, k, distance_function(params_.metric));
}

}  // namespace hdbscan
