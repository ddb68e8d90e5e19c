// Compiles patterns with PCRE2 and searches, iterates and replaces with them. A pattern is first
// rewritten by translate_pattern, then compiled once into a RegexImpl that the Regex shares with
// every Captures it produces. All matching goes through Regex::search, which turns engine failures
// into "no match" after logging them. Iteration and replace_all are built on for_each_match, which
// calls search repeatedly and decides how to move past empty matches. Offsets are byte offsets
// into the searched text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>

#include "common/log.hpp"

#include "common/text.hpp"

namespace common::text {
namespace {

constexpr std::string_view kTarget = "common::text";

std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) {
        return "unknown error " + std::to_string(code);
    }
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

// Shared by pointer between a Regex and its Captures, so looking up a group by name still works
// after the Regex is gone. The limits and the JIT stack callback live in the match context, so
// each search must pass that context.
struct detail::RegexImpl {
    std::string pattern;
    std::unique_ptr<pcre2_code, CodeDeleter> code;
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
    std::size_t groups = 0;
};

namespace {

// The JIT's own stack, one per thread, reserved up to its size but only touched as deep as a search goes.
// A search that needs more runs again in the interpreter, which keeps its frames on the heap.
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 8 * 1024 * 1024;

struct JitStackDeleter {
    void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

// The engine calls this at match time, on the thread that is searching. A JIT stack must not serve
// two matches at once, so a stack stored in the shared RegexImpl would break concurrent searches
// with one pattern. If creation failed, the null result makes PCRE2 fall back to its small
// built-in stack.
pcre2_jit_stack* thread_jit_stack(void*) {
    thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(
        pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
    return stack.get();
}

}  // namespace

std::string RegexError::to_string() const {
    return "regex parse error at offset " + std::to_string(offset) + ": " + message;
}

std::ostream& operator<<(std::ostream& os, const RegexError& e) {
    return os << e.to_string();
}

tl::expected<Regex, RegexError> Regex::compile(std::string_view pattern, RegexLimits limits) {
    const std::string translated = translate_pattern(pattern);
    std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> cctx(
        pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
    if (!cctx) {
        return tl::unexpected(RegexError{"out of memory", 0});
    }
    // Only LF counts as a line end, so "." matches a carriage return and (?m) anchors react to LF
    // alone. Translator::copy_comment relies on the same rule to find the end of a (?x) comment.
    pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_LF);
    pcre2_set_bsr(cctx.get(), PCRE2_BSR_UNICODE);
    int code = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_DOLLAR_ENDONLY stops "$" from matching before a final newline. PCRE2_MATCH_INVALID_UTF
    // lets a subject with broken UTF-8 be searched instead of failing, while a pattern with broken
    // UTF-8 is still an error. \C is refused because it could end a match inside a character.
    pcre2_code* raw = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C,
        &code, &offset, cctx.get());
    if (raw == nullptr) {
        // The offset refers to the rewritten text; where the pattern needed no rewrite it is the caller's.
        const std::size_t at = translated == pattern ? offset : std::min<std::size_t>(offset, pattern.size());
        return tl::unexpected(RegexError{error_text(code), at});
    }
    auto impl = std::make_shared<detail::RegexImpl>();
    impl->pattern = std::string(pattern);
    // From here impl owns the compiled code, so the early return below frees it.
    impl->code.reset(raw);
    impl->context.reset(pcre2_match_context_create(nullptr));
    if (!impl->context) {
        return tl::unexpected(RegexError{"out of memory", 0});
    }
    pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter runs instead
    pcre2_jit_stack_assign(impl->context.get(), thread_jit_stack, nullptr);
    // The match limit bounds backtracking in the JIT and in the interpreter; the depth limit has
    // an effect only in the interpreter.
    pcre2_set_match_limit(impl->context.get(), limits.match_limit);
    pcre2_set_depth_limit(impl->context.get(), limits.depth_limit);
    std::uint32_t count = 0;
    pcre2_pattern_info(raw, PCRE2_INFO_CAPTURECOUNT, &count);
    impl->groups = count;
    return Regex(std::move(impl));
}

const std::string& Regex::pattern() const {
    return impl_->pattern;
}

std::size_t Regex::group_count() const {
    return impl_->groups;
}

namespace {

std::optional<std::size_t> index_of(const detail::RegexImpl& impl, std::string_view name) {
    // PCRE2 wants a null-terminated name, which a string_view does not promise.
    const std::string n(name);
    const int idx =
        pcre2_substring_number_from_name(impl.code.get(), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    // Unknown names come back as negative error codes. Group 0 has no name, so a valid result is
    // at least 1.
    if (idx <= 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(idx);
}

}  // namespace

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
    return index_of(*impl_, name);
}

// The one place that runs the engine. The whole text is passed along with start, not a cut-off
// tail, so lookbehinds, \b and ^ still see what precedes start. A start equal to the text's size
// is valid and can give an empty match; anything beyond it is no match.
std::optional<Captures> Regex::search(std::string_view text, std::size_t start) const {
    if (start > text.size()) {
        return std::nullopt;
    }
    // Match data is created for each call, so concurrent searches share only the compiled pattern
    // and its context, which matching does not modify.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(impl_->code.get(), nullptr));
    if (!data) {
        common::log::error(kTarget, "out of memory while matching");
        return std::nullopt;
    }
    const auto run = [&](std::uint32_t options) {
        return pcre2_match(impl_->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                           options, data.get(), impl_->context.get());
    };
    int rc = run(0);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = run(PCRE2_NO_JIT);
    }
    // Callers get the same empty result for a true mismatch and for a search that hit a limit;
    // only the log tells them apart.
    if (rc < 0) {
        if (rc != PCRE2_ERROR_NOMATCH) {
            common::log::error(kTarget, "search with pattern {} stopped ({}); treated as no match",
                               impl_->pattern, error_text(rc));
        }
        return std::nullopt;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    Captures caps;
    caps.subject_ = text;
    caps.regex_ = impl_;
    // One slot for each group plus slot 0 for the whole match. On success rc is the highest group
    // that took part plus one. With two groups of which only the first matched, rc is 2 and slot 2
    // stays empty, so an unused group differs from one that matched the empty string.
    caps.groups_.resize(impl_->groups + 1);
    for (std::size_t g = 0; g <= impl_->groups; ++g) {
        if (g < static_cast<std::size_t>(rc) && ov[2 * g] != PCRE2_UNSET) {
            caps.groups_[g] = Span{ov[2 * g], ov[2 * g + 1]};
        }
    }
    return caps;
}

bool Regex::is_match(std::string_view text) const {
    return search(text, 0).has_value();
}

std::optional<Span> Regex::find(std::string_view text, std::size_t start) const {
    auto caps = search(text, start);
    if (!caps) {
        return std::nullopt;
    }
    return caps->whole();
}

std::optional<Captures> Regex::captures(std::string_view text, std::size_t start) const {
    return search(text, start);
}

// Calls fn for each match from left to right until fn returns false. For "a*" on "baaab" it
// reports {0,0}, finds the same empty match again and steps to 1, reports {1,4}, skips the empty
// match at 4 because the previous one ended there, and reports {5,5}.
void Regex::for_each_match(std::string_view text, const std::function<bool(const Captures&)>& fn) const {
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    while (pos <= text.size()) {
        auto caps = search(text, pos);
        if (!caps) {
            return;
        }
        const Span m = caps->whole();
        if (m.empty() && last_end == m.end) {
            // An empty match right where the previous one ended: move on by one character.
            if (m.end >= text.size()) {
                return;
            }
            pos = m.end + char_len_at(text, m.end);
            continue;
        }
        // Both are set only for reported matches. The skipping branch moves pos alone, so last_end
        // still names the end of the last match that fn saw.
        last_end = m.end;
        pos = m.end;
        if (!fn(*caps)) {
            return;
        }
    }
}

std::vector<Span> Regex::find_iter(std::string_view text) const {
    std::vector<Span> out;
    for_each_match(text, [&](const Captures& c) {
        out.push_back(c.whole());
        return true;
    });
    return out;
}

std::vector<Captures> Regex::captures_iter(std::string_view text) const {
    std::vector<Captures> out;
    for_each_match(text, [&](const Captures& c) {
        // The Captures belongs to the loop in for_each_match and is gone after the callback, so it
        // is copied.
        out.push_back(c);
        return true;
    });
    return out;
}

namespace {

bool is_name_char(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Appends rep to out with its group references filled in: "$name", "$1", "${name}", and "$$" for a
// dollar sign. A reference to a missing or unmatched group adds nothing, while a "$" that starts
// no reference is copied as it stands.
void expand(const Captures& caps, std::string_view rep, std::string& out) {
    std::size_t i = 0;
    while (i < rep.size()) {
        const char c = rep[i];
        if (c != '$' || i + 1 >= rep.size()) {
            out += c;
            ++i;
            continue;
        }
        if (rep[i + 1] == '$') {
            out += '$';
            i += 2;
            continue;
        }
        std::string_view name;
        std::size_t next = 0;
        if (rep[i + 1] == '{') {
            const std::size_t close = rep.find('}', i + 2);
            // Without a closing brace only the "$" is copied here; the "{" and what follows go
            // through the loop as ordinary text.
            if (close == std::string_view::npos) {
                out += c;
                ++i;
                continue;
            }
            name = rep.substr(i + 2, close - i - 2);
            next = close + 1;
        } else {
            std::size_t j = i + 1;
            // Takes the longest run of name characters, so "$k_" asks for group "k_". Braces are
            // needed to put such a character right after a reference: "${k}_".
            while (j < rep.size() && is_name_char(rep[j])) {
                ++j;
            }
            name = rep.substr(i + 1, j - i - 1);
            next = j;
        }
        if (name.empty()) {
            out += c;
            ++i;
            continue;
        }
        std::optional<std::string_view> group;
        if (name.find_first_not_of("0123456789") == std::string_view::npos) {
            // A number past any group index names no group, like any other missing one.
            std::size_t index = 0;
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
            if (ec == std::errc() && end == name.data() + name.size()) {
                group = caps.get(index);
            }
        } else {
            group = caps.get(name);
        }
        if (group) {
            out += *group;
        }
        i = next;
    }
}

}  // namespace

std::string Regex::replace(std::string_view text, std::string_view replacement) const {
    auto caps = search(text, 0);
    if (!caps) {
        return std::string(text);
    }
    const Span m = caps->whole();
    std::string out(text.substr(0, m.start));
    expand(*caps, replacement, out);
    out += text.substr(m.end);
    return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    return replace_all(text, [&](const Captures& caps) {
        std::string s;
        expand(caps, replacement, s);
        return s;
    });
}

// The text returned by fn is inserted as it is, with no "$" expansion; the string overload expands
// before it returns.
std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const Captures&)>& fn) const {
    std::string out;
    std::size_t copied = 0;
    for_each_match(text, [&](const Captures& caps) {
        const Span m = caps.whole();
        // Matches arrive in order without overlapping, so the text between copied and m.start is
        // what no match covered. An empty pattern on "ab" with "-" adds "", "-", "a", "-", "b",
        // "-" and yields "-a-b-".
        out += text.substr(copied, m.start - copied);
        out += fn(caps);
        copied = m.end;
        return true;
    });
    out += text.substr(copied);
    return out;
}

bool Captures::matched(std::size_t index) const {
    return index < groups_.size() && groups_[index].has_value();
}

bool Captures::matched(std::string_view name) const {
    return span(name).has_value();
}

// An index past the last group and a group that took no part give the same empty result.
std::optional<Span> Captures::span(std::size_t index) const {
    if (index >= groups_.size()) {
        return std::nullopt;
    }
    return groups_[index];
}

std::optional<Span> Captures::span(std::string_view name) const {
    // Without a pattern there is no name table to search.
    if (!regex_) {
        return std::nullopt;
    }
    const auto idx = index_of(*regex_, name);
    return idx ? span(*idx) : std::nullopt;
}

std::optional<std::string_view> Captures::get(std::size_t index) const {
    const auto s = span(index);
    if (!s) {
        return std::nullopt;
    }
    return subject_.substr(s->start, s->size());
}

std::optional<std::string_view> Captures::get(std::string_view name) const {
    const auto s = span(name);
    if (!s) {
        return std::nullopt;
    }
    return subject_.substr(s->start, s->size());
}

}  // namespace common::text
