// The debug text form that log lines and error texts show for values: quoted texts with backslash
// escapes, "Some(..)" and "None", bracketed lists and "Name { field: value, .. }" records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::debug_text {

// "..." with quotation marks, backslashes and control characters escaped (\n, \t, \0, \u{1b}); bytes
// that are not UTF-8 become U+FFFD.
std::string quoted(std::string_view text);

// The same escapes without the quotation marks, for request texts (paths, methods, header values) in log
// lines, which must stay one line whatever a caller sent.
std::string escaped(std::string_view text);

// Some("...") or None.
std::string quoted_option(const std::optional<std::string>& text);

// "[a, b]" from texts already in debug form.
std::string list(const std::vector<std::string>& items);

// "Name { a: 1, b: \"x\" }", or "Name" alone when it has no fields.
class Record {
  public:
    explicit Record(std::string_view name) : out_(name) {}
    // `value` is already in debug form.
    Record& field(std::string_view name, std::string_view value);
    std::string finish() const { return fields_ ? out_ + " }" : out_; }

  private:
    std::string out_;
    bool fields_ = false;
};

}  // namespace common::debug_text
