// Must not compile: it drops the result of a function that returns a tl::expected.
#include "common/text.hpp"

int main() {
#ifdef TESSARY_KEEP_RESULT
    auto kept = common::text::Regex::compile("a+");
    return kept ? 0 : 1;
#else
    common::text::Regex::compile("a+");
    return 0;
#endif
}
