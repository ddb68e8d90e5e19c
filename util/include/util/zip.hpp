// The project's zip writer: deflated entries at the default level, ZIP64 extra fields in every local header,
// Unix mode 0755, the fixed time 1980-01-01 00:00:00, unique entry names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace util {

class ZipWriter {
  public:
    // Replaces any file at `path` by a new one of mode 0600, created exclusively so that nothing planted
    // there (a link, another user's file) is written through. The error is the system's text.
    [[nodiscard]] static tl::expected<ZipWriter, std::string> create(const std::filesystem::path& path);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    ~ZipWriter();  // finishes the archive when finish() was not called

    // A second entry of the same name is refused with "invalid Zip archive: Duplicate filename".
    [[nodiscard]] tl::expected<void, std::string> start_entry(const std::string& name, std::uint64_t size);
    [[nodiscard]] tl::expected<void, std::string> write(std::string_view bytes);
    // Writes the central directory and closes the file.
    [[nodiscard]] tl::expected<void, std::string> finish();

  private:
    struct State;
    explicit ZipWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace util
