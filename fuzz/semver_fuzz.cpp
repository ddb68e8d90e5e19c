// Versions and version requirements: the first line is a version, the second a requirement.
#include <cstdint>
#include <string_view>

#include "vastrel/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const auto version = vastrel::Version::parse(input.substr(0, nl));
    const auto req = vastrel::VersionReq::parse(nl == input.npos ? input : input.substr(nl + 1));
    if (version) {
        // The text form reads back as the same version.
        const auto again = vastrel::Version::parse(version->to_string());
        if (!again || !(*again == *version)) {
            __builtin_trap();
        }
    }
    if (version && req) {
        (void)req->matches(*version);
        (void)req->to_string();
    }
    return 0;
}
