// Loopback trace service for issue reports: collection creation, file uploads (multipart parsed) and e-mail
// updates, each answered as scripted and recorded.
#pragma once

#include <string>
#include <vector>

#include "test_support/loopback_server.hpp"

namespace test_support {

class IssueReportFake {
  public:
    // Routes below url_prefix(): POST /collections/new, POST /collections/{id}/file, PUT /collections/{id}.
    // Until told otherwise they answer with success, the creation with the id "collection-1".
    explicit IssueReportFake(std::string base_path = "/api/v1");

    std::string url_prefix() const;
    void answer_create(Reply reply);
    void answer_upload(Reply reply);
    void answer_email(Reply reply);

    // Requests of each route in arrival order; `captures[0]` holds the collection id of uploads and updates.
    std::vector<RecordedRequest> creations() const;
    std::vector<RecordedRequest> uploads() const;
    std::vector<RecordedRequest> email_updates() const;
    LoopbackServer& server() { return server_; }

  private:
    std::vector<RecordedRequest> of(const std::string& method, bool upload) const;
    std::string base_path_;
    LoopbackServer server_;
};

}  // namespace test_support
