// Request bodies of the service-manager routes.
#include <cstdint>
#include <string_view>

#include "servicemanager/body.hpp"
#include "servicemanager/requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same bytes are decoded as five request types under a fixed content type. The results are
    // dropped: a malformed body is an expected outcome, and only a crash or an escaping exception
    // counts.
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    using namespace service_manager;
    (void)read_json_body<InstallRequest>("application/json", body);
    (void)read_json_body<ServiceRequest>("application/json", body);
    (void)read_json_body<RemoveModel>("application/json", body);
    (void)read_json_body<ModelList>("application/json", body);
    (void)read_json_body<JobIdList>("application/json", body);
    return 0;
}
