// hdbscan_cli: clusters the points of a CSV file (or standard input), one point per line, and prints one
// label per line, then a line "centres:" and one centre per line.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "hdbscan/hdbscan.hpp"

namespace {

constexpr const char* kUsage =
    "usage: hdbscan_cli [options] [FILE]\n"
    "  --metric NAME            chebyshev, cylindrical, euclidean (default), haversine, manhattan,\n"
    "                           precalculated, cosine\n"
    "  --min-cluster-size N     default 5\n"
    "  --max-cluster-size N     default unlimited\n"
    "  --min-samples N          default: the minimum cluster size\n"
    "  --merge-epsilon X        default 0\n"
    "  --root-selectable        allow the root (all points) as a cluster\n"
    "  --search NAME            auto (default), brute-force, kd-index\n"
    "  --centers NAME           centroid (default), geo-centroid, medoid, none\n";

// Exits with 2 for a wrong command line, which tells it apart from the 1 used for unreadable data
// and failed clustering.
[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "hdbscan_cli: " << message << "\n" << kUsage;
    std::exit(2);
}

// The whole text must be consumed, so "5x" is refused, as are an empty text and a value out of
// range for T. from_chars takes no leading space or plus sign, and no minus sign for an unsigned
// T, so "-1" cannot wrap around to a huge count.
template <typename T>
T parse_number(std::string_view flag, std::string_view text) {
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) {
        usage_error(std::string(flag) + ": not a number: " + std::string(text));
    }
    return value;
}

// The match is exact, including case. The result is a copy, so it does not depend on the map's
// lifetime.
template <typename E>
E parse_choice(std::string_view flag, std::string_view text, const std::map<std::string_view, E>& choices) {
    const auto it = choices.find(text);
    if (it == choices.end()) {
        usage_error(std::string(flag) + ": unknown value " + std::string(text));
    }
    return it->second;
}

// Blank lines yield no point but still count in line_no, so error messages match the line numbers
// an editor shows. Rows of different length are returned as they are. An empty field as in "1,,2"
// ends the program, whereas a trailing comma as in "1,2," adds no field, because getline finds
// nothing after it.
std::vector<hdbscan::Point> read_points(std::istream& in) {
    std::vector<hdbscan::Point> points;
    std::string line;
    std::size_t line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        hdbscan::Point p;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) {
            // Trimming lets "1, 2" through, since from_chars refuses leading blanks; including \r
            // covers files with CRLF line ends.
            const auto start = field.find_first_not_of(" \t\r");
            const auto end = field.find_last_not_of(" \t\r");
            // A field of blanks only has no start, and substr from npos would throw, so it becomes
            // an empty view that the test below rejects.
            const std::string_view text = start == std::string::npos
                                              ? std::string_view{}
                                              : std::string_view(field).substr(start, end - start + 1);
            float v = 0.0f;
            const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) {
                std::cerr << "hdbscan_cli: line " << line_no << ": not a number: \"" << text << "\"\n";
                std::exit(1);
            }
            p.push_back(v);
        }
        points.push_back(std::move(p));
    }
    return points;
}

}  // namespace

