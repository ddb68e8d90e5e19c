// A fake of GitHub's release listing for one repository on loopback: GET /repos/OWNER/REPO/releases with
// the query keys page and per_page, answering JSON pages of the releases added; .../releases/latest with
// the release added last; .../releases/assets/ID with a redirect to that asset's browser_download_url;
// and scripted answers (error statuses, redirects, resets) served in turn before all of these.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/scripted_http_server.hpp"

namespace test_support {

class FakeReleaseApi {
  public:
    FakeReleaseApi(std::string owner, std::string repo);
    ~FakeReleaseApi();

    // A complete release record with the given tag and assets (name, download URL).
    static nlohmann::json release(const std::string& tag,
                                  const std::vector<std::pair<std::string, std::string>>& assets);
    void add_release(nlohmann::json release);
    void script(std::vector<HttpAction> actions);

    std::string url() const;  // the API base, "http://127.0.0.1:PORT"
    std::string releases_path() const;
    std::vector<HttpExchange> requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
