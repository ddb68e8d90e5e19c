/*
 * Reads and writes the configuration as JSON, and formats it for logs. read_kel_config goes
 * through the json_read overloads, and kel_config_text writes the layout they accept, with each
 * service as a pair of type and port.
 */
#include <servicemanager/kel_config.hpp>

#include <common/debug_text.hpp>

namespace service_manager {

using common::json::Reader;

void json_read(Reader& r, ServiceEntry& out) {
    const std::string expecting = "a tuple of size 2";
    const auto form = r.begin(expecting, true, false);
    // Nothing was opened in this case, so there is nothing to close with end().
    if (form == Reader::Form::None)
        return;
    for (std::size_t i = 0; i < 2; ++i) {
        // next_element returns false both at the end of the array and after a fault. Only the
        // former is a length error, as in "invalid length 1" for a lone service; an earlier fault
        // keeps its own message.
        if (!r.next_element(i)) {
            if (r.ok())
                r.fail_record("invalid length " + std::to_string(i) + ", expected " + expecting);
            break;
        }
        if (i == 0) {
            r.read(out.service);
        } else {
            r.read(out.port);
        }
        r.leave();
        if (!r.ok())
            break;
    }
    r.end(form);
}

void json_read(Reader& r, KelConfig& out) {
    using common::json::field;
    r.read_struct("KelConfig", out, field("kel_home", &KelConfig::kel_home),
                  field("services", &KelConfig::services), field("version", &KelConfig::version));
}

tl::expected<KelConfig, common::json::Error> read_kel_config(std::string_view text) {
    auto config = common::json::from_str<KelConfig>(text);
    if (!config) {
        common::json::Error error = config.error();
        // Drops the field path, so a configuration fault is reported by message and position
        // alone.
        error.path.clear();
        return tl::unexpected(std::move(error));
    }
    return config;
}

SvcConfigError config_parse_error(const common::json::Error& error) {
    return SvcConfigError{SvcConfigError::Kind::ConfigParse, error.to_string()};
}

std::string debug(const KelConfig& config) {
    namespace dt = common::debug_text;
    std::vector<std::string> services;
    for (const ServiceEntry& entry : config.services) {
        const std::string port =
            entry.port ? "Some(" + std::to_string(*entry.port) + ")" : std::string("None");
        services.push_back("(" + debug(entry.service) + ", " + port + ")");
    }
    return dt::Record("KelConfig")
        .field("kel_home", dt::quoted(config.kel_home))
        .field("services", dt::list(services))
        .field("version", dt::quoted_option(config.version))
        .finish();
}

std::string kel_config_text(const KelConfig& config) {
    using common::json::OrderedJson;
    OrderedJson services = OrderedJson::array();
    // A missing port is written as null and not left out, because reading demands two elements.
    for (const ServiceEntry& entry : config.services)
        services.push_back(OrderedJson::array(
            {to_json(entry.service), entry.port ? OrderedJson(*entry.port) : OrderedJson()}));
    OrderedJson out = OrderedJson::object();
    out["kel_home"] = config.kel_home;
    out["services"] = std::move(services);
    out["version"] = config.version ? OrderedJson(*config.version) : OrderedJson();
    return common::json::to_string_pretty(out);
}

}  // namespace service_manager