int main(int argc, char** argv) {
    using hdbscan::CenterKind;
    using hdbscan::MetricKind;
    using hdbscan::NeighbourSearch;
    const std::map<std::string_view, MetricKind> metrics{
        {"chebyshev", MetricKind::Chebyshev}, {"cylindrical", MetricKind::Cylindrical},
        {"euclidean", MetricKind::Euclidean}, {"haversine", MetricKind::Haversine},
        {"manhattan", MetricKind::Manhattan}, {"precalculated", MetricKind::Precalculated},
        {"cosine", MetricKind::Cosine}};
    const std::map<std::string_view, NeighbourSearch> searches{{"auto", NeighbourSearch::Auto},
                                                               {"brute-force", NeighbourSearch::BruteForce},
                                                               {"kd-index", NeighbourSearch::KdIndex}};
    // The optional makes "none" an ordinary choice of this map, held as an empty value, so
    // parse_choice needs no special case for it.
    const std::map<std::string_view, std::optional<CenterKind>> centres{
        {"centroid", CenterKind::Centroid},
        {"geo-centroid", CenterKind::GeoCentroid},
        {"medoid", CenterKind::Medoid},
        {"none", std::nullopt}};

    hdbscan::ClusterParamsBuilder builder;
    std::optional<CenterKind> centre_kind = CenterKind::Centroid;
    std::string file;
    // A repeated option overrides the earlier one. The order of different options does not matter,
    // because defaults that depend on other settings are resolved only in build.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Steps i past the value it returns, so the loop does not read it again as an option; call
        // it once per option. arg was bound before the step and still names the flag in messages.
        // The next argument is taken whatever it looks like, even when it starts with "--".
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                usage_error(std::string(arg) + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--metric") {
            // The setters work only on an rvalue, so the builder is moved into the call and the
            // returned one is put back for the next option.
            builder = std::move(builder).metric(parse_choice(arg, value(), metrics));
        } else if (arg == "--min-cluster-size") {
            builder = std::move(builder).min_cluster_size(parse_number<std::size_t>(arg, value()));
        } else if (arg == "--max-cluster-size") {
            builder = std::move(builder).max_cluster_size(parse_number<std::size_t>(arg, value()));
        } else if (arg == "--min-samples") {
            builder = std::move(builder).min_samples(parse_number<std::size_t>(arg, value()));
        } else if (arg == "--merge-epsilon") {
            builder = std::move(builder).merge_epsilon(parse_number<double>(arg, value()));
        } else if (arg == "--root-selectable") {
            builder = std::move(builder).root_selectable(true);
        } else if (arg == "--search") {
            builder = std::move(builder).neighbour_search(parse_choice(arg, value(), searches));
        } else if (arg == "--centers") {
            centre_kind = parse_choice(arg, value(), centres);
        } else if (arg.starts_with("--")) {
            // Only a double dash marks an unknown option. A single "-" falls through to the file
            // name, where it later selects standard input.
            usage_error("unknown option " + std::string(arg));
        } else if (file.empty()) {
            file = arg;
        } else {
            usage_error("more than one input file");
        }
    }

    std::vector<hdbscan::Point> points;
    if (file.empty() || file == "-") {
        points = read_points(std::cin);
    } else {
        std::ifstream in(file);
        if (!in) {
            std::cerr << "hdbscan_cli: cannot open " << file << "\n";
            return 1;
        }
        points = read_points(in);
    }

    const hdbscan::DensityClusterer clusterer(points, std::move(builder).build());
    const auto labels = clusterer.assign_labels();
    if (!labels) {
        std::cerr << "hdbscan_cli: " << labels.error() << "\n";
        return 1;
    }
    // Labels are written before centres are computed, so if that step fails the labels are already
    // on standard output, although the exit code is 1.
    for (std::int32_t l : *labels) {
        std::cout << l << "\n";
    }
    // With "none" the output ends after the labels, without the "centres:" line.
    if (!centre_kind) {
        return 0;
    }
    const auto found = clusterer.compute_centers(*centre_kind, *labels);
    if (!found) {
        std::cerr << "hdbscan_cli: " << found.error() << "\n";
        return 1;
    }
    std::cout << "centres:\n";
    for (const auto& c : *found) {
        for (std::size_t j = 0; j < c.size(); ++j) {
            // to_chars without a precision writes the shortest text that reads back as the same
            // value, at most 24 characters even for a double, so 32 suffice. It adds no
            // terminating null, hence the view with an explicit length.
            char buf[32];
            const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, c[j]);
            std::cout << (j ? "," : "") << std::string_view(buf, static_cast<std::size_t>(end - buf));
        }
        std::cout << "\n";
    }
    return 0;
}
