#include "server/file_models.hpp"

#include <memory>

namespace server {

namespace {

// Until the model hub's clients are linked in, every model call fails with a transport error.
FileModels unreachable_models(std::function<const conf::BackendConfig&()> config) {
    FileModels models;
    models.chat = [](ChatQuery) -> boost::asio::awaitable<tl::expected<std::string, std::string>> {
        co_return tl::unexpected(std::string("http error: no chat client in this build"));
    };
    models.embeddings.lookup = [](std::string) -> boost::asio::awaitable<std::optional<std::vector<float>>> {
        co_return std::nullopt;
    };
    models.embeddings.store = [](std::string, std::vector<float>) -> boost::asio::awaitable<void> {
        co_return;
    };
    models.embeddings.embed =
        [](std::string) -> boost::asio::awaitable<tl::expected<std::vector<float>, std::string>> {
        co_return tl::unexpected(std::string("http error: no embedding client in this build"));
    };
    models.config = std::move(config);
    return models;
}

}  // namespace

FileModels model_hub_file_models() {
    return unreachable_models([]() -> const conf::BackendConfig& { return conf::backend_config(); });
}

FileModels model_hub_file_models(conf::BackendConfig config) {
    return unreachable_models([config = std::make_shared<const conf::BackendConfig>(
                                   std::move(config))]() -> const conf::BackendConfig& { return *config; });
}

}  // namespace server
