/*
 * Builds the OpenAPI fragments for the service endpoints: component schemas for the request bodies
 * and operations that refer to them. Schemas point to one another by name through ref(), so a
 * document using them must register each under exactly that name. Small helpers return Json values
 * that the larger builders move into place. The service type schema is generated from the
 * ServiceKind values and their has_* properties, while the others are written out by hand and must
 * be kept in step with the readers.
 */
#include <servicemanager/openapi.hpp>

#include <servicemanager/service_type.hpp>

#include <array>

namespace service_manager::openapi {

namespace {

// Indexed by ServiceKind, so the order must follow the enum. Too many entries fail to compile, but
// too few would leave empty descriptions at the end without an error.
constexpr std::array<std::string_view, kServiceKindCount> kDescriptions = {
    "WasmEdge runtime service",
    "Redis service, used for async job processing",
    "PostgreSQL service, used for data storage",
    "Qdrant service, used for vector search functionality",
    "Pre-installed WasmEdge service",
    "KelAgent service, used for managing WasmEdge services",
    "PipelineJob service, used for managing pipeline jobs",
    "LocalSync service, used for local synchronization",
    "Tessary service, used for managing WasmEdge files",
    "Tessary service, Download version",
    "Quenda service, used for managing document AI services",
    "PackedQuenda service, used for managing packed document AI services",
};

// The name is not checked against any list; ref("ModelDesc") gives
// "#/components/schemas/ModelDesc".
Json ref(std::string_view name) {
    return Json{{"$ref", "#/components/schemas/" + std::string(name)}};
}

// Works on its own copy of the schema. It must be given an object, and it replaces a description
// that is already there.
Json described(Json schema, std::string_view description) {
    schema["description"] = description;
    return schema;
}

Json kind_schema(ServiceKind kind) {
    const std::string_view description = kDescriptions[static_cast<std::size_t>(kind)];
    Json type_property = Json::object();
    type_property["type"] = "string";
    // An enum with a single value ties this alternative to one kind, which is how a reader of the
    // oneOf tells the alternatives apart.
    type_property["enum"] = Json::array({variant_name(kind)});

    Json out = Json::object();
    out["type"] = "object";
    out["description"] = description;
    Json properties = Json::object();
    // A kind with a config must send it, even if nothing inside is mandatory. A kind without one
    // lists only "type".
    if (has_config(kind)) {
        out["required"] = Json::array({"config", "type"});
        Json config = Json::object();
        config["type"] = "object";
        config["description"] = description;
        // path is required where it exists. sock is never listed as required and may also be null,
        // so a kind with only a sock accepts an empty config object.
        if (has_path(kind))
            config["required"] = Json::array({"path"});
        Json config_properties = Json::object();
        if (has_path(kind))
            config_properties["path"] = Json{{"type", "string"}};
        if (has_sock(kind))
            config_properties["sock"] = Json{{"type", Json::array({"string", "null"})}};
        config["properties"] = std::move(config_properties);
        properties["config"] = std::move(config);
    } else {
        out["required"] = Json::array({"type"});
    }
    properties["type"] = std::move(type_property);
    out["properties"] = std::move(properties);
    return out;
}

// Describes just the 200 answer, a plain string; rejections are not part of the description.
Json text_success() {
    Json content = Json::object();
    content["text/plain"] = Json{{"schema", Json{{"type", "string"}}}};
    Json ok = Json::object();
    ok["description"] = "Success";
    ok["content"] = std::move(content);
    Json responses = Json::object();
    responses["200"] = std::move(ok);
    return responses;
}

Json json_request_body(Json schema) {
    Json content = Json::object();
    content["application/json"] = Json{{"schema", std::move(schema)}};
    Json body = Json::object();
    body["content"] = std::move(content);
    body["required"] = true;
    return body;
}

// Without a summary the key is left out, not set to null. The body schema is taken by value and
// moved on into the request body.
Json operation(std::optional<std::string_view> summary, std::string_view id, Json body_schema) {
    Json out = Json::object();
    if (summary)
        out["summary"] = *summary;
    out["operationId"] = id;
    out["requestBody"] = json_request_body(std::move(body_schema));
    out["responses"] = text_success();
    return out;
}

}  // namespace

Json service_type_schema() {
    Json one_of = Json::array();
    // Goes by kServiceKindCount, so a new kind appears here by itself, provided that kDescriptions
    // has its text and the enum values run from 0 without gaps.
    for (std::size_t i = 0; i < kServiceKindCount; ++i)
        one_of.push_back(kind_schema(static_cast<ServiceKind>(i)));
    Json out = Json::object();
    out["oneOf"] = std::move(one_of);
    out["description"] =
        "Enumeration of supported service types.\n\nEach variant represents a different kind of service that "
        "can be "
        "managed,\nwith optional documentation about their purposes.";
    return out;
}

// Only services is required. The other three may be missing or null, hence the type lists that
// include "null".
Json install_request_schema() {
    Json properties = Json::object();
    properties["force"] =
        described(Json{{"type", Json::array({"boolean", "null"})}}, "force install, default is false");
    properties["install_path"] = described(Json{{"type", Json::array({"string", "null"})}},
                                           "install path, option, default $HOME/.norkel");
    Json port = Json::object();
    // The whole list may be null, but its items are plain integers and may not.
    port["type"] = Json::array({"array", "null"});
    port["items"] = Json{{"type", "integer"}};
    properties["port"] = described(std::move(port), "service port, option");
    Json services = Json::object();
    services["type"] = "array";
    services["items"] = ref("ServiceType");
    properties["services"] = described(std::move(services), "List of services to install.");

    Json out = Json::object();
    out["type"] = "object";
    out["description"] = "Install Request";
    out["required"] = Json::array({"services"});
    out["properties"] = std::move(properties);
    return out;
}

Json service_request_schema() {
    Json models = Json::object();
    models["type"] = Json::array({"array", "null"});
    models["items"] = ref("ModelDesc");
    Json object = Json::object();
    object["type"] = "object";
    object["properties"] = Json{{"models", std::move(models)}};
    Json out = Json::object();
    // allOf puts both parts on the same level: a request is a service object with an optional
    // "models" key beside "type", as in {"type":"Redis","models":[]}, not a wrapper around one.
    out["allOf"] = Json::array({ref("ServiceType"), std::move(object)});
    return out;
}

Json model_desc_schema() {
    Json properties = Json::object();
    properties["name"] = described(Json{{"type", "string"}}, "Name of the model");
    // The description is placed next to "$ref" in the same object.
    properties["type"] = described(ref("ModelType"), "Type/category of the model");
    Json out = Json::object();
    out["type"] = "object";
    out["description"] =
        "Simplified model description for API/configuration use.\n\nContains just the essential identifying "
        "information:\n- Model name\n- Model type";
    out["required"] = Json::array({"name", "type"});
    out["properties"] = std::move(properties);
    return out;
}

Json model_type_schema() {
    Json out = Json::object();
    out["type"] = "string";
    out["description"] =
        "Enumeration of supported AI model types.\n\nEach variant represents a different category of models "
        "with:\n- Serialization aliases for API compatibility\n- Type-specific configurations";
    // Lists the capitalised names, which are the ones written in answers; the reader also accepts
    // the lower-case forms.
    out["enum"] = Json::array({"Llm", "Embedding", "Reranker", "Rename"});
    return out;
}

Json remove_model_schema() {
    Json models = Json::object();
    models["type"] = "array";
    models["items"] = ref("ModelDesc");
    Json properties = Json::object();
    properties["models"] = described(std::move(models), "a list of model names to remove");
    properties["remove_cache"] =
        described(Json{{"type", "boolean"}}, "if true, remove the model and the cache");
    Json out = Json::object();
    out["type"] = "object";
    // Both keys are mandatory here, so remove_cache has to be sent even when it is false.
    out["required"] = Json::array({"models", "remove_cache"});
    out["properties"] = std::move(properties);
    return out;
}

Json start_operation() {
    return operation("start the specified service", "start", ref("ServiceRequest"));
}

Json stop_operation() {
    return operation("Stop the specified service", "stop", ref("ServiceRequest"));
}

Json alive_operation() {
    return operation("query the status of the specified service", "alive", ref("ServiceRequest"));
}

// The only operation here without a summary; its body schema is not a reference but an inline one
// that just gives null as the default.
Json shutdown_operation() {
    return operation(std::nullopt, "handle_shutdown", Json{{"default", nullptr}});
}

// The names must equal those passed to ref(). ModelDesc refers to ModelType, which is not in this
// list, so a document using these schemas must also register model_type_schema() under that name.
Schemas service_request_schemas() {
    return {{"ServiceRequest", service_request_schema()},
            {"ServiceType", service_type_schema()},
            {"ModelDesc", model_desc_schema()}};
}

}  // namespace service_manager::openapi
