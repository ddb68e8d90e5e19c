// Process-wide identity values of the desktop program and the free-port search for its model servers.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace util {

// Set-once: the first call stores the serial, later calls change nothing.
void init_device_sn(std::string serial);
// Ends the program with "Device SN should be initialized" when called before init_device_sn.
const std::string& device_sn();

// Set-once like the serial.
void init_app_version(std::string version);
// Ends the program with "App version should be initialized" when called before init_app_version.
const std::string& get_app_version();

// While true no usage event leaves the machine. Starts false; the start-up stores the saved setting into it
// (exchange) before anything is sent, and a configuration update can only clear it (AND).
std::atomic<bool>& fly_mode_flag();

// The first port from `first` up to 65534 on which a TCP listener on 0.0.0.0 can be opened (and is closed
// again at once); absent when there is none.
std::optional<std::uint16_t> find_free_port(std::uint16_t first);

// A random version-4 UUID in its canonical lower-case hyphenated form.
std::string random_uuid_v4();

}  // namespace util
