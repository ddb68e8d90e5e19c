/*
 * Gathers the settings of a run through a chain of setters, checks the data against them and puts
 * the resulting errors into words. Each setter stores one value, and build fills what was left
 * unset. validate_input then takes the finished parameters together with the points. It applies
 * the checks common to all metrics first, because the helpers for single metrics index and compare
 * coordinates without guarding against empty, ragged or non-finite rows. Bad data comes back as an
 * error value at the first broken rule, while a count that is too small is raised with a printed
 * warning.
 */
#include <cmath>
#include <cstdio>
#include <string>

#include "hdbscan/hdbscan.hpp"

namespace hdbscan {

// An empty input has one fixed text, so its message field is not consulted; the other kinds carry
// the text their creator put together, such as the index of the offending point.
std::string ClusteringError::to_string() const {
    switch (kind) {
        case Kind::EmptyInput:
            return "Empty input";
        case Kind::InvalidInput:
        case Kind::NonFiniteInput:
            break;
    }
    return message;
}

std::ostream& operator<<(std::ostream& os, const ClusteringError& e) {
    return os << e.to_string();
}

namespace {

// Clamps from below instead of failing, so the setters that use it cannot report an error: a
// min_cluster_size of 1 prints the warning and is stored as 2.
std::size_t at_least(const char* name, std::size_t value, std::size_t minimum) {
    if (value >= minimum) {
        return value;
    }
    std::printf("HDBSCAN_WARNING: %s (%zu) cannot be lower than %zu. Set to %zu.\n", name, value, minimum,
                minimum);
    std::fflush(stdout);
    return minimum;
}

}  // namespace

// The && qualifier makes every setter consume the builder and hand it back by move. Calls
// therefore chain on a temporary, while a named builder needs std::move and must be assigned the
// result to stay usable.
ClusterParamsBuilder ClusterParamsBuilder::min_cluster_size(std::size_t value) && {
    min_cluster_size_ = at_least("min_cluster_size", value, 2);
    return std::move(*this);
}
ClusterParamsBuilder ClusterParamsBuilder::max_cluster_size(std::size_t value) && {
    max_cluster_size_ = at_least("max_cluster_size", value, 2);
    return std::move(*this);
}
ClusterParamsBuilder ClusterParamsBuilder::min_samples(std::size_t value) && {
    min_samples_ = at_least("min_samples", value, 1);
    return std::move(*this);
}
ClusterParamsBuilder ClusterParamsBuilder::merge_epsilon(double value) && {
    merge_epsilon_ = value;
    return std::move(*this);
}
ClusterParamsBuilder ClusterParamsBuilder::root_selectable(bool value) && {
    root_selectable_ = value;
    return std::move(*this);
}
ClusterParamsBuilder ClusterParamsBuilder::metric(MetricKind value) && {
    metric_ = value;
    return std::move(*this);
}
ClusterParamsBuilder ClusterParamsBuilder::neighbour_search(NeighbourSearch value) && {
    neighbour_search_ = value;
    return std::move(*this);
}

// Zero is stored as given, without a lower bound, because resolve_threads reads it as a request
// for the hardware concurrency.
ClusterParamsBuilder ClusterParamsBuilder::threads(std::size_t value) && {
    threads_ = value;
    return std::move(*this);
}
ClusterParamsBuilder ClusterParamsBuilder::kernel(DistanceKernel value) && {
    kernel_ = value;
    return std::move(*this);
}

// An unset optional keeps the value ClusterParams was constructed with, so the defaults are not
// repeated here.
ClusterParams ClusterParamsBuilder::build() && {
    ClusterParams p;
    p.min_cluster_size = min_cluster_size_.value_or(p.min_cluster_size);
    p.max_cluster_size = max_cluster_size_.value_or(p.max_cluster_size);
    // Falls back to the minimum cluster size just settled, not to a default of its own, so this
    // line must stay below the one that sets it. With min_cluster_size(8) and no min_samples, both
    // become 8.
    p.min_samples = min_samples_.value_or(p.min_cluster_size);
    p.merge_epsilon = merge_epsilon_.value_or(p.merge_epsilon);
    p.root_selectable = root_selectable_.value_or(p.root_selectable);
    p.metric = metric_.value_or(p.metric);
    p.neighbour_search = neighbour_search_.value_or(p.neighbour_search);
    p.threads = threads_.value_or(p.threads);
    p.kernel = kernel_.value_or(p.kernel);
    return p;
}

namespace {

// Needs at least one point, rows of equal length and finite values: only the first row's length is
// tested before p[2] is read, and a NaN would pass every range test because its comparisons are
// false.
[[nodiscard]] tl::expected<void, ClusteringError> check_cylindrical(Points points) {
    if (points[0].size() != 3) {
        return tl::unexpected(ClusteringError::invalid_input(
            "Cylindrical coordinates should have three dimensions (ρ, φ, z), not " +
            std::to_string(points[0].size())));
    }
    // The float nearest to 2π lies slightly above it, so a full turn rounded to float still passes
    // the inclusive bound.
    constexpr float kTwoPi = 6.2831855f;
    for (const Point& p : points) {
        if (p[0] < 0.0f || p[0] > 1.0f) {
            return tl::unexpected(ClusteringError::invalid_input(
                "Dimension 1 of cylindrical coordinates should be a percent in range 0 to 1"));
        }
        if (p[1] < 0.0f || p[1] > kTwoPi) {
            return tl::unexpected(ClusteringError::invalid_input(
                "Dimension 2 of cylindrical coordinates should be a radian in range 0 to 2π"));
        }
        if (p[2] < 0.0f || p[2] > 1.0f) {
            return tl::unexpected(ClusteringError::invalid_input(
                "Dimension 3 of cylindrical coordinates should be a percent in range 0 to 1"));
        }
    }
    return {};
}

[[nodiscard]] tl::expected<void, ClusteringError> check_geographical(Points points) {
    if (points[0].size() != 2) {
        return tl::unexpected(ClusteringError::invalid_input(
            "Geographical coordinates should have two dimensions (lat, lon), not " +
            std::to_string(points[0].size())));
    }
    for (const Point& p : points) {
        // Both limits are inclusive, so the poles at -90 and 90 pass, as do longitudes of exactly
        // -180 and 180 below.
        if (std::fabs(p[0]) > 90.0f) {
            return tl::unexpected(
                ClusteringError::invalid_input("Dimension 1 of geographical coordinates used in with "
                                               "Haversine distance should be a latitude "
                                               "in range -90 to 90"));
        }
        if (std::fabs(p[1]) > 180.0f) {
            return tl::unexpected(
                ClusteringError::invalid_input("Dimension 2 of geographical coordinates used in with "
                                               "Haversine distance should be a longitude "
                                               "in range -180 to 180"));
        }
    }
    return {};
}

[[nodiscard]] tl::expected<void, ClusteringError> check_precalculated(Points rows) {
    const std::size_t n = rows.size();
    const auto fail = [] {
        return tl::unexpected(
            ClusteringError::invalid_input("Pre-calculated distances must be a symmetrical distance matrix"));
    };
    // The matrix must be proven square before the loops below read rows[j][i]. Equal row lengths
    // are not enough: three rows of two values would be indexed past their end.
    for (const Point& row : rows) {
        if (row.size() != n) {
            return fail();
        }
    }
    // An absolute tolerance that does not grow with the distances. Neighbouring floats between 1
    // and 2 differ by just this much and pass as equal; from 2 upwards the spacing is at least
    // twice as wide, so mirrored entries there have to match exactly.
    constexpr float kEpsilon = 1.1920929e-7f;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (std::fabs(rows[i][j] - rows[j][i]) > kEpsilon) {
                return fail();
            }
        }
    }
    return {};
}

}  // namespace

