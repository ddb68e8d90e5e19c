// The models chosen for renaming and for embeddings, and their store "selected_model.json".
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/sync.hpp"
#include "common/json.hpp"
#include "host/app.hpp"
#include "servicemanager/models.hpp"

namespace desktop {

namespace svc = ::service_manager;

inline constexpr std::string_view kSelectedModelStore = "selected_model.json";
inline constexpr std::string_view kSelectedModelsKey = "selected_models";

// The model choice: a local model file served by a local model server, or the online endpoint.
struct Online {
    bool operator==(const Online&) const = default;
};
using Local = svc::ModelFile;
using ModelType = std::variant<Online, Local>;

struct SelectedModel {
    ModelType rename = Online{};
    ModelType embedding = Online{};
    bool operator==(const SelectedModel&) const = default;
};

// Reading: {"type": "Local" | "Online" | {"Local": null} | {"Online": null}, "data": ...} in any order with
// other members skipped, or ["Local" | "Online", content]; "Local" needs its model file, "Online" takes
// no content or null.
void json_read(common::json::Reader& r, ModelType& out);
// {"rename", "embedding"} in any order with other members skipped, or [rename, embedding].
void json_read(common::json::Reader& r, SelectedModel& out);
[[nodiscard]] tl::expected<SelectedModel, common::json::Error> selected_model_from_json(
    const nlohmann::json& value);

// {"embedding": choice, "rename": choice}; a choice is {"type": "Online"} or {"data": file, "type": "Local"}.
nlohmann::json to_json(const ModelType& choice);
nlohmann::json to_json(const SelectedModel& selection);

std::string debug(const ModelType& choice);
// SelectedModel { rename: Online, embedding: Local(ModelFile { ... }) }
std::string debug(const SelectedModel& selection);

// The managed selection; every holder keeps the lock only for its read or write.
struct ModelState {
    explicit ModelState(SelectedModel initial) : selection(std::move(initial)) {}
    common::AsyncMutex lock;
    SelectedModel selection;
};

// A copy of the selection, taken under its lock.
boost::asio::awaitable<SelectedModel> current_selection(ModelState& state);

// Reads the stored selection (a missing or unreadable one is both Online) and matches each Local choice
// by exact name against `installed`, taking the installed record; a choice without a match is kept as
// stored (its model servers are then not started).
[[nodiscard]] tl::expected<SelectedModel, host::StoreError> load_selected_models(
    const host::AppHandle& app, const std::vector<svc::ModelFile>& installed);
// Puts the selection into the store, which writes its file shortly after.
[[nodiscard]] tl::expected<void, host::StoreError> store_selected_models(const SelectedModel& selection,
                                                                         const host::AppHandle& app);

}  // namespace desktop
