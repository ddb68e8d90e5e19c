// The text keys of profile sync's maps, made from paths by Linux rules: only "/" separates, repeated "/"
// count as one, a trailing "/" is ignored, "." is ignored, ".." takes the component before it away, and
// bytes that are not UTF-8 become U+FFFD. So every spelling of one folder ("/t", "/t/", "/t/./",
// "/u/../t") gives one key. The functions log under "profile_sync" and never fail.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace profile_sync {

// The path in its one spelling: "/" separated without repeats, no trailing "/", no "." (a relative path
// that is nothing else is "."), each ".." resolved against the text (not through links), one kept only at
// the start of a relative path. The empty path stays empty.
std::filesystem::path normal_path(const std::filesystem::path& path);
// Whether the text is spelled so already.
bool is_normal_spelling(std::string_view text);
// Respells the path in place; false when it was spelled so already.
bool normalise(std::filesystem::path& path);

// The normal path as text; the key of the entry and profile maps.
std::string path_key(const std::filesystem::path& path);
// The last component of the normal path, or "default" (with a WARN line) for a root, an empty path or a
// path that is only "." or "..".
std::string file_name_key(const std::filesystem::path& path);
// The key of the normal path without its last component; "default" (with a WARN line) when there is no
// component to drop. A bare name gives the empty text.
std::string parent_key(const std::filesystem::path& path);

}  // namespace profile_sync
