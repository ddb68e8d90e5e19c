// Semantic versions and version requirements.
//
// A version is MAJOR.MINOR.PATCH with an optional pre-release ("-rc.1") and build metadata ("+b5"). A
// requirement is a comma-separated list of comparators, each an operator (=, >, >=, <, <=, ~, ^, or none,
// which means ^) and a version whose minor and patch may be left out or written as a wildcard (*, x, X);
// "*" alone is the empty requirement, which every release version satisfies. A version with a pre-release
// satisfies a requirement only when one of its comparators names the same MAJOR.MINOR.PATCH with a
// pre-release of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vastrel {

// Dot-separated identifiers of a pre-release or build part, compared as semantic versioning orders them:
// numeric identifiers by value and below alphanumeric ones, alphanumeric ones in ASCII order, a shorter list
// below a longer one that it begins.
struct Identifiers {
    std::string text;  // empty when absent

    bool empty() const { return text.empty(); }
    friend bool operator==(const Identifiers&, const Identifiers&) = default;
};
int compare_identifiers(const Identifiers& a, const Identifiers& b);
// The same for pre-releases, where an absent one ranks above every present one.
int compare_identifiers_pre(const Identifiers& a, const Identifiers& b);

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    Identifiers pre;
    Identifiers build;

    // Strict: three numeric parts without leading zeros, optional "-pre" and "+build".
    [[nodiscard]] static tl::expected<Version, std::string> parse(std::string_view text);
    std::string to_string() const;
    friend bool operator==(const Version&, const Version&) = default;
};
// Major, minor, patch, then pre-release (none ranks above any), then build metadata.
int compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) {
    return compare(a, b) < 0;
}
inline bool operator>(const Version& a, const Version& b) {
    return compare(a, b) > 0;
}
std::ostream& operator<<(std::ostream& os, const Version& v);

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

struct Comparator {
    Op op = Op::Caret;
    std::uint64_t major = 0;
    std::optional<std::uint64_t> minor;
    std::optional<std::uint64_t> patch;
    Identifiers pre;

    bool matches(const Version& v) const;
    std::string to_string() const;
    friend bool operator==(const Comparator&, const Comparator&) = default;
};

struct VersionReq {
    std::vector<Comparator> comparators;

    [[nodiscard]] static tl::expected<VersionReq, std::string> parse(std::string_view text);
    bool matches(const Version& v) const;
    // Comparators joined by ", ", or "*" when there is none.
    std::string to_string() const;
    // One comparator "=" naming major, minor and patch (its pre-release plays no part).
    bool is_exact() const;
    friend bool operator==(const VersionReq&, const VersionReq&) = default;
};
std::ostream& operator<<(std::ostream& os, const VersionReq& r);

}  // namespace vastrel
