/*
 * Maps file names to MIME types and supplies random numbers for the HTTP client. The type lookup
 * depends only on its argument and a constant table. The random source is a callable that owns its
 * generator and lock, so it can be kept and called from several threads.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <random>

#include "common/http_client.hpp"

namespace common::http_client {

std::string guess_content_type(const std::filesystem::path& path) {
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    // Keys are lower case and have no dot, because the lookup compares them exactly with an
    // extension prepared that way.
    static constexpr Entry kTypes[] = {
        {"bin", "application/octet-stream"},
        {"bmp", "image/bmp"},
        {"csv", "text/csv"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"gif", "image/gif"},
        {"gz", "application/gzip"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "text/javascript"},
        {"json", "application/json"},
        {"log", "text/plain"},
        {"md", "text/markdown"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"tar", "application/x-tar"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"toml", "text/x-toml"},
        {"txt", "text/plain"},
        {"webp", "image/webp"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"xml", "text/xml"},
        {"yaml", "text/x-yaml"},
        {"yml", "text/x-yaml"},
        {"zip", "application/zip"},
    };
    std::string extension = path.extension().string();
    // An extension of just "." has size 1 and falls through to the default, as does an empty one.
    // For "x.tar.gz" the extension is ".gz", which gives "application/gzip".
    if (extension.size() > 1) {
        extension.erase(0, 1);
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& entry : kTypes) {
            if (entry.extension == extension) {
                return std::string(entry.type);
            }
        }
    }
    return "application/octet-stream";
}

RandomSource default_random_source() {
    // Copies of the returned callable share one engine and one mutex through these pointers.
    // Drawing advances the engine, so each draw holds the lock.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto lock = std::make_shared<std::mutex>();
    return [engine, lock] {
        std::lock_guard guard(*lock);
        return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    };
}

}  // namespace common::http_client
