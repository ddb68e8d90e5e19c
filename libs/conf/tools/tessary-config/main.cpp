// Builds the backend configuration from the environment (after ".env", which never overrides a set
// variable) and prints its masked record, or the build error with status 1.
#include <common/env.hpp>
#include <conf/config.hpp>
#include <cstdio>

int main() {
    // Without a file the variables come from the environment alone.
    (void)common::env::load_nearest(".env");
    const auto config = conf::BackendConfig::from_env();
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().to_string().c_str());
        return 1;
    }
    std::printf("config: %s\n", conf::describe(*config).c_str());
    return 0;
}
