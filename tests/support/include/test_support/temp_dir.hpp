// A private temporary directory for one test, removed with everything in it at scope end.
//
//   test_support::TempDir dir("carrisk-");   // $TMPDIR/carrisk-XXXXXX
//   auto file = dir.path() / "a.pdf";
//
// Set TESSARY_KEEP_TEST_FILES (any value) to keep the directories for a look after the run; their
// paths are then printed on standard error.
#pragma once

#include <filesystem>
#include <string_view>

namespace test_support {

class [[nodiscard]] TempDir {
  public:
    explicit TempDir(std::string_view prefix = "tessary-test-");
    // BASE/PREFIXXXXXXX, e.g. on another file system than $TMPDIR.
    TempDir(std::string_view prefix, const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }
    // path() / NAME
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    // Writes BYTES to path() / NAME (parents made as needed) and returns that path.
    std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const;
    // Makes path() / NAME and its parents and returns it.
    std::filesystem::path mkdir(const std::filesystem::path& name) const;

  private:
    void remove() noexcept;
    std::filesystem::path path_;
};

}  // namespace test_support
