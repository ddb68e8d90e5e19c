/*
 * Maps the JSON of release listings onto the release and asset structs. Each json_read overload
 * pairs JSON keys with struct members, and read_release_page parses a whole body through them.
 */
#include "vastrel/github.hpp"

namespace vastrel {

// The quoted name is the key in the JSON and the member pointer says where its value goes, so
// renaming a member must leave the string alone.
void json_read(common::json::Reader& r, GithubAsset& out) {
    using common::json::field;
    r.read_struct("Asset", out, field("url", &GithubAsset::url), field("id", &GithubAsset::id),
                  field("node_id", &GithubAsset::node_id), field("name", &GithubAsset::name),
                  field("label", &GithubAsset::label), field("content_type", &GithubAsset::content_type),
                  field("state", &GithubAsset::state), field("size", &GithubAsset::size),
                  field("browser_download_url", &GithubAsset::browser_download_url));
}

void json_read(common::json::Reader& r, GithubRelease& out) {
    using common::json::field;
    r.read_struct(
        "Release", out, field("url", &GithubRelease::url), field("assets_url", &GithubRelease::assets_url),
        field("upload_url", &GithubRelease::upload_url), field("html_url", &GithubRelease::html_url),
        field("id", &GithubRelease::id), field("tag_name", &GithubRelease::tag_name),
        field("name", &GithubRelease::name), field("draft", &GithubRelease::draft),
        field("prerelease", &GithubRelease::prerelease), field("assets", &GithubRelease::assets));
}

// Expects a JSON array at the top level, and a parse error is returned to the caller.
tl::expected<std::vector<GithubRelease>, common::json::Error> read_release_page(std::string_view body) {
    return common::json::from_str<std::vector<GithubRelease>>(body);
}

}  // namespace vastrel
