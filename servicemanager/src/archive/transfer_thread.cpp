/*
 * Runs HTTP transfers on one background thread that drives a curl multi handle. Other threads only
 * queue new transfers and cancellations under a mutex and wake that thread, which takes both
 * lists, sets up the curl handles, and then alternates between driving them and polling. Curl's
 * header and body callbacks find their transfer through a Running object and pass the data on to
 * the functions in its TransferSpec. Once a transfer is running, it ends through finish, which
 * detaches it before reporting the outcome, except at process exit, where it is dropped silently.
 */
#include "transfer_thread.hpp"

#include <common/text.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace service_manager {
namespace {

namespace hc = common::http_client;
using Clock = std::chrono::steady_clock;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// One transfer and all the state its callbacks need. Curl keeps raw pointers to this object and to
// its error buffer, so it lives on the heap behind a unique_ptr and must not move while its handle
// is in use.
struct Running {
    TransferId id = 0;
    TransferSpec spec;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    char error_detail[CURL_ERROR_SIZE] = {0};
    // Taken when add creates the object, so time spent waiting in the queue counts towards
    // head_timeout.
    Clock::time_point started = Clock::now();
    long block_status = 0;  // status line of the header block being read
    hc::Headers block_headers;
    bool head_delivered = false;
    bool stopped_by_callback = false;
};

// Reports the head at most once; later calls just repeat the first verdict. The header, body and
// finish paths can all call it, and whichever comes first does the delivery.
bool deliver_head(Running& r) {
    if (r.head_delivered)
        return !r.stopped_by_callback;
    // Set before on_head runs, so the head counts as delivered even when the receiver refuses it.
    r.head_delivered = true;
    long status = r.block_status;
    // No status was read from a header line, so curl is asked for the one it knows.
    if (status == 0)
        curl_easy_getinfo(r.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (r.spec.on_head && !r.spec.on_head(status, r.block_headers))
        r.stopped_by_callback = true;
    return !r.stopped_by_callback;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Curl calls this for each header line, including the status line and the blank line that ends a
// block. Returning anything but n makes curl fail the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& r = *static_cast<Running*>(user);
    const size_t n = size * count;
    const std::string_view line = trimmed(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
        // A new answer begins: after a redirect or an interim 1xx answer.
        r.block_headers.clear();
        r.block_status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            // Builds the number digit by digit: "HTTP/1.1 404 Not Found" goes 4, 40, 404.
            // Characters that are not digits leave the value as it is.
            for (char c : line.substr(space + 1, 3))
                r.block_status = (c >= '0' && c <= '9') ? r.block_status * 10 + (c - '0') : r.block_status;
        }
        return n;
    }
    if (line.empty()) {
        // The end of one answer's head: the final one unless curl follows it or it is interim.
        const bool interim = r.block_status / 100 == 1;
        // A 3xx answer with a Location is a step that curl follows, so its head goes to
        // on_redirect. One without, such as 304, is a final answer and reaches on_head.
        const bool followed = r.block_status / 100 == 3 && hc::find_header(r.block_headers, "Location");
        if (followed && !r.head_delivered && r.spec.on_redirect)
            r.spec.on_redirect(r.block_headers);
        // The head_delivered test also covers a blank line after trailers, which arrive here once
        // the body is over.
        if (r.head_delivered || interim || followed)
            return n;
        return deliver_head(r) ? n : 0;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        r.block_headers.push_back(
            {std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
    return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto& r = *static_cast<Running*>(user);
    const size_t n = size * count;
    if (!deliver_head(r))
        return 0;
    if (r.spec.on_body && !r.spec.on_body(std::string_view(data, n))) {
        // Recorded because curl reports only a general write error for the short count; error_of
        // uses this flag to say Aborted instead.
        r.stopped_by_callback = true;
        return 0;
    }
    return n;
}

// The flag is checked first, since a stop asked for by the receiver would otherwise look like a
// transport failure. Curl's general text is followed by the detail from the error buffer when
// there is one.
hc::Error error_of(CURLcode code, const Running& r) {
    if (r.stopped_by_callback)
        return {hc::ErrorKind::Aborted, "the transfer was stopped by its receiver"};
    std::string message = curl_easy_strerror(code);
    if (r.error_detail[0] != '\0')
        message += ": " + std::string(r.error_detail);
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return {hc::ErrorKind::InvalidRequest, message};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return {hc::ErrorKind::Connect, message};
        case CURLE_OPERATION_TIMEDOUT:
            return {hc::ErrorKind::Timeout, message};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            return {hc::ErrorKind::Tls, message};
        default:
            return {hc::ErrorKind::Transport, message};
    }
}

class TransferThread {
  public:
    static TransferThread& instance() {
        static TransferThread thread;
        return thread;
    }

    // Only queues the work, so it returns before the transfer begins and any failure arrives
    // through on_end. Ids count up from 1, which leaves the default 0 of Running unused.
    TransferId add(TransferSpec spec) {
        std::lock_guard lock(mutex_);
        const TransferId id = ++last_id_;
        auto r = std::make_unique<Running>();
        r->id = id;
        r->spec = std::move(spec);
        pending_.push_back(std::move(r));
        curl_multi_wakeup(multi_);
        return id;
    }

    // Leaves the actual ending to the transfer thread, which owns the handles. An id that matches
    // no running transfer has no effect.
    void cancel(TransferId id) {
        std::lock_guard lock(mutex_);
        cancels_.push_back(id);
        curl_multi_wakeup(multi_);
    }

    TransferThread(const TransferThread&) = delete;
    TransferThread& operator=(const TransferThread&) = delete;

  private:
    // The order matters: curl's global setup precedes the first handle, and the thread starts last
    // because run uses multi_ at once.
    TransferThread() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }

    // At exit the transfers are dropped without their callbacks: nobody is left to hear the outcome.
    ~TransferThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            curl_multi_wakeup(multi_);
        }
        // From here on no other thread touches running_ or the multi handle, so both can be taken
        // apart without a lock.
        thread_.join();
        // Handles leave the multi handle before clear destroys them, and the multi handle itself
        // goes last, as libcurl requires.
        for (auto& [easy, r] : running_)
            curl_multi_remove_handle(multi_, easy);
        running_.clear();
        curl_multi_cleanup(multi_);
    }

