// The bridge to the parser library libhollin: finds and loads the library once per process, creates its
// isolate, attaches each calling thread once (released when the thread ends) and reads the answers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "hollin_sys/hollin_api.h"
#include "hollin_sys/models.hpp"

namespace hollin_sys {

// The largest document the library can be given: its length travels as 32 signed bits.
inline constexpr std::size_t kLargestDocument = (std::size_t{1} << 31) - 1;

// The library's four entry points. The bridge runs over such a table so that tests can give it fakes.
struct HollinApi {
    int (*create_isolate)(hollin_create_isolate_params*, hollin_isolate**, hollin_isolate_thread**) = nullptr;
    int (*attach_thread)(hollin_isolate*, hollin_isolate_thread**) = nullptr;
    int (*detach_thread)(hollin_isolate_thread*) = nullptr;
    char* (*parse_file)(hollin_isolate_thread*, std::int64_t, std::int32_t, const char*) = nullptr;
    // Optional: why parse_file answered NULL.
    const char* (*last_error)(hollin_isolate_thread*) = nullptr;
};

// Parses the document's bytes as `file_type` (a DocType's display form) with the process's library.
// Errors: "Failed to load libhollin: ...", "graal_create_isolate failed: N", "graal_attach_thread failed: N",
// "Document too large for the parser: N bytes", "Invalid file_type: ...", "parse_file returned null" (with
// ": " and the library's reason when it gives one, as in "parse_file returned null: password required"),
// "Failed to parse JSON as Value: ...", "Invalid doc type: ...".
[[nodiscard]] tl::expected<ParsedDocument, std::string> parse_with_thread(
    std::span<const std::uint8_t> content, std::string_view file_type);

// A bridge over a given table: its own isolate and its own per-thread attachments, with the same rules as
// the process's bridge. For tests.
class Bridge {
  public:
    explicit Bridge(HollinApi api);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    [[nodiscard]] tl::expected<ParsedDocument, std::string> parse(std::span<const std::uint8_t> content,
                                                                  std::string_view file_type);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Reads the library's answer: decoding, JSON with a nesting budget of 128, the top-level keys and the
// paragraph records. Exposed for tests of the answer rules alone.
[[nodiscard]] tl::expected<ParsedDocument, std::string> read_answer(std::string_view answer_bytes);

}  // namespace hollin_sys
