/*
 * Reads the service manager's request records from JSON and renders them as debug text. Install
 * and remove requests go through the reader's field table, while ServiceRequest is walked member
 * by member because its service kind is spread over keys of the same object. Read failures stay in
 * the Reader, so the functions return nothing. The debug overloads call one another for nested
 * records and share debug_list for sequences.
 */
#include <servicemanager/requests.hpp>

#include <common/debug_text.hpp>

namespace service_manager {

namespace {

namespace dt = common::debug_text;
using common::json::Content;
using common::json::Reader;

// Renders the items in order with the given callable; the texts are built first because dt::list
// takes finished strings. An empty vector prints as [].
template <class T, class F>
std::string debug_list(const std::vector<T>& items, F&& each) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const T& item : items)
        texts.push_back(each(item));
    return dt::list(texts);
}

}  // namespace

void json_read(Reader& r, InstallRequest& out) {
    using common::json::field;
    r.read_struct("InstallRequest", out, field("services", &InstallRequest::services),
                  field("port", &InstallRequest::port), field("install_path", &InstallRequest::install_path),
                  field("force", &InstallRequest::force));
}

void json_read(Reader& r, ServiceRequest& out) {
    // With no accepted form there is nothing to walk or to end, and out stays as the caller passed
    // it.
    const auto form = r.begin("struct ServiceRequest", false, true);
    if (form == Reader::Form::None)
        return;
    // Every key but "models" is kept until the object ends; the kind is then read from its own keys.
    std::vector<Content::Member> kept;
    bool seen_models = false;
    std::string key;
    while (r.next_member(key)) {
        if (key == "models") {
            // The check comes before the read, so a second "models" never overwrites the first.
            // The member is left before the failure is recorded on the record itself, and the
            // break skips the shared leave below, which keeps it to one leave per member.
            if (seen_models) {
                r.leave();
                r.fail_record("duplicate field `models`");
                break;
            }
            seen_models = true;
            r.read(out.models);
        } else {
            // "config" may arrive before "type", so its meaning is unknown here and the value is
            // held as generic content.
            kept.push_back(Content::Member{key, r.read_content()});
        }
        r.leave();
        if (!r.ok())
            break;
    }
    if (r.ok()) {
        // Unknown keys are dropped here: of "config", "extra" and "type", only the first and last
        // go on, in arrival order.
        std::vector<Content::Member> kind_members;
        for (Content::Member& member : kept) {
            if (member.key == "type" || member.key == "config")
                kind_members.push_back(std::move(member));
        }
        r.read_kept(Content::object(std::move(kind_members)),
                    [&out](Reader& inner) { inner.read(out.service_type); });
    }
    r.end(form);
}

void json_read(Reader& r, RemoveModel& out) {
    using common::json::field;
    r.read_struct("RemoveModel", out, field("models", &RemoveModel::models),
                  field("remove_cache", &RemoveModel::remove_cache));
}

std::string debug(const InstallRequest& request) {
    // An absent port prints None, while a present but empty list prints Some([]).
    const auto port =
        request.port
            ? "Some(" + debug_list(*request.port, [](std::uint16_t p) { return std::to_string(p); }) + ")"
            : std::string("None");
    const auto force = request.force ? std::string("Some(") + (*request.force ? "true" : "false") + ")"
                                     : std::string("None");
    return dt::Record("InstallRequest")
        .field("services", debug_list(request.services, [](const ServiceType& t) { return debug(t); }))
        .field("port", port)
        .field("install_path", dt::quoted_option(request.install_path))
        .field("force", force)
        .finish();
}

std::string debug(const ServiceRequest& request) {
    const auto models = request.models ? "Some(" + debug(*request.models) + ")" : std::string("None");
    return dt::Record("ServiceRequest")
        .field("service_type", debug(request.service_type))
        .field("models", models)
        .finish();
}

std::string debug(const RemoveModel& request) {
    return dt::Record("RemoveModel")
        .field("models", debug(request.models))
        .field("remove_cache", request.remove_cache ? "true" : "false")
        .finish();
}

std::string debug(const ModelTypeList& roles) {
    // Prints the variant's name and not the input spelling, so a role read from "llm" shows as
    // Llm.
    return debug_list(roles, [](ModelType t) { return std::string(variant_name(t)); });
}

std::string debug(const ModelList& models) {
    return debug_list(models, [](const ModelDesc& m) { return debug(m); });
}

std::string debug(const JobIdList& ids) {
    return debug_list(ids, [](const std::string& id) { return dt::quoted(id); });
}

}  // namespace service_manager