// The empty test has to come first, since the dimension all rows are measured against is read from
// points[0].
tl::expected<void, ClusteringError> validate_input(Points points, const ClusterParams& params) {
    if (points.empty()) {
        return tl::unexpected(ClusteringError::empty_input());
    }
    const std::size_t dim = points[0].size();
    // Values are tested before the row's length, so a row that breaks both rules is reported as
    // non-finite. The index in the message counts from 0.
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (float c : points[i]) {
            if (!std::isfinite(c)) {
                return tl::unexpected(ClusteringError::non_finite_input(
                    std::to_string(i) + "th vector contains non-finite element(s)"));
            }
        }
        if (points[i].size() != dim) {
            return tl::unexpected(ClusteringError::invalid_input(
                "Oth data point has " + std::to_string(dim) + " dimensions, but " + std::to_string(i) +
                "th has " + std::to_string(points[i].size())));
        }
    }
    // Distances are undefined between points without coordinates.
    if (dim == 0) {
        return tl::unexpected(ClusteringError::invalid_input("Data points must have at least one dimension"));
    }
    // Finite values matter to the matrix check too: the difference of two equal infinities is NaN,
    // which is not greater than the tolerance and would count as symmetrical. The metrics that
    // just break out accept any finite coordinates of equal dimension.
    switch (params.metric) {
        case MetricKind::Cylindrical:
            return check_cylindrical(points);
        case MetricKind::Haversine:
            return check_geographical(points);
        case MetricKind::Precalculated:
            return check_precalculated(points);
        case MetricKind::Chebyshev:
        case MetricKind::Euclidean:
        case MetricKind::Manhattan:
        case MetricKind::Cosine:
            break;
    }
    return {};
}

}  // namespace hdbscan
