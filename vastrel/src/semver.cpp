/*
 * Parses, compares and prints semantic versions, and decides whether a version satisfies a
 * requirement such as ">=1.2, <2". Version::parse and the comparator parser share the same helpers
 * for splitting text and checking numbers and identifiers, and report problems as text. A
 * requirement is a list of comparators that must all accept the version, with an extra rule that
 * keeps pre-releases out unless they are asked for. Pre-release and build identifiers are stored
 * as plain text and split at the dots only when compared.
 */
#include "vastrel/semver.hpp"

#include <algorithm>
#include <charconv>

namespace vastrel {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Gives at least one part and keeps empty ones: "1..2" yields "1", "" and "2", and an empty text
// yields one empty part. The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(sep, start);
        parts.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A version number: digits, no leading zero unless it is "0".
[[nodiscard]] tl::expected<std::uint64_t, std::string> parse_number(std::string_view s,
                                                                    std::string_view what) {
    if (!all_digits(s))
        return tl::unexpected("unexpected character in " + std::string(what) + " version number: '" +
                              std::string(s) + "'");
    if (s.size() > 1 && s[0] == '0')
        return tl::unexpected("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Only digits get this far, so the one failure left is overflow: 18446744073709551615 passes
    // and one more fails.
    if (ec != std::errc() || ptr != s.data() + s.size())
        return tl::unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
    return value;
}

// Checks the dot-separated parts but returns the text whole.
[[nodiscard]] tl::expected<Identifiers, std::string> parse_identifiers(std::string_view s, bool pre) {
    const std::string_view what = pre ? "pre-release" : "build metadata";
    if (s.empty())
        return tl::unexpected("empty identifier segment in " + std::string(what));
    for (const auto part : split(s, '.')) {
        if (part.empty())
            return tl::unexpected("empty identifier segment in " + std::string(what));
        if (!std::all_of(part.begin(), part.end(), is_ident_char))
            return tl::unexpected("unexpected character in " + std::string(what) + " identifier: '" +
                                  std::string(part) + "'");
        // Applies to pure numbers in a pre-release: "01" is refused while "0a" passes. Build
        // metadata may contain "01".
        if (pre && part.size() > 1 && part[0] == '0' && all_digits(part))
            return tl::unexpected(std::string("invalid leading zero in pre-release identifier"));
    }
    return Identifiers{std::string(s)};
}

// Splits "core-pre+build" into its three parts; pre and build are nullopt when absent.
struct Parts {
    std::string_view core;
    std::optional<std::string_view> pre;
    std::optional<std::string_view> build;
};
Parts split_parts(std::string_view text) {
    Parts parts;
    // The plus is looked for first because build metadata may hold dashes: "1.2.3+a-b" has build
    // "a-b" and no pre-release. A trailing "-" gives a present but empty part, which
    // parse_identifiers then rejects.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        parts.build = text.substr(plus + 1);
        text = text.substr(0, plus);
    }
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        parts.pre = text.substr(dash + 1);
        text = text.substr(0, dash);
    }
    parts.core = text;
    return parts;
}

bool is_wildcard(std::string_view s) {
    return s == "*" || s == "x" || s == "X";
}

