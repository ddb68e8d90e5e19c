// Clustering of arbitrary points: the first three bytes choose the metric, the centres and the minimum
// cluster size; the rest is CSV text, one point per line.
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "hdbscan/hdbscan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    hdbscan::ClusterParams params;
    // The remainders keep each choice in a fixed range whatever the byte: 0 to 6 here, 0 to 2 for
    // the centres.
    params.metric = static_cast<hdbscan::MetricKind>(data[0] % 7);
    const auto centres = static_cast<hdbscan::CenterKind>(data[1] % 3);
    // Gives 2 to 6; a byte of 13 gives 2 + 3 = 5.
    params.min_cluster_size = 2 + data[2] % 5;
    params.min_samples = params.min_cluster_size;
    std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
    std::vector<hdbscan::Point> points;
    // The caps of 300 points and 16 coordinates bound the work per input; cells past the sixteenth
    // are dropped.
    while (!text.empty() && points.size() < 300) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == text.npos ? std::string_view() : text.substr(nl + 1);
        hdbscan::Point point;
        while (!line.empty() && point.size() < 16) {
            const std::size_t comma = line.find(',');
            const std::string_view cell = line.substr(0, comma);
            float v = 0;
            // A cell that does not parse leaves v at 0, so "1,,x" becomes the point 1, 0, 0. A
            // trailing comma adds no coordinate.
            std::from_chars(cell.data(), cell.data() + cell.size(), v);
            point.push_back(v);
            line = comma == line.npos ? std::string_view() : line.substr(comma + 1);
        }
        if (!point.empty()) {
            points.push_back(std::move(point));
        }
    }
    // Lines may give points of different lengths, so the check comes before the clusterer is
    // built.
    if (!hdbscan::validate_input(points, params)) {
        return 0;
    }
    const hdbscan::DensityClusterer clusterer(points, params);
    auto labels = clusterer.assign_labels();
    if (labels) {
        (void)clusterer.compute_centers(centres, *labels);
    }
    return 0;
}
