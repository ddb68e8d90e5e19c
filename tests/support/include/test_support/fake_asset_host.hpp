// A fake download site on loopback: files by path, with scripted answers (error statuses, redirects,
// connection resets) served in turn before a path's file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "test_support/scripted_http_server.hpp"

namespace test_support {

class FakeAssetHost {
  public:
    FakeAssetHost();
    ~FakeAssetHost();

    void put(std::string path, std::string body, std::string content_type = "application/octet-stream");
    // Answers for the next requests of PATH, in turn; once used up the path's file is served.
    void script(std::string path, std::vector<HttpAction> actions);

    std::string url() const;             // "http://127.0.0.1:PORT"
    std::string other_host_url() const;  // the same server as "http://localhost:PORT", another host name
    std::vector<HttpExchange> requests() const;
    std::size_t count(const std::string& path) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
