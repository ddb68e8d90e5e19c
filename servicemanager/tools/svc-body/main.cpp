// svc-body KIND BODY|@FILE
//
// Reads one body the way the service-manager routes read theirs (media type application/json) and
// prints the decoded record's debug form, or the answer's status and text. KIND: install, service,
// models (a model list), remove, kel-config (a .kel_config text, read as the configuration file).
#include <servicemanager/body.hpp>
#include <servicemanager/kel_config.hpp>
#include <servicemanager/requests.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using namespace service_manager;

template <class T>
int print_body(const std::string& body) {
    const auto record = read_json_body<T>(std::string_view("application/json"), body);
    if (!record) {
        std::cout << record.error().status << ' ' << record.error().message << '\n';
        return 1;
    }
    std::cout << debug(*record) << '\n';
    return 0;
}

int usage() {
    std::cerr << "usage: svc-body install|service|models|remove|kel-config BODY|@FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return usage();
    const std::string kind = argv[1];
    std::string body = argv[2];
    if (!body.empty() && body.front() == '@') {
        std::ifstream file(body.substr(1), std::ios::binary);
        if (!file) {
            std::cerr << "svc-body: cannot read " << body.substr(1) << '\n';
            return 2;
        }
        std::ostringstream text;
        text << file.rdbuf();
        body = text.str();
    }
    if (kind == "install")
        return print_body<InstallRequest>(body);
    if (kind == "service")
        return print_body<ServiceRequest>(body);
    if (kind == "models")
        return print_body<ModelList>(body);
    if (kind == "remove")
        return print_body<RemoveModel>(body);
    if (kind == "kel-config") {
        const auto config = read_kel_config(body);
        if (!config) {
            std::cout << config_parse_error(config.error()) << '\n';
            return 1;
        }
        std::cout << debug(*config) << '\n';
        return 0;
    }
    return usage();
}