[[nodiscard]] tl::expected<Comparator, std::string> parse_comparator(std::string_view text) {
    Comparator c;
    std::optional<Op> op;
    // The first match wins, so ">=" and "<=" must stand before ">" and "<".
    static constexpr std::pair<std::string_view, Op> kOps[] = {
        {">=", Op::GreaterEq}, {"<=", Op::LessEq}, {"=", Op::Exact}, {">", Op::Greater},
        {"<", Op::Less},       {"~", Op::Tilde},   {"^", Op::Caret}};
    for (const auto& [word, value] : kOps) {
        if (text.starts_with(word)) {
            op = value;
            // Spaces are allowed between operator and number, as in "> 1.2".
            text = trim(text.substr(word.size()));
            break;
        }
    }
    if (text.empty())
        return tl::unexpected(std::string("unexpected end of input while parsing major version number"));
    const auto parts = split_parts(text);
    const auto numbers = split(parts.core, '.');
    if (numbers.size() > 3)
        return tl::unexpected(std::string("unexpected character '.' after patch version number"));
    std::vector<std::optional<std::uint64_t>> values;
    bool wildcard = false;
    static constexpr std::string_view kNames[] = {"major", "minor", "patch"};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (is_wildcard(numbers[i])) {
            // A lone "*" is dealt with in VersionReq::parse, so a wildcard in first place is an
            // error here, also inside a list such as "*, 1".
            if (i == 0)
                return tl::unexpected(std::string("unexpected wildcard in major version number"));
            wildcard = true;
            values.push_back(std::nullopt);
            continue;
        }
        // After a wildcard only further wildcards may follow: "1.*.*" is fine, "1.*.3" is not.
        if (wildcard)
            return tl::unexpected(std::string("unexpected character after wildcard in version req"));
        auto n = parse_number(numbers[i], kNames[i]);
        if (!n)
            return tl::unexpected(n.error());
        values.push_back(*n);
    }
    // Always set at this point: split gives at least one part, and the loop refuses a wildcard or
    // a non-number in first place.
    c.major = *values[0];
    if (values.size() > 1)
        c.minor = values[1];
    if (values.size() > 2)
        c.patch = values[2];
    if (parts.pre) {
        // A pre-release needs all three numbers, so "1.2-beta" and "1.2.*-beta" are refused. The
        // matching functions can therefore take it that pre is empty when patch is missing.
        if (!c.patch)
            return tl::unexpected(std::string("unexpected character '-' after version number"));
        auto pre = parse_identifiers(*parts.pre, true);
        if (!pre)
            return tl::unexpected(pre.error());
        c.pre = *pre;
    }
    // Build metadata is checked for form and then dropped, as it plays no part in matching.
    if (parts.build) {
        auto build = parse_identifiers(*parts.build, false);
        if (!build)
            return tl::unexpected(build.error());
    }
    // "1.*" and "=1.*" become Wildcard. ">1.*" keeps its operator and acts like ">1", and a bare
    // "1.2" means "^1.2".
    if (wildcard && (!op || *op == Op::Exact))
        c.op = Op::Wildcard;
    else
        c.op = op.value_or(Op::Caret);
    return c;
}

// Missing numbers accept any value, but the pre-release must be equal: "=1.2" accepts 1.2.9 and
// refuses 1.2.9-a.
bool matches_exact(const Comparator& c, const Version& v) {
    return v.major == c.major && (!c.minor || v.minor == *c.minor) && (!c.patch || v.patch == *c.patch) &&
           v.pre == c.pre;
}

// Compares from the major number down and stops at the first difference. A missing number means
// the whole range counts as equal, so ">1.2" refuses 1.2.5 and accepts 1.3.0.
bool matches_greater(const Comparator& c, const Version& v) {
    if (v.major != c.major)
        return v.major > c.major;
    if (!c.minor)
        return false;
    if (v.minor != *c.minor)
        return v.minor > *c.minor;
    if (!c.patch)
        return false;
    if (v.patch != *c.patch)
        return v.patch > *c.patch;
    return compare_identifiers_pre(v.pre, c.pre) > 0;
}

// The mirror of matches_greater: "<1.2" accepts 1.1.9 and refuses 1.2.0.
bool matches_less(const Comparator& c, const Version& v) {
    if (v.major != c.major)
        return v.major < c.major;
    if (!c.minor)
        return false;
    if (v.minor != *c.minor)
        return v.minor < *c.minor;
    if (!c.patch)
        return false;
    if (v.patch != *c.patch)
        return v.patch < *c.patch;
    return compare_identifiers_pre(v.pre, c.pre) < 0;
}

// The given major and minor are fixed and only the patch may grow: "~1.2.3" accepts 1.2.9 and
// refuses 1.3.0, while "~1" accepts 1.9.0.
bool matches_tilde(const Comparator& c, const Version& v) {
    if (v.major != c.major)
        return false;
    if (c.minor && v.minor != *c.minor)
        return false;
    if (c.patch && v.patch != *c.patch)
        return v.patch > *c.patch;
    return compare_identifiers_pre(v.pre, c.pre) >= 0;
}

