/*
 * Reads, checks and saves which model the embedding role and the rename role use: a local file or
 * the online service. Each choice is first read as a JSON tree, then read_choice finds its tag and
 * content and leaves their checks to read_tag and read_content. Loading compares the local choices
 * with the installed files, so the caller gets the installed record where there is one. Saving
 * writes the tagged object form, which reading accepts again.
 */
#include "desktop/selected_model.hpp"

#include "common/log.hpp"

namespace desktop {

namespace {

constexpr std::string_view kTarget = "tessary_lib::state";

enum class Tag { local, online };

// The tag of a choice; `object_form` allows {"Local": null} beside the bare name.
[[nodiscard]] tl::expected<Tag, std::string> read_tag(const nlohmann::json& value, bool object_form) {
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (object_form && value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = value.begin().key();
    } else {
        return tl::unexpected(std::string("invalid type: ") + value.type_name() +
                              ", expected variant identifier");
    }
    if (name == "Local") {
        return Tag::local;
    }
    if (name == "Online") {
        return Tag::online;
    }
    return tl::unexpected("unknown variant `" + name + "`, expected `Local` or `Online`");
}

// A null content pointer means that there was no data member, which differs from a member holding
// JSON null. Online accepts both. Local reports the missing field for the first and leaves the
// second to the ModelFile reader.
[[nodiscard]] tl::expected<ModelType, std::string> read_content(Tag tag, const nlohmann::json* content) {
    if (tag == Tag::online) {
        if (content != nullptr && !content->is_null()) {
            return tl::unexpected(std::string("invalid type: ") + content->type_name() +
                                  ", expected unit variant");
        }
        return Online{};
    }
    if (content == nullptr) {
        return tl::unexpected(std::string("missing field `data`"));
    }
    auto file = common::json::from_value<svc::ModelFile>(*content);
    if (!file) {
        return tl::unexpected(file.error().to_string());
    }
    return ModelType(std::move(*file));
}

[[nodiscard]] tl::expected<ModelType, std::string> read_choice(const nlohmann::json& value) {
    if (value.is_object()) {
        auto type = value.find("type");
        if (type == value.end()) {
            return tl::unexpected(std::string("missing field `type`"));
        }
        auto tag = read_tag(*type, true);
        if (!tag) {
            return tl::unexpected(tag.error());
        }
        auto data = value.find("data");
        return read_content(*tag, data == value.end() ? nullptr : &*data);
    }
    if (value.is_array()) {
        // The length is checked before the tag, so ["Online"] fails for its length of 1; the array
        // form of Online needs its null: ["Online", null].
        if (value.size() != 2) {
            return tl::unexpected("invalid length " + std::to_string(value.size()) +
                                  ", expected tuple of 2 elements");
        }
        // In an array the tag must be the bare name: [{"Online": null}, null] is refused, though
        // {"type": {"Online": null}} is accepted.
        auto tag = read_tag(value[0], false);
        if (!tag) {
            return tl::unexpected(tag.error());
        }
        return read_content(*tag, &value[1]);
    }
    return tl::unexpected(std::string("invalid type: ") + value.type_name() +
                          ", expected adjacently tagged enum ModelType");
}

// A chosen file that is not installed stays chosen: turning it into Online would send the user's
// documents to an online service they did not pick. Its role does nothing until another model is chosen.
void match_installed(ModelType& choice, const std::vector<svc::ModelFile>& installed, std::string_view role) {
    auto* local = std::get_if<Local>(&choice);
    if (local == nullptr) {
        return;
    }
    for (const auto& file : installed) {
        // The name alone decides and the first match wins, so hash, size and type all come from
        // the installed record. `local` points into `choice`, so it must not be used once the
        // assignment has replaced the value.
        if (file.name == local->name) {
            choice = file;
            return;
        }
    }
    common::log::warn(kTarget, "the {} model {} is not installed; it stays chosen and is not used", role,
                      local->name);
}

// The file was there but neither it nor its last good copy could be read, so the user's choice is unknown:
// rather than the online default, which would send their documents out, each role takes an installed model
// of its own, and stays Online only when there is none.
void lost_choice(SelectedModel& selection, const std::vector<svc::ModelFile>& installed) {
    // Takes the first installed file of the role in list order. The roles asked for below are
    // Embedding and Rename, so an installed Llm or Reranker file is not picked.
    const auto first_of = [&](svc::ModelType role) -> std::optional<svc::ModelFile> {
        for (const auto& file : installed) {
            if (file.type == role) {
                return file;
            }
        }
        return std::nullopt;
    };
    if (auto file = first_of(svc::ModelType::Embedding)) {
        selection.embedding = *file;
    }
    if (auto file = first_of(svc::ModelType::Rename)) {
        selection.rename = *file;
    }
    common::log::error(kTarget, "selected models lost; local models where installed: {}", debug(selection));
}

}  // namespace

void json_read(common::json::Reader& r, ModelType& out) {
    // Reading the whole value first lets the members come in any order, as in {"data": ...,
    // "type": "Local"}, where the content precedes the tag that says how to read it.
    const auto value = r.read_value();
    if (!r.ok()) {
        return;
    }
    auto choice = read_choice(value);
    if (!choice) {
        r.fail(choice.error());
        return;
    }
    // Reached on success alone; after a failure the caller's value is as it was.
    out = std::move(*choice);
}

void json_read(common::json::Reader& r, SelectedModel& out) {
    using common::json::field;
    r.read_struct("SelectedModel", out, field("rename", &SelectedModel::rename),
                  field("embedding", &SelectedModel::embedding));
}

tl::expected<SelectedModel, common::json::Error> selected_model_from_json(const nlohmann::json& value) {
    return common::json::from_value<SelectedModel>(value);
}

nlohmann::json to_json(const ModelType& choice) {
    if (const auto* local = std::get_if<Local>(&choice)) {
        return nlohmann::json{{"data", svc::to_json(*local)}, {"type", "Local"}};
    }
    // Online is written without a data member, which read_content accepts when the choice is read
    // back.
    return nlohmann::json{{"type", "Online"}};
}

nlohmann::json to_json(const SelectedModel& selection) {
    return nlohmann::json{{"embedding", to_json(selection.embedding)}, {"rename", to_json(selection.rename)}};
}

std::string debug(const ModelType& choice) {
    if (const auto* local = std::get_if<Local>(&choice)) {
        return "Local(" + svc::debug(*local) + ")";
    }
    return "Online";
}

std::string debug(const SelectedModel& selection) {
    return "SelectedModel { rename: " + debug(selection.rename) +
           ", embedding: " + debug(selection.embedding) + " }";
}

// Fails only when the store cannot be opened. An absent value, or one that cannot be read as a
// selection, leaves the default selection and is not an error.
tl::expected<SelectedModel, host::StoreError> load_selected_models(
    const host::AppHandle& app, const std::vector<svc::ModelFile>& installed) {
    auto store = app.stores().open(std::string(kSelectedModelStore));
    if (!store) {
        return tl::unexpected(store.error());
    }
    SelectedModel selection;
    if (auto value = (*store)->get(std::string(kSelectedModelsKey))) {
        if (auto read = selected_model_from_json(*value)) {
            selection = std::move(*read);
        }
    }
    // Runs before the matching below, which skips Online choices: a role filled in here goes
    // through the same comparison with the installed files as one read from the store.
    if ((*store)->lost()) {
        lost_choice(selection, installed);
    }
    common::log::info(kTarget, "get selected models {}", debug(selection));
    match_installed(selection.embedding, installed, "embedding");
    match_installed(selection.rename, installed, "rename");
    common::log::info(kTarget, "load selected models {}", debug(selection));
    return selection;
}

tl::expected<void, host::StoreError> store_selected_models(const SelectedModel& selection,
                                                           const host::AppHandle& app) {
    common::log::info(kTarget, "store selected models {}", debug(selection));
    auto value = to_json(selection);
    auto store = app.stores().open(std::string(kSelectedModelStore));
    if (!store) {
        return tl::unexpected(store.error());
    }
    return (*store)->set(std::string(kSelectedModelsKey), std::move(value));
}

// Returns a copy made while the lock is held, so the caller can go on using it after the lock is
// released, whatever happens to the shared selection then.
boost::asio::awaitable<SelectedModel> current_selection(ModelState& state) {
    auto guard = co_await state.lock.lock();
    co_return state.selection;
}

}  // namespace desktop
