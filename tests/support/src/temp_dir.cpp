/*
 * Owns a uniquely named directory and deletes it with its contents at scope end, unless an
 * environment variable asks to keep it. An empty path means nothing is owned; a move leaves the
 * source in that state, so two objects never remove the same directory.
 */
#include "test_support/temp_dir.hpp"

#include "test_support/files.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace test_support {

namespace {

std::filesystem::path make_temp_dir_in(const std::filesystem::path& base, std::string_view prefix) {
    // mkdtemp overwrites the six X characters in place, so the string must be mutable and
    // afterwards holds the real path.
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory " + pattern);
    }
    return pattern;
}

}  // namespace

std::filesystem::path make_temp_dir(std::string_view prefix) {
    return make_temp_dir_in(std::filesystem::temp_directory_path(), prefix);
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base)
    : path_(make_temp_dir_in(base, prefix)) {}

TempDir::~TempDir() {
    remove();
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // The directory held so far is removed before its path is overwritten, or nothing would
        // delete it.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TempDir::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    if (std::getenv("TESSARY_KEEP_TEST_FILES") != nullptr) {
        std::fprintf(stderr, "kept test files in %s\n", path_.c_str());
        return;
    }
    // A test may leave read-only folders behind (permission tests): make them writable first.
    std::error_code ec;
    // Each folder is made accessible before the increment descends into it. Links are skipped
    // because chmod would follow them to their target. The error_code overloads matter here: an
    // exception leaving a noexcept function ends the program.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
    path_.clear();
}

// Keep `name` relative: joining an absolute path would replace path_ altogether. An existing file
// is overwritten.
std::filesystem::path TempDir::write(const std::filesystem::path& name, std::string_view bytes) const {
    auto target = path_ / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + target.string());
    }
    return target;
}

std::filesystem::path TempDir::mkdir(const std::filesystem::path& name) const {
    auto target = path_ / name;
    std::filesystem::create_directories(target);
    return target;
}

}  // namespace test_support