bool matches_caret(const Comparator& c, const Version& v) {
    if (v.major != c.major)
        return false;
    if (!c.minor)
        return true;
    if (!c.patch) {
        // Without a patch, "^1.2" accepts minor 2 and above, while "^0.2" accepts minor 2 only.
        return c.major > 0 ? v.minor >= *c.minor : v.minor == *c.minor;
    }
    if (c.major > 0) {
        if (v.minor != *c.minor)
            return v.minor > *c.minor;
        if (v.patch != *c.patch)
            return v.patch > *c.patch;
    } else if (*c.minor > 0) {
        if (v.minor != *c.minor)
            return false;
        if (v.patch != *c.patch)
            return v.patch > *c.patch;
    } else if (v.minor != *c.minor || v.patch != *c.patch) {
        return false;
    }
    // Reached when the three numbers are equal, so only the pre-release is left to decide:
    // "^1.2.3-b" refuses 1.2.3-a and accepts 1.2.3.
    return compare_identifiers_pre(v.pre, c.pre) >= 0;
}

// Ignores the pre-release. VersionReq::matches turns such versions away later, because a wildcard
// comparator never carries a pre-release of its own.
bool matches_wildcard(const Comparator& c, const Version& v) {
    return v.major == c.major && (!c.minor || v.minor == *c.minor) && (!c.patch || v.patch == *c.patch);
}

}  // namespace

// An empty pre-release ranks highest, so 1.0.0 comes after 1.0.0-rc. This is the reverse of
// compare_identifiers, where empty ranks lowest.
int compare_identifiers_pre(const Identifiers& a, const Identifiers& b) {
    if (a.empty() || b.empty())
        return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    return compare_identifiers(a, b);
}

int compare_identifiers(const Identifiers& a, const Identifiers& b) {
    const auto left = split(a.text, '.');
    const auto right = split(b.text, '.');
    // Needed because split turns an empty text into one empty part, which the loop would rank
    // above a number such as "1".
    if (a.empty() || b.empty())
        return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        const bool ln = all_digits(left[i]);
        const bool rn = all_digits(right[i]);
        if (ln && rn) {
            // Pre-release numbers have no leading zeros, so the longer one is larger: "9" comes
            // before "10". At equal length the text comparison below gives the numeric order, and
            // no conversion can overflow.
            if (left[i].size() != right[i].size())
                return left[i].size() < right[i].size() ? -1 : 1;
        } else if (ln != rn) {
            // A purely numeric part ranks below one with letters or dashes: "1" comes before "a".
            return ln ? -1 : 1;
        }
        if (const int c = left[i].compare(right[i]); c != 0)
            return c < 0 ? -1 : 1;
    }
    if (left.size() == right.size())
        return 0;
    // With equal leading parts the shorter list ranks lower: "alpha" comes before "alpha.1".
    return left.size() < right.size() ? -1 : 1;
}

// Needs exactly three numbers and trims nothing, so "1.2" and " 1.2.3" are both errors.
tl::expected<Version, std::string> Version::parse(std::string_view text) {
    if (text.empty())
        return tl::unexpected(std::string("empty string, expected a semver version"));
    const auto parts = split_parts(text);
    const auto numbers = split(parts.core, '.');
    if (numbers.size() != 3)
        return tl::unexpected(numbers.size() < 3
                                  ? std::string("unexpected end of input while parsing ") +
                                        (numbers.size() == 1 ? "minor" : "patch") + " version number"
                                  : std::string("unexpected character '.' after patch version number"));
    Version v;
    static constexpr std::string_view kNames[] = {"major", "minor", "patch"};
    // Points into v in the same order as kNames, so one loop can fill the three members.
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = parse_number(numbers[i], kNames[i]);
        if (!n)
            return tl::unexpected(n.error());
        *fields[i] = *n;
    }
    if (parts.pre) {
        auto pre = parse_identifiers(*parts.pre, true);
        if (!pre)
            return tl::unexpected(pre.error());
        v.pre = *pre;
    }
    if (parts.build) {
        auto build = parse_identifiers(*parts.build, false);
        if (!build)
            return tl::unexpected(build.error());
        v.build = *build;
    }
    return v;
}