    // Runs on the transfer thread and without the mutex, so an on_end called from here may queue
    // another transfer. On failure the object dies on return; on success it moves into running_.
    void begin(std::unique_ptr<Running> r) {
        r->easy.reset(curl_easy_init());
        if (!r->easy) {
            if (r->spec.on_end)
                r->spec.on_end(hc::Error{hc::ErrorKind::Transport, "cannot create a transfer handle"});
            return;
        }
        CURL* h = r->easy.get();
        curl_slist* list = nullptr;
        for (const auto& header : r->spec.headers) {
            // Curl reads "Name;" as a header with an empty value, whereas "Name:" with nothing
            // after it would remove the header instead.
            const std::string line =
                header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
            // A failed append returns null and leaves the old list intact, so the head is replaced
            // only on success.
            if (curl_slist* head = curl_slist_append(list, line.c_str()))
                list = head;
        }
        r->header_list.reset(list);
        curl_easy_setopt(h, CURLOPT_PRIVATE, r.get());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r->error_detail);
        // Keeps curl from using signals for timeouts, which would disturb a program with several
        // threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_URL, r->spec.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        // Downloads are few and long: a connection kept open after one would only hold the peer's slot.
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, r->spec.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, r->header_list.get());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r->spec.connect_timeout.count()));
        // Both values are needed: with 1000 and 30, a transfer that stays below 1000 bytes per
        // second for 30 seconds ends as a Timeout. If either is zero, no such check is set.
        if (r->spec.low_speed_limit > 0 && r->spec.low_speed_time.count() > 0) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(r->spec.low_speed_limit));
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r->spec.low_speed_time.count()));
        }
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, r.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, r.get());
        if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
            if (r->spec.on_end)
                r->spec.on_end(hc::Error{hc::ErrorKind::Transport, "cannot queue the transfer"});
            return;
        }
        running_.emplace(h, std::move(r));
    }

    // Takes the transfer off the multi handle before its last callback, which may start another one.
    void finish(CURL* easy, std::optional<hc::Error> error) {
        // A handle that is no longer in the map has already ended, so a second call does nothing
        // and on_end is not repeated.
        auto it = running_.find(easy);
        if (it == running_.end())
            return;
        // The local owner keeps the handle and the callbacks alive until on_end has returned, then
        // frees them.
        std::unique_ptr<Running> r = std::move(it->second);
        running_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        // A success whose head was not yet reported gets it now, so on_head precedes on_end. If
        // on_head refuses, the outcome becomes Aborted; the code passed here does not matter, as
        // error_of sees the flag first.
        if (!error && !deliver_head(*r))
            error = error_of(CURLE_WRITE_ERROR, *r);
        if (r->spec.on_end)
            r->spec.on_end(std::move(error));
    }

    void run() {
        while (true) {
            std::vector<std::unique_ptr<Running>> pending;
            std::vector<TransferId> cancels;
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                // Swapping empties both queues in one short lock. Callbacks later run without the
                // mutex, so they can call start_transfer or cancel_transfer. Transfers are begun
                // before cancellations are matched, so one queued and cancelled in the same round
                // is still found.
                pending.swap(pending_);
                cancels.swap(cancels_);
            }
            for (auto& r : pending)
                begin(std::move(r));
            const auto now = Clock::now();
            // Endings are collected first because finish erases from running_, which would break
            // the loop over it.
            std::vector<std::pair<CURL*, hc::Error>> ended;
            for (const auto& [easy, r] : running_) {
                if (std::find(cancels.begin(), cancels.end(), r->id) != cancels.end()) {
                    ended.emplace_back(easy, hc::Error{hc::ErrorKind::Cancelled, "download cancelled"});
                } else if (!r->head_delivered && r->spec.head_timeout.count() > 0 &&
                           now - r->started > r->spec.head_timeout) {
                    // The cast drops fractions, so a limit of 1500 ms is reported as 1 s.
                    const auto seconds =
                        std::chrono::duration_cast<std::chrono::seconds>(r->spec.head_timeout).count();
                    ended.emplace_back(easy, hc::Error{hc::ErrorKind::Timeout,
                                                       "no answer within " + std::to_string(seconds) + " s"});
                }
            }
            for (auto& [easy, error] : ended)
                finish(easy, std::move(error));
            int still_running = 0;
            curl_multi_perform(multi_, &still_running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                // The handle and the result are copied out because the message is no longer valid
                // once finish removes the handle.
                CURL* easy = message->easy_handle;
                const CURLcode code = message->data.result;
                auto it = running_.find(easy);
                if (it == running_.end())
                    continue;
                finish(easy, code == CURLE_OK ? std::nullopt : std::optional(error_of(code, *it->second)));
            }
            // Short enough to see head deadlines on time; curl's own timers wake the poll earlier.
            curl_multi_poll(multi_, nullptr, 0, 250, nullptr);
        }
    }

    // Guards pending_, cancels_, stopping_ and last_id_, the members shared between callers and
    // the transfer thread.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Running>> pending_;
    std::vector<TransferId> cancels_;
    bool stopping_ = false;
    TransferId last_id_ = 0;
    CURLM* multi_ = nullptr;
    std::map<CURL*, std::unique_ptr<Running>> running_;  // touched by the transfer thread only
    std::thread thread_;
};

}  // namespace

TransferId start_transfer(TransferSpec spec) {
    return TransferThread::instance().add(std::move(spec));
}

void cancel_transfer(TransferId id) {
    TransferThread::instance().cancel(id);
}

}  // namespace service_manager
