/*
 * Converts the release answers of the API and the records of github.json between JSON and structs.
 * Reading goes through the json_read overloads, which name the accepted fields; writing goes from
 * github_config_text through to_json for one record at a time.
 */
#include <servicemanager/release.hpp>

namespace service_manager {

using common::json::field;

void json_read(common::json::Reader& r, Assets& out) {
    r.read_struct("Assets", out, field("id", &Assets::id), field("name", &Assets::name),
                  field("size", &Assets::size), field("created_at", &Assets::created_at),
                  field("digest", &Assets::digest));
}

void json_read(common::json::Reader& r, Release& out) {
    r.read_struct("Release", out, field("tag_name", &Release::tag_name), field("assets", &Release::assets));
}

void json_read(common::json::Reader& r, GhConfig& out) {
    r.read_struct("GhConfig", out, field("assets", &GhConfig::assets), field("tag", &GhConfig::tag),
                  field("size", &GhConfig::size));
}

common::json::OrderedJson to_json(const GhConfig& config) {
    common::json::OrderedJson out = common::json::OrderedJson::object();
    // The ordered object keeps insertion order, so these three assignments fix the order of keys
    // in the file.
    out["assets"] = config.assets;
    out["tag"] = config.tag;
    out["size"] = config.size;
    return out;
}

std::string github_config_text(const GithubConfig& config) {
    common::json::OrderedJson out = common::json::OrderedJson::object();
    for (const auto& [key, record] : config)
        out[key] = to_json(record);
    return common::json::to_string_pretty(out);
}

}  // namespace service_manager
