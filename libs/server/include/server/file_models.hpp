// What the /file routes ask of the model endpoints and the configuration, gathered so that the router
// can be built with doubles in tests.
#pragma once

#include <functional>

#include "conf/config.hpp"
#include "model_hub/llm.hpp"
#include "server/file_categorize.hpp"
#include "server/file_naming.hpp"

namespace server {

struct FileModels {
    // The online chat endpoint; the rename routes never use the local one.
    ChatCall chat;
    // The embedding endpoint of the backend configuration behind the process-wide embedding cache.
    EmbeddingSource embeddings;
    // The backend configuration, read at each request.
    std::function<const conf::BackendConfig&()> config;
};

// The message contents of the completion's choices, joined (see answer_text above).
std::string answer_text(const model_hub::ChatCompletion& completion);

// The model hub's chat client at the local or the online endpoint of the process-wide configuration, as
// the desktop program's rename command asks it.
ChatCall model_hub_chat(bool use_local);

// The model hub's clients and process-wide embedding cache with the process-wide backend configuration,
// read on first use.
FileModels model_hub_file_models();
// The same with a configuration of the caller's (tools that build their own).
FileModels model_hub_file_models(conf::BackendConfig config);

}  // namespace server
