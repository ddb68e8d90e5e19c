/*
 * Each request the server reads goes to Impl::answer, which tries the path's queue, then its file,
 * then gives 404. Tests fill both maps through put() and script(), even while the server runs, so
 * one mutex guards them. Request records stay with the server.
 */
#include "test_support/fake_asset_host.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace test_support {

struct FakeAssetHost::Impl {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, std::string>> files;
    std::map<std::string, std::deque<HttpAction>> scripts;
    std::unique_ptr<ScriptedHttpServer> server;

    HttpAction answer(const HttpExchange& ex) {
        std::lock_guard guard(mutex);
        // A used-up queue stays in the map, hence the emptiness check. With one 503 scripted, the
        // first request gets 503 and the second the file.
        if (auto s = scripts.find(ex.path); s != scripts.end() && !s->second.empty()) {
            HttpAction a = s->second.front();
            s->second.pop_front();
            return a;
        }
        if (auto f = files.find(ex.path); f != files.end())
            return HttpAction::respond(200, f->second.first, f->second.second);
        return HttpAction::respond(404, "not found", "text/plain");
    }
};

FakeAssetHost::FakeAssetHost() : impl_(std::make_unique<Impl>()) {
    impl_->server =
        std::make_unique<ScriptedHttpServer>([this](const HttpExchange& ex) { return impl_->answer(ex); });
}

FakeAssetHost::~FakeAssetHost() {
    // Stopped first, because the handler reaches the maps and the mutex through impl_.
    impl_->server->stop();
}

void FakeAssetHost::put(std::string path, std::string body, std::string content_type) {
    std::lock_guard guard(impl_->mutex);
    impl_->files[std::move(path)] = {std::move(body), std::move(content_type)};
}

void FakeAssetHost::script(std::string path, std::vector<HttpAction> actions) {
    std::lock_guard guard(impl_->mutex);
    auto& queue = impl_->scripts[std::move(path)];
    // Appends, so a second call for the same path adds to answers still waiting.
    queue.insert(queue.end(), actions.begin(), actions.end());
}

std::string FakeAssetHost::url() const {
    return impl_->server->url();
}
std::string FakeAssetHost::other_host_url() const {
    return "http://localhost:" + std::to_string(impl_->server->port());
}
std::vector<HttpExchange> FakeAssetHost::requests() const {
    return impl_->server->requests();
}

std::size_t FakeAssetHost::count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : requests())
        n += r.path == path ? 1 : 0;
    return n;
}

}  // namespace test_support