// Gives back the text that was parsed, since leading zeros are refused on the way in.
std::string Version::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty())
        out += "-" + pre.text;
    if (!build.empty())
        out += "+" + build.text;
    return out;
}

// Build metadata breaks a remaining tie, so 1.0.0 sorts before 1.0.0+a and the two do not compare
// as equal.
int compare(const Version& a, const Version& b) {
    if (a.major != b.major)
        return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor)
        return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch)
        return a.patch < b.patch ? -1 : 1;
    if (const int c = compare_identifiers_pre(a.pre, b.pre); c != 0)
        return c;
    return compare_identifiers(a.build, b.build);
}

std::ostream& operator<<(std::ostream& os, const Version& v) {
    return os << v.to_string();
}

bool Comparator::matches(const Version& v) const {
    switch (op) {
        case Op::Exact:
            return matches_exact(*this, v);
        case Op::Greater:
            return matches_greater(*this, v);
        case Op::GreaterEq:
            // Exact adds the range that greater leaves out: ">=1.2" takes 1.2.5 through the first
            // test and 1.3.0 through the second. LessEq works the same way.
            return matches_exact(*this, v) || matches_greater(*this, v);
        case Op::Less:
            return matches_less(*this, v);
        case Op::LessEq:
            return matches_exact(*this, v) || matches_less(*this, v);
        case Op::Tilde:
            return matches_tilde(*this, v);
        case Op::Caret:
            return matches_caret(*this, v);
        case Op::Wildcard:
            return matches_wildcard(*this, v);
    }
    return false;
}

std::string Comparator::to_string() const {
    // Indexed by the numeric value of op, so the order here must follow the order of Op. The empty
    // last entry is for Wildcard, which is shown by ".*" instead.
    static constexpr std::string_view kPrefix[] = {"=", ">", ">=", "<", "<=", "~", "^", ""};
    std::string out(kPrefix[static_cast<int>(op)]);
    out += std::to_string(major);
    if (minor) {
        out += "." + std::to_string(*minor);
        if (patch)
            out += "." + std::to_string(*patch);
        else if (op == Op::Wildcard)
            out += ".*";
    } else if (op == Op::Wildcard) {
        out += ".*";
    }
    if (!pre.empty())
        out += "-" + pre.text;
    return out;
}

tl::expected<VersionReq, std::string> VersionReq::parse(std::string_view text) {
    const auto whole = trim(text);
    if (whole.empty())
        return tl::unexpected(std::string("unexpected end of input while parsing major version number"));
    VersionReq req;
    // "*" leaves the comparator list empty, which accepts each version that has no pre-release.
    if (is_wildcard(whole))
        return req;
    // An empty piece is an error, so "1.2," with its trailing comma is refused.
    for (const auto part : split(whole, ',')) {
        auto c = parse_comparator(trim(part));
        if (!c)
            return tl::unexpected(c.error());
        req.comparators.push_back(*c);
    }
    return req;
}

bool VersionReq::matches(const Version& v) const {
    for (const auto& c : comparators) {
        if (!c.matches(v))
            return false;
    }
    // A pre-release passes only if some comparator names the same three numbers and has a
    // pre-release itself. ">=1.2.3-a" accepts 1.2.3-b but refuses 1.2.4-b, although 1.2.4-b is the
    // larger version.
    if (v.pre.empty())
        return true;
    return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
        return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
    });
}

std::string VersionReq::to_string() const {
    // Parsing "*" gives the same empty list back.
    if (comparators.empty())
        return "*";
    std::string out;
    for (const auto& c : comparators) {
        if (!out.empty())
            out += ", ";
        out += c.to_string();
    }
    return out;
}

// True for "=1.2.3". A bare "1.2.3" is a caret range and "=1.2" leaves the patch open, so both
// give false.
bool VersionReq::is_exact() const {
    return comparators.size() == 1 && comparators[0].op == Op::Exact && comparators[0].minor &&
           comparators[0].patch;
}

std::ostream& operator<<(std::ostream& os, const VersionReq& r) {
    return os << r.to_string();
}

}  // namespace vastrel
