#include "server/file_models.hpp"

namespace server {

// Until the model hub's clients are linked in, every model call fails with a transport error.
FileModels model_hub_file_models() {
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
    models.config = []() -> const conf::BackendConfig& { return conf::backend_config(); };
    return models;
}

}  // namespace server
