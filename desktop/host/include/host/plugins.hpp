// The framework's plugins, in the form the program adds them to its builder, and their native calls.
//
//   log     "plugin:log|log" {level: 1 (trace) .. 5 (error), message, location?}: the page's records go
//           into the process's logger under the target "webview"; the plugin installs no logger.
//   store   the JSON stores of AppHandle::stores(); "plugin:store|get" {path, key}, "|set" {path, key,
//           value}, "|save" {path}.
//   dialog  "plugin:dialog|open" {directory?: true, multiple?: false, title?, filters?: [{name,
//           extensions}]}: a folder picker, or with directory false a file picker; the path (the array
//           of paths with multiple), or null when cancelled.
//   fs      "plugin:fs|exists" {path}; "|read_dir" {path}: [{name, isDirectory, isFile, isSymlink}] in
//           listing order (isDirectory and isFile follow links).
//   os      "plugin:os|platform", "|arch", "|version", "|locale", "|hostname".
//   opener  "plugin:opener|open_url" {url} (http, https or mailto only), "|open_path" {path} (an existing
//           path): handed to xdg-open.
//   shell   the sidecar programs of host/shell.hpp (no page commands).
//   http    "plugin:http|fetch" {method, url, headers?, body?} (http and https only): {status, headers,
//           body}.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "host/app.hpp"

namespace host::plugins {

std::unique_ptr<Plugin> log();
std::unique_ptr<Plugin> store();
std::unique_ptr<Plugin> dialog();
std::unique_ptr<Plugin> fs();
std::unique_ptr<Plugin> os();
std::unique_ptr<Plugin> opener();
std::unique_ptr<Plugin> shell();
std::unique_ptr<Plugin> http();

// "linux", the machine's architecture ("x86_64"), the kernel release, the locale ("en-US").
std::string os_platform();
std::string os_arch();
std::string os_version();
std::string os_locale();

// Hands the target to xdg-open. Only http, https and mailto URLs and existing paths are opened.
[[nodiscard]] tl::expected<void, std::string> open_url(const std::string& url);
[[nodiscard]] tl::expected<void, std::string> open_path(const std::filesystem::path& path);

}  // namespace host::plugins
