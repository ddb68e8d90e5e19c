/*
 * Reads a service kind with its configuration from JSON, writes it back and gives its names.
 * json_read picks the object or the array form; both settle the kind before they read "config",
 * because the kind decides whether that value must be null or an object and which of `path` and
 * `sock` count in it. Errors are kept in the Reader rather than returned, so the helpers test
 * r.ok() between steps, and the output may be partly filled when a read fails. The two name tables
 * are indexed by the enum value.
 */
#include <servicemanager/service_type.hpp>

#include <common/debug_text.hpp>

#include <algorithm>
#include <array>

namespace service_manager {

namespace {

using common::json::Content;
using common::json::Reader;

// The order must be that of ServiceKind, because a position is cast to a kind and back: "Redis"
// stands at 1 and is read as the kind with value 1. Error messages list the names in this order
// too.
constexpr std::array<std::string_view, kServiceKindCount> kNames = {
    "WasmEdge",    "Redis",     "Postgres",      "Qdrant",  "PackedWasmEdge", "KelAgent",
    "PipelineJob", "LocalSync", "PackedTessary", "Tessary", "Quenda",         "PackedQuenda",
};
// Same order as kNames; an entry out of place gives a kind the name of another.
constexpr std::array<std::string_view, kServiceKindCount> kServiceNames = {
    "wasmedge",     "redis",      "postgres",       "qdrant",  "packed-wasmedge", "kelagent",
    "pipeline-job", "local-sync", "packed-tessary", "tessary", "quenda",          "packed-quenda",
};

// The result indexes the tables unchecked, so the kind must be one of the enumerators.
std::size_t index_of(ServiceKind kind) {
    return static_cast<std::size_t>(kind);
}

// The fields of a kind's "config" object; the configuration has no array form.
void read_config_object(Reader& r, ServiceKind kind, ServiceType& out) {
    const auto form = r.begin("struct variant ServiceType::" + std::string(variant_name(kind)), false, true);
    if (form == Reader::Form::None)
        return;
    bool seen_path = false;
    bool seen_sock = false;
    std::string key;
    while (r.next_member(key)) {
        // A key counts only if the kind has that field. For KelAgent a "path" is skipped like an
        // unknown key, even when it is repeated.
        const bool is_path = key == "path" && has_path(kind);
        const bool is_sock = key == "sock" && has_sock(kind);
        if ((is_path && seen_path) || (is_sock && seen_sock)) {
            // Leaving the key first puts the error on the object: `config: duplicate field`, not
            // `config.path: duplicate field`.
            r.leave();
            r.fail_record("duplicate field `" + key + "`");
            break;
        }
        if (is_path) {
            seen_path = true;
            out.path = r.read_string();
        } else if (is_sock) {
            seen_sock = true;
            // Null leaves the sock empty, and so does a missing key; only `path` is required
            // below.
            r.read(out.sock);
        } else {
            r.skip();
        }
        r.leave();
        if (!r.ok())
            break;
    }
    if (r.ok() && has_path(kind) && !seen_path)
        r.fail_record("missing field `path`");
    r.end(form);
}

// The value of "config" (or the second element of the array form) for a known kind.
void read_config(Reader& r, ServiceKind kind, ServiceType& out) {
    // A kind without configuration accepts null here and nothing else, so even `{}` is an error
    // for Redis.
    if (!has_config(kind)) {
        r.read_null("unit variant ServiceType::" + std::string(variant_name(kind)));
        return;
    }
    read_config_object(r, kind, out);
}

// The tag may be a plain name or a map of one name to null, as in {"Qdrant":null}.
std::optional<ServiceKind> read_tag(Reader& r) {
    const auto index = r.read_unit_variant(kNames);
    if (!index)
        return std::nullopt;
    return static_cast<ServiceKind>(*index);
}

void read_object_form(Reader& r, Reader::Form form, ServiceType& out) {
    std::optional<ServiceKind> kind;
    std::optional<Content> kept;  // a "config" met before "type"
    bool seen_config = false;
    std::string key;
    while (r.next_member(key)) {
        const bool is_tag = key == "type";
        const bool is_content = key == "config";
        // A set kind doubles as the mark that "type" was seen; "config" needs its own flag because
        // it may come before the kind is known.
        if ((is_tag && kind) || (is_content && seen_config)) {
            r.leave();
            r.fail_record("duplicate field `" + key + "`");
            break;
        }
        // True only in the pass that reads "type" after an earlier "config", so the kept value is
        // read once, and only after leave() has closed the "type" key.
        bool kept_waits = false;
        if (is_tag) {
            kind = read_tag(r);
            // This replaces the whole output, so it has to run before any configuration is read
            // into it.
            if (kind)
                out = ServiceType::plain(*kind);
            kept_waits = kept.has_value();
        } else if (is_content) {
            seen_config = true;
            if (kind) {
                read_config(r, *kind, out);
            } else {
                // Without the kind there is no telling what the value should look like, so it is
                // stored until "type" arrives.
                kept = r.read_content();
            }
        } else {
            r.skip();
        }
        r.leave();
        // A kept "config" is read as the kind's configuration, reported at the kind itself.
        if (kept_waits && r.ok())
            r.read_kept(*kept, [&](Reader& inner) { read_config(inner, *kind, out); });
        if (!r.ok())
            break;
    }
    if (r.ok()) {
        // Redis may omit "config", but KelAgent may not, although its only field is optional:
        // `{"type":"KelAgent"}` fails and `"config":{}` passes.
        if (!kind) {
            r.fail_record("missing field `type`");
        } else if (!seen_config && has_config(*kind)) {
            r.fail_record("missing field `config`");
        }
    }
    r.end(form);
}

void read_array_form(Reader& r, Reader::Form form, ServiceType& out) {
    const std::string expecting = "adjacently tagged enum ServiceType";
    std::optional<ServiceKind> kind;
    // Element 0 is the kind, here only as a string, and element 1 the configuration. The second is
    // required even where it must be null: ["Postgres",null] is read, ["Postgres"] is an error of
    // length 1.
    if (r.next_element(0)) {
        const std::string name = r.read_string("variant identifier");
        if (r.ok()) {
            kind = kind_from_name(name);
            if (!kind)
                r.fail("unknown variant `" + name + "`, expected " +
                       common::json::detail::expecting_one_of(kNames));
        }
        r.leave();
    } else if (r.ok()) {
        r.fail_record("invalid length 0, expected " + expecting);
    }
    if (r.ok() && kind) {
        out = ServiceType::plain(*kind);
        if (r.next_element(1)) {
            read_config(r, *kind, out);
            r.leave();
        } else if (r.ok()) {
            r.fail_record("invalid length 1, expected " + expecting);
        }
    }
    r.end(form);
}

}  // namespace

// Path and sock stay empty; for a kind that needs a path the caller fills it in afterwards.
ServiceType ServiceType::plain(ServiceKind kind) {
    ServiceType out;
    out.kind = kind;
    return out;
}
ServiceType ServiceType::packed_wasm_edge(std::string path) {
    ServiceType out = plain(ServiceKind::PackedWasmEdge);
    out.path = std::move(path);
    return out;
}
ServiceType ServiceType::kel_agent(std::optional<std::string> sock) {
    ServiceType out = plain(ServiceKind::KelAgent);
    out.sock = std::move(sock);
    return out;
}
ServiceType ServiceType::packed_tessary(std::optional<std::string> sock, std::string path) {
    ServiceType out = plain(ServiceKind::PackedTessary);
    out.sock = std::move(sock);
    out.path = std::move(path);
    return out;
}
ServiceType ServiceType::tessary(std::optional<std::string> sock) {
    ServiceType out = plain(ServiceKind::Tessary);
    out.sock = std::move(sock);
    return out;
}
ServiceType ServiceType::packed_quenda(std::string path) {
    ServiceType out = plain(ServiceKind::PackedQuenda);
    out.path = std::move(path);
    return out;
}

std::span<const std::string_view> variant_names() {
    return kNames;
}

std::string_view variant_name(ServiceKind kind) {
    return kNames[index_of(kind)];
}

// The match is exact, case included: "redis" is a service name and finds no kind.
std::optional<ServiceKind> kind_from_name(std::string_view name) {
    const auto it = std::find(kNames.begin(), kNames.end(), name);
    if (it == kNames.end())
        return std::nullopt;
    return static_cast<ServiceKind>(it - kNames.begin());
}

// Reading, writing and the debug text all consult this and has_sock, so a kind that gains a field
// must be listed here.
bool has_path(ServiceKind kind) {
    return kind == ServiceKind::PackedWasmEdge || kind == ServiceKind::PackedTessary ||
           kind == ServiceKind::PackedQuenda;
}

bool has_sock(ServiceKind kind) {
    return kind == ServiceKind::KelAgent || kind == ServiceKind::PackedTessary ||
           kind == ServiceKind::Tessary;
}

std::string_view service_name(ServiceKind kind) {
    return kServiceNames[index_of(kind)];
}

std::string debug(const ServiceType& type) {
    namespace dt = common::debug_text;
    dt::Record record(variant_name(type.kind));
    if (has_sock(type.kind))
        record.field("sock", dt::quoted_option(type.sock));
    if (has_path(type.kind))
        record.field("path", dt::quoted(type.path));
    return record.finish();
}

// An empty sock is written as null and a kind without configuration gets no "config" key;
// json_read accepts both. Keys keep the order of insertion, sock before path.
common::json::OrderedJson to_json(const ServiceType& type) {
    common::json::OrderedJson out = common::json::OrderedJson::object();
    out["type"] = variant_name(type.kind);
    if (!has_config(type.kind))
        return out;
    common::json::OrderedJson config = common::json::OrderedJson::object();
    if (has_sock(type.kind))
        config["sock"] = type.sock ? common::json::OrderedJson(*type.sock) : common::json::OrderedJson();
    if (has_path(type.kind))
        config["path"] = type.path;
    out["config"] = std::move(config);
    return out;
}

// When neither form fits, begin() has already recorded the type error and the output is left as it
// was.
void json_read(Reader& r, ServiceType& out) {
    const auto form = r.begin("adjacently tagged enum ServiceType", true, true);
    if (form == Reader::Form::Object) {
        read_object_form(r, form, out);
    } else if (form == Reader::Form::Array) {
        read_array_form(r, form, out);
    }
}

}  // namespace service_manager
