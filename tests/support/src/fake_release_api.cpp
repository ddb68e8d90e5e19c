/*
 * Turns a list of JSON release records into the answers of a release API. The server hands each
 * request to Impl::answer, which uses up scripted answers first and then picks the route from the
 * path. Tests build records with release() and store them with add_release(); the mutex guards the
 * list and the script against requests served meanwhile.
 */
#include "test_support/fake_release_api.hpp"

#include <deque>
#include <mutex>

namespace test_support {

struct FakeReleaseApi::Impl {
    std::string path;
    std::mutex mutex;
    std::vector<nlohmann::json> releases;
    std::deque<HttpAction> script;
    std::unique_ptr<ScriptedHttpServer> server;

    HttpAction answer(const HttpExchange& ex) {
        std::lock_guard guard(mutex);
        // One queue serves all paths: the next request takes the front answer, whichever route it
        // asks for.
        if (!script.empty()) {
            HttpAction a = script.front();
            script.pop_front();
            return a;
        }
        if (ex.path == path + "/latest") {
            if (releases.empty())
                return HttpAction::respond(404, R"({"message":"Not Found"})");
            // Latest means last added; tags, dates and the draft and prerelease flags are not
            // looked at.
            return HttpAction::respond(200, releases.back().dump());
        }
        const std::string assets_prefix = path + "/assets/";
        if (ex.path.starts_with(assets_prefix)) {
            const std::string id = ex.path.substr(assets_prefix.size());
            for (const auto& release : releases) {
                for (const auto& asset : release["assets"]) {
                    // Ids are compared as text, so a malformed id in the path matches nothing and
                    // ends in the 404 below instead of a parse error.
                    if (std::to_string(asset["id"].get<long>()) == id)
                        return HttpAction::redirect(asset["browser_download_url"].get<std::string>());
                }
            }
            return HttpAction::respond(404, R"({"message":"Not Found"})");
        }
        if (ex.path != path)
            return HttpAction::respond(404, R"({"message":"Not Found"})");
        const auto page = std::stoul(ex.query_value("page").value_or("1"));
        const auto per_page = std::stoul(ex.query_value("per_page").value_or("30"));
        // Made an array explicitly because a default json value is null: a page past the end must
        // answer [].
        nlohmann::json body = nlohmann::json::array();
        // Pages count from 1. With 35 releases and the default size of 30, page 2 covers indexes
        // 30 to 34, in the order they were added.
        for (std::size_t i = (page - 1) * per_page; i < releases.size() && i < page * per_page; ++i)
            body.push_back(releases[i]);
        return HttpAction::respond(200, body.dump());
    }
};

FakeReleaseApi::FakeReleaseApi(std::string owner, std::string repo) : impl_(std::make_unique<Impl>()) {
    impl_->path = "/repos/" + owner + "/" + repo + "/releases";
    impl_->server =
        std::make_unique<ScriptedHttpServer>([this](const HttpExchange& ex) { return impl_->answer(ex); });
}

FakeReleaseApi::~FakeReleaseApi() {
    // No request may reach the handler once impl_ is being destroyed, so the server stops before
    // that.
    impl_->server->stop();
}

nlohmann::json FakeReleaseApi::release(const std::string& tag,
                                       const std::vector<std::pair<std::string, std::string>>& assets) {
    // Shared by all calls in the process, so releases and assets never repeat an id, even across
    // several fakes. A first release with two assets gets 1000, its assets 1001 and 1002, and the
    // next release 1003.
    static long next_id = 1000;
    const long id = next_id++;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, url] : assets) {
        // Braced lists are evaluated left to right, so the URL reads next_id before the "id" entry
        // increments it and both carry the same number.
        list.push_back({{"url", "https://api.example/assets/" + std::to_string(next_id)},
                        {"id", next_id++},
                        {"node_id", "RA_" + name},
                        {"name", name},
                        {"label", nullptr},
                        {"content_type", "application/gzip"},
                        {"state", "uploaded"},
                        {"size", 1},
                        {"browser_download_url", url}});
    }
    return {{"url", "https://api.example/releases/" + std::to_string(id)},
            {"assets_url", "https://api.example/releases/" + std::to_string(id) + "/assets"},
            {"upload_url", "https://uploads.example/releases/" + std::to_string(id) + "/assets{?name,label}"},
            {"html_url", "https://example/releases/tag/" + tag},
            {"id", id},
            {"tag_name", tag},
            {"name", nullptr},
            {"draft", false},
            {"prerelease", false},
            {"author", {{"login", "someone"}}},
            {"assets", list}};
}

void FakeReleaseApi::add_release(nlohmann::json release) {
    std::lock_guard guard(impl_->mutex);
    impl_->releases.push_back(std::move(release));
}

void FakeReleaseApi::script(std::vector<HttpAction> actions) {
    std::lock_guard guard(impl_->mutex);
    impl_->script.insert(impl_->script.end(), actions.begin(), actions.end());
}

std::string FakeReleaseApi::url() const {
    return impl_->server->url();
}
std::string FakeReleaseApi::releases_path() const {
    return impl_->path;
}
std::vector<HttpExchange> FakeReleaseApi::requests() const {
    return impl_->server->requests();
}

}  // namespace test_support
