#include "regex.hpp"

#include <oniguruma.h>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace utils {

namespace {

void initialise_oniguruma() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

const OnigUChar* bytes(std::string_view s) {
    return reinterpret_cast<const OnigUChar*>(s.data());
}

}  // namespace

Regex::Regex(std::string_view pattern) {
    initialise_oniguruma();
    OnigRegex regex = nullptr;
    OnigErrorInfo info;
    const int rc = onig_new(&regex, bytes(pattern), bytes(pattern) + pattern.size(), ONIG_OPTION_NONE,
                            ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        throw std::runtime_error("invalid regular expression '" + std::string(pattern) +
                                 "': " + reinterpret_cast<const char*>(message));
    }
    regex_ = regex;
}

Regex::Regex(Regex&& other) noexcept : regex_(std::exchange(other.regex_, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
    std::swap(regex_, other.regex_);
    return *this;
}

Regex::~Regex() {
    if (regex_ != nullptr)
        onig_free(static_cast<OnigRegex>(regex_));
}

Regex::Region::Region() : region(onig_region_new()) {}
Regex::Region::~Region() {
    onig_region_free(static_cast<OnigRegion*>(region), 1);
}

bool Regex::search(std::string_view text, std::size_t from, Region& region, std::size_t& start,
                   std::size_t& end) const {
    auto* r = static_cast<OnigRegion*>(region.region);
    const OnigUChar* begin = bytes(text);
    const OnigUChar* stop = begin + text.size();
    const int rc =
        onig_search(static_cast<OnigRegex>(regex_), begin, stop, begin + from, stop, r, ONIG_OPTION_NONE);
    if (rc < 0)
        return false;
    start = static_cast<std::size_t>(r->beg[0]);
    end = static_cast<std::size_t>(r->end[0]);
    return true;
}

}  // namespace utils
