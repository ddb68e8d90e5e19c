// The text keys of profile sync's maps, made from paths by Linux rules: only "/" separates, repeated "/"
// count as one, a trailing "/" is ignored, "." is ignored except at the start, and bytes that are not
// UTF-8 become U+FFFD. The functions log under "profile_sync" and never fail.
#pragma once

#include <filesystem>
#include <string>

namespace profile_sync {

// The whole path as text; the key of the entry and profile maps.
std::string path_key(const std::filesystem::path& path);
// The last component, or "default" (with a WARN line) for a root, an empty path or a final "..".
std::string file_name_key(const std::filesystem::path& path);
// The path without its last component and the separators and "." that then end it; "default" (with a
// WARN line) when there is no component to drop. A bare name gives the empty text.
std::string parent_key(const std::filesystem::path& path);

}  // namespace profile_sync
