// gtest matchers for tl::expected results that print the error when they fail.
//
//   EXPECT_THAT(parse(text), IsOk());
//   EXPECT_THAT(parse(text), IsOkAndHolds(Eq(3)));
//   EXPECT_THAT(parse(text), IsErrorWithText(HasSubstr("missing field")));
//   ASSERT_THAT(result, IsOk());   then use *result
//
// The error's text is its to_string() when it has one (found by argument-dependent lookup), else its
// what operator<< writes, else its message or text member.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace test_support {

namespace detail {

template <typename E>
concept HasToString = requires(const E& e) {
    { to_string(e) } -> std::convertible_to<std::string>;
};
template <typename E>
concept HasMemberToString = requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
};
template <typename E>
concept HasMessage = requires(const E& e) {
    { e.message } -> std::convertible_to<std::string>;
};
template <typename E>
concept HasText = requires(const E& e) {
    { e.text } -> std::convertible_to<std::string>;
};
template <typename E>
concept Streamable = requires(std::ostream& os, const E& e) {
    os << e;
};

template <typename E>
std::string error_text(const E& error) {
    if constexpr (HasMemberToString<E>) {
        return error.to_string();
    } else if constexpr (HasToString<E>) {
        return to_string(error);
    } else if constexpr (Streamable<E>) {
        std::ostringstream os;
        os << error;
        return os.str();
    } else if constexpr (HasMessage<E>) {
        return std::string(error.message);
    } else if constexpr (HasText<E>) {
        return std::string(error.text);
    } else if constexpr (std::is_convertible_v<E, std::string>) {
        return std::string(error);
    } else {
        return "(an error without a text form)";
    }
}

}  // namespace detail

// The display text of a result's error, for messages of one's own.
template <typename E>
std::string error_text(const E& error) {
    return detail::error_text(error);
}

MATCHER(IsOk, negation ? "is an error" : "is a value") {
    if (arg.has_value()) {
        return true;
    }
    *result_listener << "error: " << test_support::detail::error_text(arg.error());
    return false;
}

MATCHER_P(IsOkAndHolds, inner, negation ? "is not a value matching" : "is a value matching") {
    if (!arg.has_value()) {
        *result_listener << "error: " << test_support::detail::error_text(arg.error());
        return false;
    }
    using Value = std::remove_cvref_t<decltype(*arg)>;
    return ::testing::ExplainMatchResult(::testing::SafeMatcherCast<const Value&>(inner), *arg,
                                         result_listener);
}

MATCHER_P(IsErrorWithText, inner,
          std::string(negation ? "is not an error whose text " : "is an error whose text ") +
              ::testing::DescribeMatcher<const std::string&>(inner)) {
    if (arg.has_value()) {
        *result_listener << "is a value";
        return false;
    }
    const std::string text = test_support::detail::error_text(arg.error());
    *result_listener << "error text: \"" << text << "\"";
    return ::testing::ExplainMatchResult(::testing::SafeMatcherCast<const std::string&>(inner), text,
                                         result_listener);
}

}  // namespace test_support
